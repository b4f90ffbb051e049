// Several people talking at once, on the real engine: a talvoro-bot's recorded mix holds
// every one of them. Five engines run on the machine, too many for the sanitized build's
// speed, which drops whole tenths of a second; that build leaves this test out.
#include <QTemporaryDir>
#include <QTest>
#include <memory>
#include <vector>

#include "audio_analysis.h"
#include "bot_process.h"
#include "server_process.h"

using namespace talvoro;
using namespace talvoro::testing;

namespace {

constexpr double kHeard = 0.08;  // share of the window's energy for a voice that is there

}  // namespace

class MixingTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;

    std::unique_ptr<BotProcess> bot(ServerProcess& server, const QString& name, int hz) {
        return std::make_unique<BotProcess>(
            server.address(), name,
            QStringList{"--tone", QString::number(hz), "--record", m_dir.filePath(name)});
    }

private slots:
    // Four talk at once, as in a laugh: each of them is in nearly every tenth of a second of
    // the listener's mix. A mixer that plays three at a time leaves one voice out of every
    // window, so at least one of the four would miss a quarter of them.
    void fourVoicesAtOnceAreAllHeard() {
        ServerProcess server;
        auto listener = bot(server, "listener", 300);
        QVERIFY(!listener->waitForEvent("login-success").is_null());
        const int tones[] = {500, 700, 900, 1100};
        std::vector<std::unique_ptr<BotProcess>> talkers;
        for (int hz : tones) {
            talkers.push_back(bot(server, QString("talker%1").arg(hz), hz));
        }
        QVERIFY(listener->waitForRemoteStreams(4, 30000));
        QVERIFY(
            QTest::qWaitFor([&] { return listener->events("first-audio").size() == 4; }, 30000));
        const QString recording = m_dir.filePath("listener/mix.wav");
        const double allHeard = readWav(recording).seconds();
        QVERIFY(waitUntilRecorded([&] { return readWav(recording).seconds() > allHeard + 6; }));
        QVERIFY(listener->leave());
        for (auto& talker : talkers) {
            talker->leave();
        }

        const Recording mix = readWav(m_dir.filePath("listener/mix.wav"));
        for (int hz : tones) {
            int windows = 0;
            int heard = 0;
            for (double from = -5.0; from < -0.25; from += 0.1) {
                ++windows;
                heard += mix.share(hz, from, from + 0.1) > kHeard ? 1 : 0;
            }
            QVERIFY2(
                heard >= 0.85 * windows,
                qPrintable(QString("%1 Hz in %2 of %3 windows").arg(hz).arg(heard).arg(windows)));
        }
    }
};

QTEST_GUILESS_MAIN(MixingTest)
#include "mixing_test.moc"
