// The private sound server that scripts/test starts: a tone spoken into the virtual
// microphone ("micsrc", behind the default "mic" source), and what the default output
// ("spk") plays, recorded as it comes.
#pragma once

#include <QProcess>

#include "audio_analysis.h"

namespace talvoro::testing {

// True when a PulseAudio server answers.
bool soundServerRunning();

// Plays a tone of `hz` broken into syllables (so that noise suppression keeps it) into the
// microphone (behind the sink `feed`) for as long as the object lives.
class VirtualMicrophone {
public:
    explicit VirtualMicrophone(double hz, int seconds = 120, const QString& feed = "micsrc");
    ~VirtualMicrophone();

private:
    QProcess m_player;
};

// Records the speaker's monitor (or another source) from construction on, at 48 kHz mono.
class SpeakerRecorder {
public:
    explicit SpeakerRecorder(const QString& source = "spk.monitor");
    ~SpeakerRecorder();

    // Everything recorded so far; its seconds count from the start of recording.
    const Recording& recording();
    [[nodiscard]] double now() { return recording().seconds(); }
    // Write the recording to a WAV file (kept for failures).
    void save(const QString& path);

private:
    QProcess m_recorder;
    Recording m_recording;
    QByteArray m_partial;
};

// A device plugged into the sound server until `unplug` or the end of the object: an
// output (a null sink) or a microphone (a source remapped from the monitor of a null sink
// named ID_feed, where a VirtualMicrophone plays).
class ExtraDevice {
public:
    enum class Kind { Output, Microphone };
    // `description` is the name people see; without spaces.
    ExtraDevice(Kind kind, const QString& id, const QString& description);
    ~ExtraDevice() { unplug(); }
    ExtraDevice(const ExtraDevice&) = delete;
    ExtraDevice& operator=(const ExtraDevice&) = delete;

    [[nodiscard]] bool plugged() const { return m_plugged; }
    void unplug();

private:
    QStringList m_modules;  // in the order of loading
    bool m_plugged = false;
};

}  // namespace talvoro::testing
