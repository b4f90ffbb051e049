/*
 * Plays a cue by writing its samples to a WAV file and handing that file to a sound effect, which
 * is then kept for the next time. The effects belong to one output: when a different one is asked
 * for, they are all dropped and made again as each cue is needed.
 */
#include "platform/audio/cue_player.h"

#include <QAudioDevice>
#include <QMediaDevices>
#include <QUrl>

#include "platform/debug_print.h"
#include "platform/wav_writer.h"

namespace talvoro::audio {

namespace {

// Compares ids byte for byte. An output that is gone is logged with the known ones before the
// default is taken.
QAudioDevice outputNamed(const std::string& output) {
    if (!output.empty()) {
        const QList<QAudioDevice> outputs = QMediaDevices::audioOutputs();
        for (const QAudioDevice& device : outputs) {
            if (device.id() == QByteArray::fromStdString(output)) {
                return device;
            }
        }
        QStringList known;
        for (const QAudioDevice& device : outputs) {
            known << QString::fromUtf8(device.id());
        }
        debugPrint(QStringLiteral("[Sounds] output %1 not among %2: on the default")
                       .arg(QString::fromStdString(output), known.join(", ")));
    }
    return QMediaDevices::defaultAudioOutput();
}

}  // namespace

CuePlayer::CuePlayer(QObject* parent) : QObject(parent) {}

// Members go in reverse order of declaration, so the effects are destroyed before the folder
// holding their files.
CuePlayer::~CuePlayer() = default;

QSoundEffect& CuePlayer::effect(Cue cue) {
    std::unique_ptr<QSoundEffect>& effect = m_effects[cue];
    if (!effect) {
        const QString path = m_folder.filePath(QStringLiteral("cue-%1.wav").arg(int(cue)));
        {
            // The inner scope destroys the writer before the effect is given the path.
            WavWriter writer(path);
            const std::vector<std::int16_t> samples = synthesizeCue(cue);
            writer.onAudio(samples.data(), samples.size(), kCueSampleRate, 1);
        }
        effect = std::make_unique<QSoundEffect>();
        effect->setAudioDevice(m_device);  // before the source: Qt opens its output then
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
    // Qt 6.4 keeps an effect on the output it loaded for: another output needs new ones.
    if (const QAudioDevice device = outputNamed(output); device != m_device || m_effects.empty()) {
        // Emptying the map makes effect() build the cue anew on the new device.
        m_effects.clear();
        m_device = device;
    }
    effect(cue).play();
}

}  // namespace talvoro::audio
