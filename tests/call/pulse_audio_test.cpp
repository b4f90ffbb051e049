// The PulseAudio device in a real call: a tone fed into the sound server's microphone
// reaches the other side, and what the other side says comes out of the default output.
// Needs the private sound server that scripts/test starts (a "micsrc" sink behind the
// default "mic" source, and an "spk" default sink).
#include <QTemporaryDir>
#include <QTest>

#include "audio_analysis.h"
#include "bot_process.h"
#include "server_process.h"
#include "sound_server.h"

using namespace talvoro;
using namespace talvoro::testing;

class PulseAudioTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        if (!soundServerRunning()) {
            QFAIL("no PulseAudio server: run through scripts/test");
        }
    }

    void callCarriesTheSoundServersAudioBothWays() {
        QTemporaryDir dir;
        VirtualMicrophone microphone(600);
        SpeakerRecorder speaker;

        ServerProcess server;
        BotProcess desktop(server.address(), "desktop", {"--pulse"});
        QVERIFY(!desktop.waitForEvent("login-success").is_null());
        BotProcess other(server.address(), "other", {"--tone", "1000", "--record", dir.filePath("other")});
        QVERIFY(other.waitForRemoteStreams(1));
        QTest::qWait(4000);
        const Recording& played = speaker.recording();
        const double speakerShare = played.share(1000, -2.5, -0.5);
        QVERIFY(other.leave());
        QVERIFY(desktop.leave());

        const Recording heard = readWav(dir.filePath("other/mix.wav"));
        const double microphoneShare = heard.share(600, -3.5, -0.5);
        QVERIFY2(microphoneShare > 0.08, qPrintable(QString("600 Hz from the microphone: %1").arg(microphoneShare)));

        QVERIFY2(speakerShare > 0.08, qPrintable(QString("1000 Hz on the speaker: %1 of %2 s").arg(speakerShare).arg(played.seconds())));
    }
};

QTEST_GUILESS_MAIN(PulseAudioTest)
#include "pulse_audio_test.moc"
