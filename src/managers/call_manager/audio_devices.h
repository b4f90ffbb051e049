// The microphone and the output the user chose, over the sound server's devices as they
// come and go. When the chosen one goes, the default takes over and `notice` says so. A
// level meter on the chosen microphone runs while `metering` is on (while the settings are
// shown): it reads the meter's latest peak twenty times a second.
#pragma once

#include <QObject>
#include <QTimer>
#include <QVariantList>
#include <string>

#include "platform/audio/audio_device_list.h"
#include "platform/rtc/engine.h"

namespace talvoro {

class AudioDevices : public QObject {
    Q_OBJECT
    // {id, name} each; the first is the sound server's default, of id "". Two devices of
    // one name are told apart by their ports ("USB Headset (Headphones)"), or by their ids.
    Q_PROPERTY(QVariantList inputs READ inputs NOTIFY changed)
    Q_PROPERTY(QVariantList outputs READ outputs NOTIFY changed)
    Q_PROPERTY(QString input READ inputText NOTIFY changed)
    Q_PROPERTY(QString output READ outputText NOTIFY changed)
    // Why the choice changed without the user, such as a headset unplugged; empty otherwise.
    Q_PROPERTY(QString notice READ noticeText NOTIFY changed)
    // Whether a sound server answers: without one nobody is heard, and nobody hears us.
    Q_PROPERTY(bool soundServer READ soundServer NOTIFY changed)
    Q_PROPERTY(bool metering READ metering WRITE setMetering NOTIFY changed)
    // 0.0 to 1.0 over the loudest 60 dB.
    Q_PROPERTY(double inputLevel READ inputLevel NOTIFY inputLevelChanged)
public:
    explicit AudioDevices(rtc::Engine& engine, QObject* parent = nullptr);

    // An id of `devices()`, or empty for the default. Clears the notice.
    Q_INVOKABLE void chooseInput(const QString& id);
    Q_INVOKABLE void chooseOutput(const QString& id);
    void setMetering(bool on);
    // The meter for the call itself (speech while muted), beside the settings' use of it.
    void setBackgroundMetering(bool on);

    [[nodiscard]] audio::AudioDeviceSet devices() const { return m_devices; }
    [[nodiscard]] const std::string& input() const { return m_input; }
    [[nodiscard]] const std::string& output() const { return m_output; }
    [[nodiscard]] const std::string& notice() const { return m_notice; }
    [[nodiscard]] bool metering() const { return m_meterTimer.isActive(); }
    [[nodiscard]] bool soundServer() const { return m_list.reachable(); }
    [[nodiscard]] double inputLevel() const { return m_inputLevel; }

signals:
    void changed();
    void inputLevelChanged();

private:
    void onDevicesChanged();
    void readLevel();
    void updateMetering();
    [[nodiscard]] QVariantList inputs() const;
    [[nodiscard]] QVariantList outputs() const;
    [[nodiscard]] QString inputText() const { return QString::fromStdString(m_input); }
    [[nodiscard]] QString outputText() const { return QString::fromStdString(m_output); }
    [[nodiscard]] QString noticeText() const { return QString::fromStdString(m_notice); }

    rtc::Engine& m_engine;
    audio::AudioDeviceList& m_list;
    audio::AudioDeviceSet m_devices;
    std::string m_input;
    std::string m_output;
    std::string m_notice;
    QTimer m_meterTimer;
    double m_inputLevel = 0;
    bool m_shownMetering = false;
    bool m_backgroundMetering = false;
};

}  // namespace talvoro
