// The PulseAudio device in a real call: a tone fed into the sound server's microphone
// reaches the other side, and what the other side says comes out of the default output.
// Needs the private sound server that scripts/test starts (a "micsrc" sink behind the
// default "mic" source, and an "spk" default sink). A sound server that goes away mid-call
// is waited for, not spun on, and taken back when it returns.
#include <QTemporaryDir>
#include <QTest>

#include "audio_analysis.h"
#include "bot_process.h"
#include "server_process.h"
#include "sound_server.h"

using namespace talvoro;
using namespace talvoro::testing;

namespace {

// A sound server of the test's own whose default microphone says 600 Hz.
std::unique_ptr<OwnSoundServer> toneSoundServer(const QString& runtime, const QString& socket) {
    return std::make_unique<OwnSoundServer>(
        runtime, socket,
        QStringList{"module-null-sink sink_name=out",
                    "module-sine-source source_name=tone frequency=600"});
}

}  // namespace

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

    void aSoundServerGoneMidCallIsAwaitedAndTakenBack() {
        QTemporaryDir dir, runtime;
        const QString socket = runtime.filePath("native");
        auto soundServer = toneSoundServer(runtime.path(), socket);
        QVERIFY(soundServer->started());
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("PULSE_SERVER", "unix:" + socket);

        ServerProcess server;
        BotProcess desktop(server.address(), "desktop", {"--pulse"}, environment);
        QVERIFY(!desktop.waitForEvent("login-success").is_null());
        BotProcess other(server.address(), "other", {"--record", dir.filePath("other")});
        QVERIFY(other.waitForRemoteStreams(1));
        const QString heard = dir.filePath("other/mix.wav");
        const auto toneInLastSecond = [&] { return readWav(heard).share(600, -1.2, -0.2); };
        QVERIFY2(waitUntilRecorded([&] { return toneInLastSecond() > 0.5; }),
                 qPrintable(QString("600 Hz before: %1").arg(toneInLastSecond())));

        // In its place, a socket that drops every connection at once and tells when each came.
        soundServer->stop();
        DroppingSoundServer dropping(socket);
        QVERIFY(dropping.listening());
        const std::vector<qint64>& attempts = dropping.attempts();
        QVERIFY2(waitUntilRecorded([&] { return toneInLastSecond() < 0.05; }),
                 qPrintable(QString("600 Hz with no sound server: %1").arg(toneInLastSecond())));
        // Waits of 0.5, 1, 2 and 4 s; trying in a loop would make hundreds.
        QVERIFY(QTest::qWaitFor([&] { return attempts.size() >= 4; }, 30000));
        QVERIFY2(attempts[3] - attempts[0] >= 4000,
                 qPrintable(QString("four attempts within %1 ms").arg(attempts[3] - attempts[0])));

        dropping.close();
        soundServer = toneSoundServer(runtime.path(), socket);
        QVERIFY(soundServer->started());
        // The longest wait is 4 s.
        QVERIFY2(waitUntilRecorded([&] { return toneInLastSecond() > 0.5; }, 15000),
                 qPrintable(QString("600 Hz after: %1").arg(toneInLastSecond())));
        QVERIFY(other.leave());
        QVERIFY(desktop.leave());
    }
};

QTEST_GUILESS_MAIN(PulseAudioTest)
#include "pulse_audio_test.moc"
