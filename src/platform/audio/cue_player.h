// Plays the call's cues (cue_sounds.h) on an output of the sound server, through Qt
// Multimedia. The cues are synthesised once, on first use, into WAV files of a temporary
// folder that lives as long as the player.
#pragma once

#include <QAudioDevice>
#include <QObject>
#include <QSoundEffect>
#include <QTemporaryDir>
#include <map>
#include <memory>
#include <string>

#include "platform/audio/cue_sounds.h"

namespace talvoro::audio {

class CuePlayer : public QObject {
    Q_OBJECT
public:
    explicit CuePlayer(QObject* parent = nullptr);
    ~CuePlayer() override;

    // On `output` (a sound server's output id, as AudioDeviceList names them; empty or gone:
    // the default). A cue that still plays starts again.
    void play(Cue cue, const std::string& output);

private:
    QSoundEffect& effect(Cue cue);

    QTemporaryDir m_folder;
    QAudioDevice m_device;  // where the effects below play
    std::map<Cue, std::unique_ptr<QSoundEffect>> m_effects;
};

}  // namespace talvoro::audio
