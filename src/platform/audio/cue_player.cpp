#include "platform/audio/cue_player.h"

#include <QAudioDevice>
#include <QMediaDevices>
#include <QUrl>

#include "platform/debug_print.h"
#include "platform/wav_writer.h"

namespace talvoro::audio {

namespace {

QAudioDevice outputNamed(const std::string& output) {
    if (!output.empty()) {
        for (const QAudioDevice& device : QMediaDevices::audioOutputs()) {
            if (device.id() == QByteArray::fromStdString(output)) {
                return device;
            }
        }
    }
    return QMediaDevices::defaultAudioOutput();
}

}  // namespace

CuePlayer::CuePlayer(QObject* parent) : QObject(parent) {}

CuePlayer::~CuePlayer() = default;

QSoundEffect& CuePlayer::effect(Cue cue) {
    std::unique_ptr<QSoundEffect>& effect = m_effects[cue];
    if (!effect) {
        const QString path = m_folder.filePath(QStringLiteral("cue-%1.wav").arg(int(cue)));
        {
            WavWriter writer(path);
            const std::vector<std::int16_t> samples = synthesizeCue(cue);
            writer.onAudio(samples.data(), samples.size(), kCueSampleRate, 1);
        }
        effect = std::make_unique<QSoundEffect>();
        effect->setSource(QUrl::fromLocalFile(path));
    }
    return *effect;
}

void CuePlayer::play(Cue cue, const std::string& output) {
    if (!m_folder.isValid()) {
        debugPrint(
            QStringLiteral("[Sounds] no folder for the cues: %1").arg(m_folder.errorString()));
        return;
    }
    QSoundEffect& sound = effect(cue);
    const QAudioDevice device = outputNamed(output);
    if (sound.audioDevice() != device) {
        sound.setAudioDevice(device);
    }
    sound.play();
}

}  // namespace talvoro::audio
