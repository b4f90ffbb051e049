// Calls through a coturn relay that the test starts beside the signaling server, which hands
// out credentials made with the relay's secret: coturn takes them and refuses those of
// another secret; relay-only participants hear each other over UDP and TCP; and two
// participants in namespaces of their own, whose links let nothing through but the relay,
// hear each other through it, while a direct path is taken where nothing is cut.
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include "audio_analysis.h"
#include "linked_bot.h"
#include "turn_process.h"

using namespace talvoro;
using namespace talvoro::testing;

namespace {

constexpr double kHeard = 0.3;  // share of the window's energy at the speaker's tone
const QString kSecret = "north-wind-7";
// The namespaced participants reach the relay at the first address; it relays from the
// second, so that a link which lets only the first through leaves the relay as the one path.
const QString kRelayAddress = "10.214.0.1";
const QString kRelayedFrom = "10.214.0.2";

// Waits until `listener` reaches `speaker` over a path of `type` and decodes its voice.
bool hearsOver(BotProcess& listener, const std::string& speaker, const std::string& type,
               int timeoutMs) {
    return !listener
                .waitFor(
                    [&](const Json& e) {
                        return e["event"] == "stats" && e["paths"].value(speaker, "") == type &&
                               e["levels"].value(speaker, 0.0) > 0.01;
                    },
                    timeoutMs)
                .is_null();
}

QString lastPaths(const BotProcess& bot) {
    const auto stats = bot.events("stats");
    return stats.empty() ? "no stats" : QString::fromStdString(stats.back()["paths"].dump());
}

}  // namespace

class RelayTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        if (!qEnvironmentVariableIsSet("TALVORO_ISOLATED")) {
            QFAIL("needs the test environment's own network namespace (as root)");
        }
        for (const QString& address : {kRelayAddress, kRelayedFrom}) {
            QCOMPARE(QProcess::execute("ip", {"addr", "add", address + "/32", "dev", "lo"}), 0);
        }
    }

    // Relay-only participants on loopback: the credentials of a login get them through
    // coturn over UDP and over TCP; made with another secret, coturn refuses them.
    void relayOnlyOnLoopback_data() {
        QTest::addColumn<QString>("serverSecret");
        QTest::addColumn<QString>("url");  // after turn:127.0.0.1:PORT
        QTest::addColumn<bool>("heard");
        QTest::newRow("UDP, the relay's secret") << kSecret << "" << true;
        QTest::newRow("TCP, the relay's secret") << kSecret << "?transport=tcp" << true;
        QTest::newRow("another secret") << "south-wind-3"
                                        << "" << false;
    }
    void relayOnlyOnLoopback() {
        QFETCH(QString, serverSecret);
        QFETCH(QString, url);
        QFETCH(bool, heard);
        TurnProcess turn(kSecret);
        QVERIFY2(turn.listening(), qPrintable(turn.log()));
        QTemporaryDir dir;
        ServerProcess server({"--ice-server", QString("turn:127.0.0.1:%1").arg(turn.port()) + url,
                              "--turn-secret-file", writeSecretFile(dir, serverSecret)});
        BotProcess a(server.address(), "a", {"--tone", "500", "--relay-only"});
        BotProcess b(server.address(), "b", {"--tone", "900", "--relay-only"});
        QVERIFY(!a.waitForEvent("login-success").is_null() &&
                !b.waitForEvent("login-success").is_null());
        const QString allocated =
            QString("user <%1:%2>: incoming packet ALLOCATE processed, success");
        const QRegularExpression refused(
            QString("user <\\d+:%1>: incoming packet \\w+ processed, error 401")
                .arg(QString::fromStdString(a.id())));
        if (heard) {
            QVERIFY2(hearsOver(a, b.id(), "relay", 20000), qPrintable(lastPaths(a)));
            QVERIFY2(hearsOver(b, a.id(), "relay", 20000), qPrintable(lastPaths(b)));
            QVERIFY(QRegularExpression(allocated.arg("\\d+", QString::fromStdString(a.id())))
                        .match(turn.log())
                        .hasMatch());
        } else {
            QVERIFY(!hearsOver(a, b.id(), "relay", 8000));
            QVERIFY2(refused.match(turn.log()).hasMatch(), qPrintable(turn.log().right(2000)));
            QVERIFY(!turn.log().contains("ALLOCATE processed, success"));
        }
        QVERIFY(!server.log().contains(kSecret) && !server.log().contains("south-wind"));
        QVERIFY(a.leave() && b.leave());
    }

    // Each participant in a namespace of its own; a link that lets through nothing but the
    // relay (over UDP and TCP, or TCP only) leaves the relay as the way between them.
    void acrossCutNetworks_data() {
        QTest::addColumn<QString>("rule");  // for both links, before the call starts
        QTest::addColumn<QString>("path");
        QTest::newRow("nothing cut") << ""
                                     << "host";
        QTest::newRow("only the relay, over UDP") << "reach " + kRelayAddress << "relay";
        QTest::newRow("only the relay, over TCP") << "reach " + kRelayAddress + " tcp"
                                                  << "relay";
    }
    void acrossCutNetworks() {
        QFETCH(QString, rule);
        QFETCH(QString, path);
        TurnProcess turn(kSecret, {"127.0.0.1", kRelayAddress}, kRelayedFrom);
        QVERIFY2(turn.listening(), qPrintable(turn.log()));
        QTemporaryDir dir;
        const QString relay = QString("turn:%1:%2").arg(kRelayAddress).arg(turn.port());
        ServerProcess server({"--listen", "0.0.0.0:0", "--no-tls", "--ice-server", relay,
                              "--ice-server", relay + "?transport=tcp", "--turn-secret-file",
                              writeSecretFile(dir, kSecret)});
        LinkedBot a(server, dir, 1, "a", {"--tone", "500", "--record", dir.filePath("a")});
        LinkedBot b(server, dir, 2, "b", {"--tone", "900", "--record", dir.filePath("b")});
        if (!rule.isEmpty()) {
            a.impair(rule);
            b.impair(rule);
        }
        QVERIFY(!a.bot->waitForEvent("login-success", 15000).is_null());
        QVERIFY(!b.bot->waitForEvent("login-success", 15000).is_null());
        QVERIFY2(hearsOver(*a.bot, b.bot->id(), path.toStdString(), 30000),
                 qPrintable(lastPaths(*a.bot)));
        QVERIFY2(hearsOver(*b.bot, a.bot->id(), path.toStdString(), 30000),
                 qPrintable(lastPaths(*b.bot)));
        double fromA = 0, fromB = 0;
        (void)waitUntilRecorded([&] {
            fromB = readWav(dir.filePath("a/mix.wav")).share(900, -2.5, -0.2);
            fromA = readWav(dir.filePath("b/mix.wav")).share(500, -2.5, -0.2);
            return fromA > kHeard && fromB > kHeard;
        });
        QVERIFY(a.bot->leave() && b.bot->leave());
        QVERIFY2(fromA > kHeard && fromB > kHeard,
                 qPrintable(QString("500 Hz at b %1, 900 Hz at a %2").arg(fromA).arg(fromB)));
    }
};

QTEST_GUILESS_MAIN(RelayTest)
#include "relay_test.moc"
