// The private sound server that scripts/test starts: a tone spoken into the virtual
// microphone ("micsrc", behind the default "mic" source), and what the default output
// ("spk") plays, recorded as it comes.
#pragma once

#include <QElapsedTimer>
#include <QLocalServer>
#include <QProcess>

#include <vector>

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

// A sound server of the test's own, apart from the test environment's: PulseAudio on the
// socket `socket` (its runtime files in `runtime`), with the given modules loaded ahead of
// the socket's ("module-null-sink sink_name=out", say), until the end of the object.
class OwnSoundServer {
public:
    OwnSoundServer(const QString& runtime, const QString& socket, const QStringList& modules);
    ~OwnSoundServer() { stop(); }
    OwnSoundServer(const OwnSoundServer&) = delete;
    OwnSoundServer& operator=(const OwnSoundServer&) = delete;

    bool started() { return m_process.waitForStarted(); }
    bool stop();

private:
    QProcess m_process;
};

// In a sound server's place, a socket that drops every connection at once, as a sound
// server on its way down would, and tells when each attempt came (in ms from the start).
class DroppingSoundServer {
public:
    explicit DroppingSoundServer(const QString& socket);

    [[nodiscard]] bool listening() const { return m_server.isListening(); }
    [[nodiscard]] const std::vector<qint64>& attempts() const { return m_attempts; }
    void close() { m_server.close(); }

private:
    QLocalServer m_server;
    QElapsedTimer m_clock;
    std::vector<qint64> m_attempts;
};

}  // namespace talvoro::testing
