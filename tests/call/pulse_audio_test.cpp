// The PulseAudio device in a real call: a tone fed into the sound server's microphone
// reaches the other side, and what the other side says comes out of the default output.
// Needs the private sound server that scripts/test starts (a "micsrc" sink behind the
// default "mic" source, and an "spk" default sink).
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <cmath>
#include <numbers>

#include "audio_analysis.h"
#include "bot_process.h"
#include "server_process.h"

using namespace talvoro;
using namespace talvoro::testing;

namespace {

// Ten seconds of a 600 Hz tone broken into syllables, so that noise suppression keeps it.
QByteArray syllables() {
    QByteArray pcm;
    for (int i = 0; i < 48000 * 10; ++i) {
        const bool on = (i % 24000) < 16000;
        const auto sample = static_cast<qint16>(on ? 12000 * std::sin(2 * std::numbers::pi * 600 * i / 48000) : 0);
        pcm.append(reinterpret_cast<const char*>(&sample), 2);
    }
    return pcm;
}

}  // namespace

class PulseAudioTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        QProcess pactl;
        pactl.start("pactl", {"info"});
        if (!pactl.waitForFinished() || pactl.exitCode() != 0) {
            QSKIP("no PulseAudio server: run through scripts/test");
        }
    }

    void callCarriesTheSoundServersAudioBothWays() {
        QTemporaryDir dir;
        QProcess microphone;
        microphone.start("pacat", {"--playback", "--device=micsrc", "--format=s16le", "--rate=48000", "--channels=1"});
        QVERIFY(microphone.waitForStarted());
        microphone.write(syllables());

        QProcess speaker;
        speaker.start("parecord", {"--device=spk.monitor", "--format=s16le", "--rate=48000", "--channels=1",
                                   "--file-format=wav", dir.filePath("speaker.wav")});
        QVERIFY(speaker.waitForStarted());

        ServerProcess server;
        BotProcess desktop(server.address(), "desktop", {"--pulse"});
        QVERIFY(!desktop.waitForEvent("login-success").is_null());
        BotProcess other(server.address(), "other", {"--tone", "1000", "--record", dir.filePath("other")});
        QVERIFY(other.waitForRemoteStreams(1));
        QTest::qWait(4000);
        QVERIFY(other.leave());
        QVERIFY(desktop.leave());
        speaker.terminate();
        speaker.waitForFinished();
        microphone.kill();
        microphone.waitForFinished();

        const Recording heard = readWav(dir.filePath("other/mix.wav"));
        const double microphoneShare = heard.share(600, -3.5, -0.5);
        QVERIFY2(microphoneShare > 0.08, qPrintable(QString("600 Hz from the microphone: %1").arg(microphoneShare)));

        const Recording played = readWav(dir.filePath("speaker.wav"));
        const double speakerShare = played.share(1000, -4.0, -1.5);
        QVERIFY2(speakerShare > 0.08, qPrintable(QString("1000 Hz on the speaker: %1 of %2 s").arg(speakerShare).arg(played.seconds())));
    }
};

QTEST_GUILESS_MAIN(PulseAudioTest)
#include "pulse_audio_test.moc"
