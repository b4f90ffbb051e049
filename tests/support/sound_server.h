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
// microphone for as long as the object lives.
class VirtualMicrophone {
public:
    explicit VirtualMicrophone(double hz, int seconds = 120);
    ~VirtualMicrophone();

private:
    QProcess m_player;
};

// Records the speaker's monitor from construction on, at 48 kHz mono.
class SpeakerRecorder {
public:
    SpeakerRecorder();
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

}  // namespace talvoro::testing
