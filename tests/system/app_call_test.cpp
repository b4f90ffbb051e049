// The application in real calls, used as a person would under the test's X display and
// sound server: a tone in its microphone, its speaker recorded, two bots beside it.
#include <QFile>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <cmath>
#include <functional>
#include <optional>

#include "app_window.h"
#include "audio_analysis.h"
#include "bot_process.h"
#include "server_process.h"
#include "session_bus.h"
#include "sound_server.h"

using namespace talvoro;
using namespace talvoro::testing;

namespace {

constexpr double kAppTone = 400;
constexpr double kFirstBotTone = 500;
constexpr double kSecondBotTone = 700;

// A call of the application ("alice", tile 0) with two bots (tiles 1 and 2, in join order).
struct Call {
    explicit Call(const QStringList& firstBotArguments = {}, QStringList secondBotArguments = {},
                  const QByteArray& appSettings = {})
        : first(server.address(), "first",
                QStringList{"--tone", "500", "--record", recordings.filePath("first")} +
                    firstBotArguments,
                headlessEnvironment()),
          secondBotArguments(std::move(secondBotArguments)),
          app(appSettings) {}

    bool start() {
        if (first.waitForEvent("login-success").is_null()) {
            return false;
        }
        second.emplace(server.address(), "second",
                       QStringList{"--tone", "700", "--record", recordings.filePath("second")} +
                           secondBotArguments,
                       headlessEnvironment());
        return second->waitForRemoteStreams(1) && app.hasWindow() &&
               app.join(server.address(), "alice") && first.waitForRemoteStreams(2) &&
               second->waitForRemoteStreams(2);
    }
    // What a bot recorded of `peer`.
    Recording heardBy(const char* botName, const QString& peer) {
        return readWav(QDir(recordings.filePath(botName)).filePath("peer-" + peer + ".wav"));
    }

    ServerProcess server;
    VirtualMicrophone microphone{kAppTone};
    SpeakerRecorder speaker;
    QTemporaryDir recordings;
    BotProcess first;
    QStringList secondBotArguments;
    std::optional<BotProcess> second;
    AppWindow app;
};

QString describe(double value) {
    return QString::number(value, 'f', 3);
}

bool isGreen(QRgb pixel) {
    return qGreen(pixel) > 100 && qRed(pixel) < 60 && qBlue(pixel) < 60;
}
bool isToolBar(QRgb pixel) {
    return qBlue(pixel) > 200 && qRed(pixel) < 80;
}  // the room's blue, not the viewer's black

}  // namespace

class AppCallTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        if (!desktopAvailable() || !soundServerRunning()) {
            QFAIL("needs an X display, xdotool and PulseAudio: run through scripts/test");
        }
    }

    void everyoneHearsEveryone() {
        Call call;
        QVERIFY(call.start());
        const QString app = call.app.id();
        const QString first = QString::fromStdString(call.first.id());
        const QString second = QString::fromStdString(call.second->id());

        double firstAtApp = 0, secondAtApp = 0, appAtFirst = 0, appAtSecond = 0, secondAtFirst = 0,
               firstAtSecond = 0;
        const auto everyoneHeard = [&] {
            const Recording& speaker = call.speaker.recording();
            firstAtApp = speaker.share(kFirstBotTone, -3, -0.5);
            secondAtApp = speaker.share(kSecondBotTone, -3, -0.5);
            appAtFirst = call.heardBy("first", app).share(kAppTone, -3, -0.5);
            appAtSecond = call.heardBy("second", app).share(kAppTone, -3, -0.5);
            secondAtFirst = call.heardBy("first", second).share(kSecondBotTone, -3, -0.5);
            firstAtSecond = call.heardBy("second", first).share(kFirstBotTone, -3, -0.5);
            return firstAtApp > 0.1 && secondAtApp > 0.1 && appAtFirst > 0.1 && appAtSecond > 0.1 &&
                   secondAtFirst > 0.3 && firstAtSecond > 0.3;
        };
        // Three seconds of the call at the speaker at least, then the last 2.5 s of each.
        const double joined = call.speaker.now();
        (void)waitUntilRecorded([&] {
            return call.speaker.now() > joined + 3 && everyoneHeard();
        });  // the figures below say who was not
        QVERIFY2(firstAtApp > 0.1 && secondAtApp > 0.1,
                 qPrintable("the bots on the speaker: " + describe(firstAtApp) + ", " +
                            describe(secondAtApp)));
        QVERIFY2(appAtFirst > 0.1 && appAtSecond > 0.1,
                 qPrintable("the application's microphone: " + describe(appAtFirst) + ", " +
                            describe(appAtSecond)));
        QVERIFY2(
            secondAtFirst > 0.3 && firstAtSecond > 0.3,
            qPrintable("bot to bot: " + describe(secondAtFirst) + ", " + describe(firstAtSecond)));
        call.app.screenshot("room");
    }

    void microphoneMuteLocalMuteAndVolume() {
        Call call;
        QVERIFY(call.start());
        const QString app = call.app.id();

        // Mute the microphone: both bots hear silence from the application.
        QVERIFY(waitUntilRecorded(
            [&] { return call.heardBy("first", app).share(kAppTone, -2, -0.5) > 0.1; }));
        call.app.click(call.app.micButton());
        double levels[2] = {};
        (void)waitUntilRecorded([&] {
            levels[0] = call.heardBy("first", app).rms(-1.5, -0.3);
            levels[1] = call.heardBy("second", app).rms(-1.5, -0.3);
            return levels[0] < 0.003 && levels[1] < 0.003;
        });
        call.app.screenshot("microphone-muted");
        QVERIFY2(levels[0] < 0.003 && levels[1] < 0.003,
                 qPrintable("the bots still hear the muted microphone: " + describe(levels[0]) +
                            ", " + describe(levels[1])));

        // Mute the first bot locally: its tone leaves the speaker, the second's stays.
        SpeakerRecorder& speaker = call.speaker;
        call.app.click(call.app.muteControl(1));
        double muted = 1, other = 0;
        (void)waitUntilRecorded([&] {
            muted = speaker.recording().share(kFirstBotTone, -1.5, -0.2);
            other = speaker.recording().share(kSecondBotTone, -1.5, -0.2);
            return muted < 0.02 && other > 0.5;
        });
        QVERIFY2(muted < 0.02 && other > 0.5,
                 qPrintable("after the local mute: " + describe(muted) + ", " + describe(other)));

        // Turn the second bot down to about a fifth: quieter, not silent.
        const double before = speaker.recording().rms(-1.5, -0.2);
        call.app.click(call.app.volumeSlider(2, 0.2));
        double after = before, share = 0;
        (void)waitUntilRecorded([&] {
            after = speaker.recording().rms(-1.5, -0.2);
            share = speaker.recording().share(kSecondBotTone, -1.5, -0.2);
            return after < before * 0.5 && after > before * 0.05 && share > 0.5;
        });
        call.app.screenshot("volume-lowered");
        QVERIFY2(after < before * 0.5 && after > before * 0.05,
                 qPrintable("level before " + describe(before) + ", after " + describe(after)));
        QVERIFY2(share > 0.5,
                 qPrintable("the second bot's share of the speaker " + describe(share)));
    }

    // The volume follows a drag of the slider to its end, even when the room changes
    // under the held mouse (a newcomer's tile appears midway) and the room is scrolled.
    void volumeFollowsADragWhileTheRoomChanges_data() {
        QTest::addColumn<double>("end");
        QTest::newRow("down to 0.2") << 0.2;
        QTest::newRow("down to 0.8") << 0.8;
    }
    void volumeFollowsADragWhileTheRoomChanges() {
        QFETCH(double, end);
        Call call;
        QVERIFY(call.start());
        // The second bot's tone at the speaker, whatever else plays.
        const auto secondBot = [&] {
            const Recording& heard = call.speaker.recording();
            return heard.rms(-1.5, -0.2) * std::sqrt(heard.share(kSecondBotTone, -1.5, -0.2));
        };
        // Its level once steady: the last window's, after one whole window of it.
        const double heardFrom = call.speaker.now();
        QVERIFY(waitUntilRecorded(
            [&] { return secondBot() > 0.01 && call.speaker.now() > heardFrom + 1.5; }));
        const double before = secondBot();

        // A window low enough that the room scrolls, scrolled to its end: the second bot's
        // tile is in the lower row, seen only while the room keeps its scroll position.
        QVERIFY(call.app.resize({900, 480}));
        call.app.scrollRoomToEnd(3);
        call.app.screenshot("scrolled");
        std::optional<BotProcess> newcomer;
        call.app.drag(call.app.volumeSlider(2, 1.0), call.app.volumeSlider(2, end), [&] {
            newcomer.emplace(call.server.address(), "newcomer", QStringList{"--tone", "300"},
                             headlessEnvironment());
            (void)newcomer->waitForRemoteStreams(3);
        });
        QVERIFY(newcomer->waitForRemoteStreams(3));
        call.app.screenshot(QString("volume-dragged-to-%1").arg(end));
        // The newcomer's connection setup can starve the mix for a moment on a loaded machine
        // (a sanitized build); the level must settle at the slider's value, and stay wrong if
        // the slider's value was lost.
        double ratio = 0;
        (void)waitUntilRecorded([&] {
            ratio = secondBot() / before;
            return std::abs(ratio - end) < 0.1;
        });
        QVERIFY2(std::abs(ratio - end) < 0.1,
                 qPrintable(QString("the level went to %1 of what it was").arg(describe(ratio))));
    }

    void screenSharingBothWays() {
        // The first bot shares its test pattern; the second watches whatever the application
        // shares.
        Call call({"--share", "640x360@10"}, {"--watch", "alice"});
        QVERIFY(call.start());
        const std::string app = call.app.id().toStdString();

        // The application shares its display; the second bot receives frames.
        // The dialog dims the window behind it (the tiles' sliders are blue too), and it
        // lists the sources and fades in first.
        call.app.click(call.app.shareButton());
        QVERIFY2(call.app.waitUntilShown(
                     "share-dialog",
                     [](const QImage& image) {
                         return qBlue(image.pixel(10, 10)) < 200;  // the tool bar, dimmed
                     },
                     15000),
                 "the share dialog");
        QVERIFY2(call.app.clickShareDialogButton(10000), "the share dialog's button");
        const Json frames = call.second->waitFor(
            [&](const Json& e) {
                return e["event"] == "video" && e["peer"] == app && e["frames"] > 3 &&
                       e["width"] > 0;
            },
            15000);
        QVERIFY2(!frames.is_null(), "the watching bot receives the application's screen");
        call.app.click(call.app.shareButton());  // stop sharing
        QVERIFY(!call.second
                     ->waitFor([&](const Json& e) {
                         return e["event"] == "share-status" && e["peer"] == app &&
                                e["isSharing"] == false;
                     })
                     .is_null());

        // Watch the first bot: its screen tile follows its own, showing the pattern.
        call.app.click(call.app.watchButton(1));
        const QRect screenTile = call.app.tile(2);
        QVERIFY2(call.app.waitUntilShown(
                     "watching",
                     [&](const QImage& room) { return !isDark(room.pixel(screenTile.center())); },
                     10000),
                 "the screen tile shows the pattern");

        // The viewer, full screen and back, then closed.
        call.app.click(call.app.fullscreenButton(2));
        const auto titleBarShown = [&](const QImage& image) {
            const QPoint close = call.app.viewerCloseButton();
            for (int dx = -10; dx <= 10; ++dx) {
                for (int dy = -10; dy <= 10; ++dy) {
                    if (qGray(image.pixel(close + QPoint(dx, dy))) > 200) {
                        return true;  // the white close icon
                    }
                }
            }
            return false;
        };
        const auto viewerShown = [&](const QImage& image) {
            return titleBarShown(image) &&
                   !isDark(image.pixel(image.width() / 2, image.height() / 2));
        };
        QVERIFY2(call.app.waitUntilShown("viewer", viewerShown),
                 "the viewer with its title bar and the picture");
        call.app.click(call.app.viewerFullscreenToggle());
        QVERIFY2(
            call.app.waitUntilShown("viewer-full-screen",
                                    [&](const QImage& image) { return !titleBarShown(image); }),
            "full screen hides the title bar");
        call.app.click(call.app.viewerFullscreenToggle());
        QVERIFY2(call.app.waitUntilShown("viewer-back", viewerShown), "the title bar is back");
        call.app.click(call.app.viewerCloseButton());
        QVERIFY2(call.app.waitUntilShown("viewer-closed",
                                         [&](const QImage& room) {
                                             return isToolBar(room.pixel(10, 20)) &&
                                                    !isDark(room.pixel(screenTile.center()));
                                         }),
                 "the room is back with the screen tile");

        // Stop watching: the screen tile goes, the sharer takes its video off the connection.
        call.app.click(call.app.stopWatchingButton(2));
        QVERIFY(QTest::qWaitFor(
            [&] { return call.first.log().contains("Taking the screen off the connection to "); },
            5000));
        QVERIFY2(
            call.app.waitUntilShown("stopped-watching",
                                    [&](const QImage& room) {
                                        return isDark(room.pixel(call.app.tileBackground(2))) &&
                                               !isDark(room.pixel(call.app.tile(3).center()));
                                    }),
            "the second bot's tile took the screen's place, nothing is in a fourth");
    }

    // Push-to-talk on F8, as the settings file keeps it: the bots hear the application only
    // while the key is held, with another window in front, and the microphone button says so.
    void pushToTalkOpensTheMicrophoneOnlyWhileTheKeyIsHeld() {
        Call call({}, {}, "[pushToTalk]\nenabled=true\nkey=16777271\n");  // Qt::Key_F8
        QVERIFY(call.start());
        const QString app = call.app.id();
        const auto silentAtBoth = [&] {
            return call.heardBy("first", app).rms(-1.5, -0.3) < 0.003 &&
                   call.heardBy("second", app).rms(-1.5, -0.3) < 0.003;
        };
        const auto heardByBoth = [&] {
            return call.heardBy("first", app).share(kAppTone, -1.5, -0.3) > 0.1 &&
                   call.heardBy("second", app).share(kAppTone, -1.5, -0.3) > 0.1;
        };
        const QPoint micFill = call.app.micButton() + QPoint(20, 0);  // beside the icon

        QProcess clock;
        clock.start("xclock", {"-geometry", "120x120+490+400"});  // below the tiles
        runTool("xdotool", {"search", "--sync", "--name", "^xclock$", "windowfocus"});
        QCOMPARE(runTool("xdotool", {"getwindowfocus", "getwindowname"}), "xclock");

        // Two seconds of what each bot received from the application, all of it silence.
        QVERIFY2(waitUntilRecorded([&] {
                     return call.heardBy("first", app).seconds() > 2 &&
                            call.heardBy("second", app).seconds() > 2;
                 }),
                 "the bots record the application");
        QVERIFY2(silentAtBoth(), "the bots hear the application before the key is held");
        QVERIFY(!isGreen(call.app.screenshot("push-to-talk-waiting").pixel(micFill)));

        runTool("xdotool", {"keydown", "F8"});
        QVERIFY2(waitUntilRecorded(heardByBoth),
                 "the bots hear the application while the key is held");
        QVERIFY(call.app.waitUntilShown("push-to-talk-held", [&](const QImage& image) {
            return isGreen(image.pixel(micFill));
        }));

        runTool("xdotool", {"keyup", "F8"});
        QVERIFY2(waitUntilRecorded(silentAtBoth),
                 "the bots still hear the application after the key is let go");
        clock.kill();
        clock.waitForFinished();
    }

    // What a desktop shortcut does where the application sees no keys but its own: a call
    // on the session bus. Each call of the row opens or closes the microphone in turn.
    void theSessionBusControlsTheMicrophone_data() {
        QTest::addColumn<QByteArray>("settings");
        QTest::addColumn<bool>("heardAtFirst");
        QTest::addColumn<QStringList>("calls");
        QTest::newRow("toggled") << QByteArray() << true
                                 << QStringList{"ToggleMicrophone", "ToggleMicrophone"};
        QTest::newRow("push-to-talk")
            << QByteArray("[pushToTalk]\nenabled=true\nkey=16777271\n") << false
            << QStringList{"PushToTalk true", "PushToTalk false"};
    }
    void theSessionBusControlsTheMicrophone() {
        QFETCH(QByteArray, settings);
        QFETCH(bool, heardAtFirst);
        QFETCH(QStringList, calls);
        SessionBus bus;  // before the application, which finds it in its environment
        QVERIFY(bus.isRunning());
        Call call({}, {}, settings);
        QVERIFY(call.start());
        QVERIFY(bus.waitForName("org.talvoro.Talvoro"));
        const QString app = call.app.id();
        const auto heard = [&](bool open) {
            return waitUntilRecorded([&] {
                if (open) {
                    return call.heardBy("first", app).share(kAppTone, -1.5, -0.3) > 0.1 &&
                           call.heardBy("second", app).share(kAppTone, -1.5, -0.3) > 0.1;
                }
                return call.heardBy("first", app).seconds() > 2 &&
                       call.heardBy("second", app).seconds() > 2 &&
                       call.heardBy("first", app).rms(-1.5, -0.3) < 0.003 &&
                       call.heardBy("second", app).rms(-1.5, -0.3) < 0.003;
            });
        };
        bool open = heardAtFirst;
        QVERIFY2(heard(open), open ? "the bots do not hear the application"
                                   : "the bots hear the application before any call");
        for (const QString& method : calls) {
            const QStringList words = method.split(' ');
            QVERIFY(bus.call("org.talvoro.Talvoro", "/org/talvoro/Talvoro",
                             "org.talvoro.Talvoro." + words.first(), words.mid(1)));
            open = !open;
            QVERIFY2(heard(open), qPrintable(method + (open ? ": the bots do not hear it"
                                                            : ": the bots still hear it")));
        }
    }

    // A room with a password: the window asks for it only when the server says so, again
    // when it was wrong, and the client keeps it for its reconnects.
    void aRoomPasswordIsAskedForAndKeptForReconnects() {
        QTemporaryDir dir;
        QFile file(dir.filePath("password"));
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("open sesame\n") > 0);
        file.close();
        QVERIFY(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        ServerProcess server({"--password-file", file.fileName(), "--grace", "5"});
        BotProcess member(server.address(), "member", {"--password", "open sesame"},
                          headlessEnvironment());
        QVERIFY(!member.waitForEvent("login-success").is_null());
        BotProcess stranger(server.address(), "stranger", {}, headlessEnvironment());
        QCOMPARE(stranger.waitForEvent("login-error").value("reason", ""), "password-required");

        AppWindow app;
        QVERIFY(app.hasWindow());
        app.pressJoin(server.address(), "alice");
        QVERIFY(QTest::qWaitFor([&] { return app.refusals("password-required") == 1; }, 10000));
        QTest::qWait(500);  // the dialog fades in and takes the keyboard
        app.screenshot("password-dialog");
        app.type("open sesam");
        app.key("Return");
        QVERIFY(QTest::qWaitFor([&] { return app.refusals("wrong-password") == 1; }, 10000));
        QTest::qWait(500);
        app.screenshot("password-dialog-wrong");
        app.type("open sesame");
        app.key("Return");
        QVERIFY(QTest::qWaitFor([&] { return app.logins() == 1; }, 10000));
        QVERIFY(member.waitForRemoteStreams(1));

        // The server restarts: the client logs in again by itself, with the password.
        server.kill();
        server.restart();
        QVERIFY(QTest::qWaitFor([&] { return app.logins() == 2; }, 15000));
        QVERIFY(!app.log().contains("sesame") && !server.log().contains("sesame"));
    }

    // Joining a server that is not there says so under the app bar, and "Cancel" stops the
    // attempts that go on meanwhile.
    void anUnreachableServerIsShownAndCanBeCancelled() {
        QTcpServer closed;  // a port nobody listens on
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        const QString nowhere = QString("127.0.0.1:%1").arg(closed.serverPort());
        closed.close();
        AppWindow app;
        QVERIFY(app.hasWindow());
        app.pressJoin(nowhere, "alice");
        const auto bannerShown = [](const QImage& window) {
            return window.pixel(5, 70) == qRgb(0xFF, 0xF3, 0xE0);
        };
        QVERIFY2(app.waitUntilShown("cannot-reach", bannerShown), "no status line");
        QVERIFY(QTest::qWaitFor([&] { return app.log().count("Reconnecting...") >= 2; },
                                10000));  // it keeps trying

        app.click(QPoint(app.size().width() - 50, 72));  // "Cancel", at the line's end
        QVERIFY2(app.waitUntilShown("cancelled",
                                    [&](const QImage& window) { return !bannerShown(window); }),
                 "the status line stays after Cancel");
        const int attempts = app.log().count("Reconnecting...");
        QTest::qWait(4500);  // two retry periods
        QCOMPARE(app.log().count("Reconnecting..."), attempts);
    }

    // A first start offers this machine's server and no name; a later one, the address and
    // name of the last join a server took.
    void theFormOffersTheLastJoin() {
        const auto joinedAs = [](BotProcess& bot, const char* name) {
            return !bot.waitFor([&](const Json& e) {
                           return e["event"] == "user-joined" && e["username"] == name;
                       })
                        .is_null();
        };
        ServerProcess offered({}, 8080);
        BotProcess there(offered.address(), "there", {}, headlessEnvironment());
        QVERIFY(!there.waitForEvent("login-success").is_null());
        {
            AppWindow fresh;
            QVERIFY(fresh.hasWindow());
            fresh.pressJoin("", "alice");  // the address as offered
            QVERIFY(joinedAs(there, "alice"));
        }

        ServerProcess other;
        BotProcess watcher(other.address(), "watcher", {}, headlessEnvironment());
        QVERIFY(!watcher.waitForEvent("login-success").is_null());
        QByteArray settings;
        {
            AppWindow first;
            QVERIFY(first.hasWindow() && first.join(other.address(), "bob"));
            QFile file(first.settingsFile());
            QVERIFY(file.open(QIODevice::ReadOnly));
            settings = file.readAll();
        }
        AppWindow second(settings);
        QVERIFY(second.hasWindow());
        second.pressJoin("", "");  // nothing typed
        QVERIFY(QTest::qWaitFor([&] { return second.logins() == 1; }, 10000));
        QVERIFY(QTest::qWaitFor([&] { return watcher.events("user-joined").size() == 2; }));
        QCOMPARE(QString::fromStdString(watcher.events("user-joined").back().value("username", "")),
                 QString("bob"));
    }

    // "Leave Call" closes the connection as it should: the others see the user go at once,
    // not after the grace period that a lost link is given.
    void leavingIsSeenAtOnce() {
        ServerProcess server({"--grace", "10"});
        BotProcess bot(server.address(), "bot", {}, headlessEnvironment());
        QVERIFY(!bot.waitForEvent("login-success").is_null());
        AppWindow app;
        QVERIFY(app.hasWindow() && app.join(server.address(), "alice"));
        QVERIFY(bot.waitForRemoteStreams(1));
        const std::string id = app.id().toStdString();

        app.click(app.leaveButton());
        QVERIFY2(
            !bot.waitFor([&](const Json& e) { return e["event"] == "user-left" && e["id"] == id; },
                         1500)
                 .is_null(),
            "the bot still sees the application 1.5 s after it left");
        app.screenshot("left");
    }

    // Stopped with SIGTERM, as a session's end or a service manager stops it, the
    // application leaves as when its window closes and exits with 0: the sanitized build
    // checks it for leaks only then (drawing in software, so that no GL driver comes and
    // goes). The others see it leave at once, not after the grace period.
    void terminatedItLeavesCleanly() {
        ServerProcess server({"--grace", "10"});
        BotProcess bot(server.address(), "bot", {}, headlessEnvironment());
        QVERIFY(!bot.waitForEvent("login-success").is_null());
        AppWindow app({}, AppWindow::Rendering::Software);
        QVERIFY(app.hasWindow() && app.join(server.address(), "alice"));
        QVERIFY(bot.waitForRemoteStreams(1));
        const std::string id = app.id().toStdString();

        app.process.terminate();
        QVERIFY2(
            QTest::qWaitFor([&] { return app.process.state() == QProcess::NotRunning; }, 30000),
            "still running 30 s after SIGTERM");
        QCOMPARE(app.process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(app.process.exitCode(), 0);
        QVERIFY(
            !bot.waitFor([&](const Json& e) { return e["event"] == "user-left" && e["id"] == id; },
                         1000)
                 .is_null());
    }

    // Names come from other people: shown as they are, never read as markup. A name that
    // is an image tag made the application fetch the image from wherever it pointed.
    void aNameOfMarkupIsShownAsTextAndFetchesNothing() {
        QTcpServer listener;
        QVERIFY(listener.listen(QHostAddress::LocalHost));
        int requests = 0;
        connect(&listener, &QTcpServer::newConnection, this, [&] { ++requests; });
        const QString name =
            QString("<img src=\"http://127.0.0.1:%1/t.png\"><b>x</b>").arg(listener.serverPort());

        ServerProcess server;
        AppWindow app;
        QVERIFY(app.hasWindow() && app.join(server.address(), "alice"));
        BotProcess sharer(server.address(), name, {"--share", "320x240@5"}, headlessEnvironment());
        QVERIFY(sharer.waitForRemoteStreams(1));

        // Its tile, its screen's tile and the viewer's caption all carry the name.
        QVERIFY(app.waitUntilShown("markup-name", [&](const QImage& room) {
            return isDark(room.pixel(app.tileBackground(1)));
        }));
        app.click(app.watchButton(1));
        const QRect screenTile = app.tile(2);
        QVERIFY(app.waitUntilShown(
            "markup-name-screen",
            [&](const QImage& room) { return !isDark(room.pixel(screenTile.center())); }, 10000));
        app.click(app.fullscreenButton(2));
        QVERIFY(app.waitUntilShown("markup-name-viewer", [&](const QImage& viewer) {
            return isDark(viewer.pixel(viewer.width() / 2, 20));
        }));
        app.click(app.viewerCloseButton());
        QVERIFY(app.waitUntilShown("markup-name-closed", [&](const QImage& room) {
            return isToolBar(room.pixel(10, 20));
        }));
        QCOMPARE(requests, 0);
    }
};

QTEST_GUILESS_MAIN(AppCallTest)
#include "app_call_test.moc"
