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
        BotProcess other(server.address(), "other",
                         {"--tone", "1000", "--record", dir.filePath("other")});
        QVERIFY(other.waitForRemoteStreams(1));
        const double connected = speaker.now();
        double speakerShare = 0, microphoneShare = 0;
        (void)waitUntilRecorded([&] {
            speakerShare = speaker.recording().share(1000, -2, -0.2);
            microphoneShare = readWav(dir.filePath("other/mix.wav")).share(600, -3, -0.2);
            return speaker.now() > connected + 2 && speakerShare > 0.08 && microphoneShare > 0.08;
        });
        QVERIFY(other.leave());
        QVERIFY(desktop.leave());
        QVERIFY2(microphoneShare > 0.08,
                 qPrintable(QString("600 Hz from the microphone: %1").arg(microphoneShare)));
        QVERIFY2(speakerShare > 0.08, qPrintable(QString("1000 Hz on the speaker: %1 of %2 s")
                                                     .arg(speakerShare)
                                                     .arg(speaker.now())));
    }
};

QTEST_GUILESS_MAIN(PulseAudioTest)
#include "pulse_audio_test.moc"
