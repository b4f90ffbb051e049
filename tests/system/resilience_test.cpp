// Calls that outlive glitches: the signaling server restarting mid-call, and a participant
// dying without a goodbye. The application (under the test's display and sound server)
// and two bots, on the real engine and the real server, loopback only.
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <csignal>

#include "app_window.h"
#include "audio_analysis.h"
#include "bot_process.h"
#include "dropping_proxy.h"
#include "server_process.h"
#include "sound_server.h"

using namespace talvoro;
using namespace talvoro::testing;

namespace {

constexpr double kAppTone = 400;

// True when `listener` reports `speaker` above silence in a statistics line after `sinceMs`.
bool hears(BotProcess& listener, const std::string& speaker, qint64 sinceMs, int timeoutMs = 5000) {
    return !listener
                .waitFor(
                    [&](const Json& e) {
                        return e["event"] == "stats" && e["ms"] > sinceMs &&
                               e["levels"].value(speaker, 0.0) > 0.01;
                    },
                    timeoutMs)
                .is_null();
}

qint64 lastMs(BotProcess& bot) {
    return bot.events("stats").empty() ? 0 : bot.events("stats").back()["ms"].get<qint64>();
}

// True when the application's speaker carries `hz` over two seconds recorded from now on.
bool appHears(SpeakerRecorder& speaker, double hz, int timeoutMs = 10000) {
    const double from = speaker.now();
    return waitUntilRecorded(
        [&] { return speaker.now() > from + 2 && speaker.recording().share(hz, -2, -0.2) > 0.1; },
        timeoutMs);
}

}  // namespace

class ResilienceTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        if (!desktopAvailable() || !soundServerRunning()) {
            QFAIL("needs an X display, xdotool and PulseAudio: run through scripts/test");
        }
    }

    // A refused bot reports why, and does not knock again on its own.
    void aFullRoomTurnsABotAwayWithTheReason() {
        ServerProcess server({"--max-room-size", "1"});
        BotProcess first(server.address(), "first");
        QVERIFY(!first.waitForEvent("login-success").is_null());
        BotProcess second(server.address(), "second");
        const Json refusal = second.waitForEvent("login-error");
        QCOMPARE(QString::fromStdString(refusal.value("reason", "")), QString("room-full"));
        QTest::qWait(3000);  // past a reconnect period
        QVERIFY(second.events("login-success").empty());
        QCOMPARE(server.log().count("connection from"), 2);
        QVERIFY(first.leave());
    }

    void callCarriesOnThroughAServerRestart() {
        ServerProcess server({"--grace", "10"});
        VirtualMicrophone microphone(kAppTone);
        SpeakerRecorder speaker;
        BotProcess a(server.address(), "a", {"--tone", "500"});
        QVERIFY(!a.waitForEvent("login-success").is_null());
        BotProcess b(server.address(), "b", {"--tone", "700"});
        QVERIFY(a.waitForRemoteStreams(1) && b.waitForRemoteStreams(1));
        AppWindow app;
        QVERIFY(app.join(server.address(), "alice"));
        QVERIFY(a.waitForRemoteStreams(2) && b.waitForRemoteStreams(2));
        const std::string appId = app.id().toStdString();
        QVERIFY(hears(a, appId, 0) && hears(b, appId, 0));  // connected before the outage

        server.kill();
        // During the outage everybody keeps talking over the direct connections.
        QVERIFY(hears(a, b.id(), lastMs(a)) && hears(b, a.id(), lastMs(b)));
        QVERIFY(hears(a, appId, lastMs(a)) && hears(b, appId, lastMs(b)));
        QVERIFY(appHears(speaker, 500) && appHears(speaker, 700));
        server.restart();

        // Everybody is logged in again, under the same id, within 5 s.
        for (BotProcess* bot : {&a, &b}) {
            const QString line = "Logged in with ID: " + QString::fromStdString(bot->id());
            QVERIFY(QTest::qWaitFor([&] { return bot->log().count(line) == 2; }, 5000));
        }
        QVERIFY(QTest::qWaitFor([&] { return app.logins() == 2; }, 5000));
        QCOMPARE(app.id().toStdString(), appId);
        QVERIFY(hears(a, b.id(), lastMs(a)) && hears(b, a.id(), lastMs(b)));
        QVERIFY(hears(a, appId, lastMs(a)) && hears(b, appId, lastMs(b)));
        QVERIFY(appHears(speaker, 500) && appHears(speaker, 700));

        // Nobody was offered anew: still one voice stream per peer, the first offers only.
        QCOMPARE(a.events("remote-stream").size(), 2u);
        QCOMPARE(b.events("remote-stream").size(), 2u);
        QCOMPARE(a.log().count("Creating initial offer"), 0);
        QCOMPARE(b.log().count("Creating initial offer"), 1);
        QCOMPARE(app.log().count("Creating initial offer"), 2);
        app.screenshot("after-restart");
        QVERIFY(a.leave() && b.leave());
    }

    // Two leave while the server is down: once it is back, the one who stayed hears of
    // both as gone when their time to come back is up, and keeps no tile for them.
    void whoLeftDuringAnOutageIsGoneAfterIt() {
        ServerProcess server({"--grace", "5"});  // long enough for a reconnect to come back in
        BotProcess stays(server.address(), "stays");
        QVERIFY(!stays.waitForEvent("login-success").is_null());
        BotProcess b(server.address(), "b");
        BotProcess c(server.address(), "c");
        QVERIFY(stays.waitForRemoteStreams(2));
        const std::string bId = b.id();
        const std::string cId = c.id();

        server.kill();
        QVERIFY(b.leave() && c.leave());
        server.restart();
        for (const std::string& gone : {bId, cId}) {
            QVERIFY2(!stays
                          .waitFor(
                              [&](const Json& e) {
                                  return e["event"] == "user-left" && e["id"] == gone;
                              },
                              20000)
                          .is_null(),
                     qPrintable(server.log()));
        }
        QVERIFY(stays.leave());
    }

    // Two leave while one is away (its link cut, the server holding its place): back in the
    // room, it drops their tiles, and keeps the one of a member the server still awaits,
    // who comes back under its id without going and coming on the others' screens.
    void whoLeftWhileOneWasAwayIsGoneWhenItIsBack() {
        ServerProcess server({"--grace", "30"});
        DroppingProxy meLink(server.address());
        DroppingProxy awaitedLink(server.address());
        BotProcess me(meLink.address(), "me");
        QVERIFY(!me.waitForEvent("login-success").is_null());
        const std::string meId = me.id();
        BotProcess b(server.address(), "b");
        BotProcess c(server.address(), "c");
        BotProcess awaited(awaitedLink.address(), "awaited");
        QVERIFY(me.waitForRemoteStreams(3));
        const std::string bId = b.id();
        const std::string cId = c.id();
        const std::string awaitedId = awaited.id();

        meLink.setAway(true);
        awaitedLink.setAway(true);
        QVERIFY(QTest::qWaitFor(
            [&] {
                return server.log().contains("connection closed " + QString::fromStdString(meId)) &&
                       server.log().contains("connection closed " +
                                             QString::fromStdString(awaitedId));
            },
            10000));
        QVERIFY(b.leave() && c.leave());
        QVERIFY(QTest::qWaitFor([&] { return server.log().count("user-left ") == 2; }, 10000));
        meLink.setAway(false);

        for (const std::string& gone : {bId, cId}) {
            QVERIFY2(
                !me.waitFor(
                       [&](const Json& e) { return e["event"] == "user-left" && e["id"] == gone; },
                       15000)
                     .is_null(),
                "a tile of one who left stays");
        }
        QCOMPARE(me.log().count("Logged in with ID: " + QString::fromStdString(meId)), 2);
        QVERIFY(!me.waitForEvent("reconnected").is_null());
        awaitedLink.setAway(false);
        const QString awaitedLogin = "Logged in with ID: " + QString::fromStdString(awaitedId);
        QVERIFY(QTest::qWaitFor([&] { return awaited.log().count(awaitedLogin) == 2; }, 15000));
        const qint64 returned = lastMs(me);
        QVERIFY(!me.waitFor([&](const Json& e) {
                       return e["event"] == "stats" && e["ms"] > returned;
                   }).is_null());  // a report past the return: the roster is up to date
        const auto about = [&](const char* event) {
            const auto all = me.events(event);
            return std::count_if(all.begin(), all.end(),
                                 [&](const Json& e) { return e["id"] == awaitedId; });
        };
        QCOMPARE(about("user-left"), 0);
        QCOMPARE(about("user-joined"), 1);  // once, when it first came
        QVERIFY(me.leave() && awaited.leave());
    }

    // Over a restart of the server, a member not back yet when another logs in again
    // keeps its tile there: it is awaited, and comes back under its id.
    void aMemberAwaitedAfterARestartKeepsItsTile() {
        ServerProcess server({"--grace", "20"});
        BotProcess stays(server.address(), "stays");
        QVERIFY(!stays.waitForEvent("login-success").is_null());
        BotProcess late(server.address(), "late");
        QVERIFY(stays.waitForRemoteStreams(1));
        const std::string lateId = late.id();
        const auto latePid = static_cast<pid_t>(late.process.processId());

        ::kill(latePid, SIGSTOP);  // it cannot log in again before the other does
        server.kill();
        server.restart();
        const QString staysLogin = "Logged in with ID: " + QString::fromStdString(stays.id());
        QVERIFY(QTest::qWaitFor([&] { return stays.log().count(staysLogin) == 2; }, 10000));
        QVERIFY(!stays.waitForEvent("reconnected").is_null());
        ::kill(latePid, SIGCONT);
        const QString lateLogin = "Logged in with ID: " + QString::fromStdString(lateId);
        QVERIFY(QTest::qWaitFor([&] { return late.log().count(lateLogin) == 2; }, 15000));
        const qint64 returned = lastMs(stays);
        QVERIFY(!stays
                     .waitFor(
                         [&](const Json& e) { return e["event"] == "stats" && e["ms"] > returned; })
                     .is_null());
        const auto left = stays.events("user-left");
        QVERIFY(std::none_of(left.begin(), left.end(),
                             [&](const Json& e) { return e["id"] == lateId; }));
        QVERIFY(stays.leave() && late.leave());
    }

    // What retrying cannot mend ends the join with the reason, at once and once. Names are
    // looked up in /etc/hosts alone (in a mount namespace of the bot's), where an unknown
    // one is unknown at once, as a resolver's "no such name" says.
    void joinsThatCannotWorkEndWithTheReason_data() {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("reason");
        QTest::newRow("unknown host") << "nosuchhost.invalid:8443"
                                      << "unknown-host";
        QTest::newRow("a room's name as a path") << "SERVER/room42"
                                                 << "no-server-at-path";
        QTest::newRow("a web address") << "http://SERVER"
                                       << "invalid-address";
    }
    void joinsThatCannotWorkEndWithTheReason() {
        QFETCH(QString, address);
        QFETCH(QString, reason);
        ServerProcess server;
        QTemporaryDir names;
        QFile nss(names.filePath("nsswitch.conf"));
        QVERIFY(nss.open(QIODevice::WriteOnly) && nss.write("hosts: files\n") > 0);
        nss.close();
        const QStringList filesOnly{
            "unshare",
            "--mount",
            "sh",
            "-c",
            "mount --bind " + nss.fileName() + " /etc/nsswitch.conf && exec \"$@\"",
            "sh"};
        BotProcess bot(QString(address).replace("SERVER", server.address()), "bot",
                       {"--loopback-only"}, QProcessEnvironment::systemEnvironment(), filesOnly);
        const Json refusal = bot.waitForEvent("login-error");
        QVERIFY2(refusal.is_object(), qPrintable(bot.log()));
        QCOMPARE(QString::fromStdString(refusal.value("reason", "")), reason);
        QTest::qWait(3000);  // past a reconnect period: no attempt follows
        QCOMPARE(bot.log().count("Reconnecting..."), 0);
        QVERIFY(server.log().count("connection from") <= 1);
    }

    void aKilledParticipantLeavesAfterTheGracePeriod() {
        ServerProcess server({"--grace", "1"});
        VirtualMicrophone microphone(kAppTone);
        SpeakerRecorder speaker;
        BotProcess a(server.address(), "a", {"--tone", "500"});
        QVERIFY(!a.waitForEvent("login-success").is_null());
        BotProcess doomed(server.address(), "doomed", {"--tone", "900"});
        QVERIFY(a.waitForRemoteStreams(1));
        AppWindow app;
        QVERIFY(app.join(server.address(), "alice"));
        QVERIFY(a.waitForRemoteStreams(2) && doomed.waitForRemoteStreams(2));
        QVERIFY(app.waitUntilShown("before", [&](const QImage& room) {
            return isDark(room.pixel(app.tileBackground(2)));
        }));
        const std::string gone = doomed.id();
        ::kill(static_cast<pid_t>(doomed.process.processId()), SIGKILL);

        QVERIFY(!a.waitFor([&](const Json& e) {
                      return e["event"] == "user-left" && e["id"] == gone;
                  }).is_null());
        QVERIFY2(app.waitUntilShown("after",
                                    [&](const QImage& room) {
                                        return !isDark(room.pixel(app.tile(2).center())) &&
                                               isDark(room.pixel(app.tileBackground(1)));
                                    }),
                 "the killed participant's tile is gone");
        QVERIFY(hears(a, app.id().toStdString(), lastMs(a)));
        QVERIFY(appHears(speaker, 500));
        QVERIFY(a.leave());
    }
};

QTEST_GUILESS_MAIN(ResilienceTest)
#include "resilience_test.moc"
