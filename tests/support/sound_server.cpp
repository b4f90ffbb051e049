/*
 * Drives PulseAudio through its command-line tools, pactl, pacat and parec, each run as a child
 * process. One object feeds a generated tone to a sink while another collects raw samples from a
 * source and turns them into floats, both in the one format of kRawFormat. Extra devices are
 * modules, loaded by pactl and later unloaded by the index it printed. The last two classes stand
 * apart from that server: one runs its own pulseaudio, the other only accepts and drops
 * connections.
 */
#include "sound_server.h"

#include <QLocalSocket>

#include <cmath>
#include <numbers>

#include "platform/wav_writer.h"

namespace talvoro::testing {

namespace {

// The same rate is spelled out in kRawFormat and assumed by the syllable lengths below, so all of
// them change together.
constexpr int kRate = 48000;
const QStringList kRawFormat{"--format=s16le", "--rate=48000", "--channels=1", "--raw"};

QByteArray syllables(double hz, int seconds) {
    QByteArray pcm(qsizetype(kRate) * seconds * 2, Qt::Uninitialized);
    auto* samples = reinterpret_cast<qint16*>(pcm.data());
    for (int i = 0; i < kRate * seconds; ++i) {
        // Each half second (24000 samples) holds a third of a second of tone (16000) and then a
        // sixth of silence.
        const bool on = (i % 24000) < 16000;
        samples[i] =
            static_cast<qint16>(on ? 12000 * std::sin(2 * std::numbers::pi * hz * i / kRate) : 0);
    }
    return pcm;
}

}  // namespace

// Loads a module; its index, or empty when it did not load.
QString loadModule(const QStringList& arguments) {
    QProcess pactl;
    pactl.start("pactl", QStringList{"load-module"} + arguments);
    pactl.waitForFinished();
    return pactl.exitCode() == 0 ? QString::fromUtf8(pactl.readAllStandardOutput()).trimmed()
                                 : QString();
}

bool soundServerRunning() {
    QProcess pactl;
    pactl.start("pactl", {"info"});
    return pactl.waitForFinished() && pactl.exitStatus() == QProcess::NormalExit &&
           pactl.exitCode() == 0;
}

VirtualMicrophone::VirtualMicrophone(double hz, int seconds, const QString& feed) {
    m_player.start("pacat", QStringList{"--playback", "--device=" + feed} + kRawFormat);
    m_player.waitForStarted();
    // QProcess buffers this and passes it on as the event loop runs, so the constructor returns
    // long before the tone has played.
    m_player.write(syllables(hz, seconds));
}

VirtualMicrophone::~VirtualMicrophone() {
    m_player.kill();
    m_player.waitForFinished();
}

SpeakerRecorder::SpeakerRecorder(const QString& source) {
    m_recording.sampleRate = kRate;
    m_recorder.start("parec", QStringList{"--device=" + source, "--latency-msec=20"} + kRawFormat);
    m_recorder.waitForStarted();
}

SpeakerRecorder::~SpeakerRecorder() {
    m_recorder.kill();
    m_recorder.waitForFinished();
}

const Recording& SpeakerRecorder::recording() {
    m_partial += m_recorder.readAllStandardOutput();
    // A read can end in the middle of a sample: of 5 bytes, 2 samples are converted and the odd
    // byte stays in m_partial for the next call.
    const qsizetype frames = m_partial.size() / 2;
    const auto* samples = reinterpret_cast<const qint16*>(m_partial.constData());
    for (qsizetype i = 0; i < frames; ++i) {
        m_recording.samples.push_back(samples[i] / 32768.0f);
    }
    m_partial.remove(0, frames * 2);
    return m_recording;
}

void SpeakerRecorder::save(const QString& path) {
    std::vector<std::int16_t> pcm;
    for (const float sample : recording().samples) {
        // Scaling by 32767 keeps 1.0 within 16 bits, at the cost of exactness: a recorded 16384
        // became 0.5 and is written as 16383.
        pcm.push_back(static_cast<std::int16_t>(sample * 32767));
    }
    WavWriter(path).onAudio(pcm.data(), pcm.size(), kRate, 1);
}

ExtraDevice::ExtraDevice(Kind kind, const QString& id, const QString& description) {
    const QString property = "device.description=" + description;
    const QStringList modules =
        kind == Kind::Output
            ? QStringList{loadModule(
                  {"module-null-sink", "sink_name=" + id, "sink_properties=" + property})}
            : QStringList{
                  loadModule({"module-null-sink", "sink_name=" + id + "_feed"}),
                  loadModule({"module-remap-source", "source_name=" + id,
                              "master=" + id + "_feed.monitor", "source_properties=" + property})};
    // One failed load is enough to count as not plugged, yet the indexes of those that did load
    // are kept below so that unplug still removes them.
    m_plugged = !modules.contains(QString());
    for (const QString& module : modules) {
        if (!module.isEmpty()) {
            m_modules.append(module);
        }
    }
}

void ExtraDevice::unplug() {
    // The device itself goes first, as when a headset is pulled out.
    m_plugged = false;
    // Last loaded, first unloaded: a microphone's remapped source goes before the null sink whose
    // monitor it reads. The emptied list makes a second call, as from the destructor, do nothing.
    while (!m_modules.isEmpty()) {
        QProcess::execute("pactl", {"unload-module", m_modules.takeLast()});
    }
}

OwnSoundServer::OwnSoundServer(const QString& runtime, const QString& socket,
                               const QStringList& modules) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("PULSE_RUNTIME_PATH", runtime);
    m_process.setProcessEnvironment(environment);
    // Staying in the foreground keeps the server a direct child, which stop can terminate and wait
    // for; -n skips the default startup script, so just the modules given here are loaded.
    QStringList arguments{"--daemonize=no", "--exit-idle-time=-1", "-n", "--use-pid-file=no"};
    for (const QString& module : modules) {
        arguments << "--load=" + module;
    }
    arguments << "--load=module-native-protocol-unix socket=" + socket;
    m_process.start("pulseaudio", arguments);
}

bool OwnSoundServer::stop() {
    m_process.terminate();
    // False also when the process was not running, as on a second call.
    return m_process.waitForFinished();
}

DroppingSoundServer::DroppingSoundServer(const QString& socket) {
    m_clock.start();
    QObject::connect(&m_server, &QLocalServer::newConnection, [this] {
        // One signal may stand for several waiting connections, so the queue is drained until it
        // returns null.
        while (QLocalSocket* connection = m_server.nextPendingConnection()) {
            m_attempts.push_back(m_clock.elapsed());
            connection->abort();
            connection->deleteLater();
        }
    });
    m_server.listen(socket);
}

}  // namespace talvoro::testing
