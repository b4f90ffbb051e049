// Calls that outlive glitches: the signaling server restarting mid-call, and a participant
// dying without a goodbye. Bots on the real engine and the real server, loopback only.
#include <QTest>
#include <csignal>

#include "bot_process.h"
#include "server_process.h"

using namespace talvoro;
using namespace talvoro::testing;

namespace {

// True when `listener` reports `speaker` above silence in a statistics line after `sinceMs`.
bool hears(BotProcess& listener, const std::string& speaker, qint64 sinceMs, int timeoutMs = 5000) {
    return !listener.waitFor([&](const Json& e) {
        return e["event"] == "stats" && e["ms"] > sinceMs && e["levels"].value(speaker, 0.0) > 0.01;
    }, timeoutMs).is_null();
}

qint64 lastMs(BotProcess& bot) { return bot.events("stats").empty() ? 0 : bot.events("stats").back()["ms"].get<qint64>(); }

}  // namespace

class ResilienceTest : public QObject {
    Q_OBJECT
private slots:
    void callCarriesOnThroughAServerRestart() {
        ServerProcess server({"--grace", "10"});
        BotProcess a(server.address(), "a", {"--tone", "500"});
        QVERIFY(!a.waitForEvent("login-success").is_null());
        BotProcess b(server.address(), "b", {"--tone", "700"});
        QVERIFY(a.waitForRemoteStreams(1) && b.waitForRemoteStreams(1));
        const std::string idA = a.id();
        const std::string idB = b.id();

        server.kill();
        // During the outage the peers keep talking over their direct connection.
        QVERIFY(hears(a, idB, lastMs(a)) && hears(b, idA, lastMs(b)));
        server.restart();
        // Both are logged in again, under the same ids, within 5 s.
        for (BotProcess* bot : {&a, &b}) {
            const QString line = "Logged in with ID: " + QString::fromStdString(bot->id());
            QVERIFY(QTest::qWaitFor([&] { return bot->log().count(line) == 2; }, 5000));
        }
        QTest::qWait(1500);
        QVERIFY(hears(a, idB, lastMs(a)) && hears(b, idA, lastMs(b)));
        // Nobody was offered anew: still one voice stream each.
        QCOMPARE(a.events("remote-stream").size(), 1u);
        QCOMPARE(b.events("remote-stream").size(), 1u);
        QCOMPARE(a.log().count("Creating initial offer"), 0);
        QCOMPARE(b.log().count("Creating initial offer"), 1);
        QVERIFY(a.leave() && b.leave());
    }

    void aKilledParticipantLeavesAfterTheGracePeriod() {
        ServerProcess server({"--grace", "1"});
        BotProcess a(server.address(), "a", {"--tone", "500"});
        QVERIFY(!a.waitForEvent("login-success").is_null());
        BotProcess b(server.address(), "b", {"--tone", "700"});
        BotProcess doomed(server.address(), "doomed", {"--tone", "900"});
        QVERIFY(a.waitForRemoteStreams(2) && b.waitForRemoteStreams(2));
        const std::string gone = doomed.id();
        ::kill(static_cast<pid_t>(doomed.process.processId()), SIGKILL);

        for (BotProcess* survivor : {&a, &b}) {
            const Json left = survivor->waitFor([&](const Json& e) { return e["event"] == "user-left" && e["id"] == gone; });
            QVERIFY(!left.is_null());
        }
        QVERIFY(hears(a, b.id(), lastMs(a)) && hears(b, a.id(), lastMs(b)));
        QVERIFY(a.leave() && b.leave());
    }
};

QTEST_GUILESS_MAIN(ResilienceTest)
#include "resilience_test.moc"
