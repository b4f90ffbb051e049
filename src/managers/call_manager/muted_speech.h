// "You are muted": while the own microphone is muted, the level meter on it is watched, and
// speech (the level above a threshold for about a second) raises the notice; a second of
// quiet, or unmuting, takes it down. The meter is the sound server's, which hears the
// microphone while the call sends nothing of it.
#pragma once

#include <QObject>
#include <QTimer>
#include <chrono>
#include <functional>

namespace talvoro {

class MutedSpeech : public QObject {
    Q_OBJECT
public:
    // `level` reads the meter (0.0 to 1.0, as AudioDevices gives it); `meter` turns it on
    // and off.
    MutedSpeech(std::function<double()> level, std::function<void(bool)> meter,
                std::chrono::milliseconds period = std::chrono::milliseconds(100),
                QObject* parent = nullptr);

    // Speech is looked for only while muted.
    void setMuted(bool muted);
    [[nodiscard]] bool active() const { return m_active; }

    // About -36 dBFS peaks on a 60 dB meter: a voice near the microphone, not a room's hum.
    static constexpr double kThreshold = 0.4;
    static constexpr std::chrono::milliseconds kHold{1000};

signals:
    void activeChanged();

private:
    void sample();
    void setActive(bool active);

    std::function<double()> m_level;
    std::function<void(bool)> m_meter;
    std::chrono::milliseconds m_period;
    QTimer m_timer;
    bool m_muted = false;
    bool m_active = false;
    std::chrono::milliseconds m_loud{0};
    std::chrono::milliseconds m_quiet{0};
};

}  // namespace talvoro
