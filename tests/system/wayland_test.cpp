// The product in a Wayland session of the test's own: the application's window on it
// natively and driven from the keyboard, the screen shared through the desktop's
// ScreenCast portal and PipeWire, a chooser that is dismissed, and push-to-talk through a
// desktop's global shortcut or, where none can be had, as the settings then say.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include "accessibility.h"
#include "app_window.h"
#include "artifacts.h"
#include "bot_process.h"
#include "event_log.h"
#include "fake_shortcuts_portal.h"
#include "server_process.h"
#include "session_bus.h"
#include "sound_server.h"
#include "wayland_session.h"

using namespace talvoro;
using namespace talvoro::testing;

namespace {

// Frames in a second's report that make a moving picture (see screen_share_test).
constexpr int kMoving = 3;

// Seconds of the watcher's reports of the sharer's screen at the given size, with a bright
// part in sight; as many as `seconds` are waited for.
std::vector<Json> picturedSeconds(BotProcess& watcher, const std::string& sharer, int width,
                                  int height, int seconds) {
    std::vector<Json> seen;
    (void)QTest::qWaitFor(
        [&] {
            seen.clear();
            for (const Json& e : watcher.events("video")) {
                if (e["peer"] == sharer && e["width"] == width && e["height"] == height &&
                    e["frames"].get<int>() >= kMoving && e.contains("brightX")) {
                    seen.push_back(e);
                }
            }
            return int(seen.size()) >= seconds;
        },
        60000);
    return seen;
}

// How far the bright part travelled across the picture over those seconds, as a share of
// its width. The square crosses the output in 3 s.
double brightSpan(const std::vector<Json>& seconds) {
    double least = 1;
    double most = 0;
    for (const Json& second : seconds) {
        least = std::min(least, second["brightX"].get<double>());
        most = std::max(most, second["brightX"].get<double>());
    }
    return seconds.empty() ? 0 : most - least;
}

// The compositor's window of process `pid` in `swaymsg -t get_tree`'s tree; null when none.
Json windowOf(const Json& node, qint64 pid) {
    if (node.value("pid", qint64(-1)) == pid) {
        return node;
    }
    for (const char* children : {"nodes", "floating_nodes"}) {
        for (const Json& child : node.value(children, Json::array())) {
            if (Json found = windowOf(child, pid); !found.is_null()) {
                return found;
            }
        }
    }
    return nullptr;
}

// The application in the session, with a settings file of its own (empty unless `settings`
// is given) and its --events read; `bus` replaces the session's bus when given.
struct WaylandApp {
    WaylandApp(const WaylandSession& session, const QString& backend,
               const QString& desktop = QString(), const QByteArray& settings = {},
               const QString& bus = QString()) {
        QProcessEnvironment environment = session.environment();
        if (!desktop.isEmpty()) {
            environment.insert("XDG_CURRENT_DESKTOP", desktop);
        }
        if (!bus.isEmpty()) {
            environment.insert("DBUS_SESSION_BUS_ADDRESS", bus);
        }
        if (!settings.isEmpty()) {
            QDir(config.path()).mkpath("Talvoro");
            QFile file(QDir(config.path()).filePath("Talvoro/Talvoro.conf"));
            if (file.open(QIODevice::WriteOnly)) {
                file.write(settings);
            }
        }
        environment.insert("XDG_CONFIG_HOME", config.path());
        environment.remove("QT_QPA_PLATFORM");
        // Under the sanitizers, Qt's Wayland plug-in leaves its window's images to the end
        // (tests/sanitizer/lsan.supp): their whole stacks tell them from ours.
        if (environment.contains("ASAN_OPTIONS")) {
            environment.insert("ASAN_OPTIONS",
                               environment.value("ASAN_OPTIONS") + ":fast_unwind_on_malloc=0");
        }
        if (!backend.isEmpty()) {
            environment.insert("QT_QUICK_BACKEND", backend);
        }
        process.setProcessEnvironment(environment);
        QObject::connect(&process, &QProcess::readyReadStandardOutput,
                         [this] { events.addOutput(process.readAllStandardOutput()); });
        process.start(TALVORO_APP_PATH, {"--events"});
    }
    ~WaylandApp() {
        process.terminate();
        if (!process.waitForFinished(10000)) {
            process.kill();
            process.waitForFinished(5000);
        }
        saveArtifact("talvoro.log", process.readAllStandardError());
    }
    // Waits until the compositor shows the window with the keyboard's focus.
    bool waitUntilFocused(const WaylandSession& session) {
        return !events.waitForEvent("window-shown", 30000).is_null() &&
               QTest::qWaitFor(
                   [&] {
                       const Json window =
                           windowOf(Json::parse(session.windowTree().toStdString(), nullptr, false),
                                    process.processId());
                       return !window.is_null() && window.value("focused", false);
                   },
                   20000);
    }
    // Waits until the window has the keyboard's focus, then logs in as
    // a person does from the keyboard: the name (its field has the focus), Tab, the address
    // typed over the one shown, Enter. True once logged in.
    bool joinByKeyboard(const WaylandSession& session, const QString& address,
                        const QString& name) {
        if (!waitUntilFocused(session)) {
            return false;
        }
        QStringList erase{"End"};
        for (int i = 0; i < 40; ++i) {
            erase << "BackSpace";
        }
        return session.type(name) && session.press({"Tab"}) && session.press(erase) &&
               session.type(address) && session.press({"Return"}) &&
               !events.waitForEvent("login-success", 20000).is_null();
    }
    [[nodiscard]] std::string id() const {
        const std::vector<Json> logins = events.events("login-success");
        return logins.empty() ? std::string() : logins.back().value("id", "");
    }

    QTemporaryDir config;
    QProcess process;
    EventLog events;
};

// The notice's dark strip (Notice.qml's #323232) at least as wide as a short line, in
// `image`.
bool showsNotice(const QImage& image) {
    for (int y = 0; y < image.height(); y += 2) {
        int run = 0;
        for (int x = 0; x < image.width(); ++x) {
            run = (image.pixel(x, y) & 0xFFFFFF) == 0x323232 ? run + 1 : 0;
            if (run >= 150) {
                return true;
            }
        }
    }
    return false;
}

// The bot's clock at its latest report.
qint64 lastMs(BotProcess& bot) {
    const std::vector<Json> stats = bot.events("stats");
    return stats.empty() ? 0 : stats.back()["ms"].get<qint64>();
}

bool isHeaderBlue(QRgb pixel) {
    return qBlue(pixel) > 200 && qRed(pixel) < 100;
}

// After a dismissed chooser: the watcher still reaches the application's peer, later than
// now, and was told of no share.
bool stillInTheCall(BotProcess& watcher, const std::string& appId) {
    const qint64 cancelled = lastMs(watcher);
    return !watcher
                .waitFor([&](const Json& e) {
                    return e["event"] == "stats" && e["ms"].get<qint64>() > cancelled &&
                           e["pings"].contains(appId);
                })
                .is_null() &&
           watcher.events("share-event").empty();
}

// The share dialog's highlighted "Start Sharing" below the tool bars: the one saturated
// blue there.
bool showsShareDialog(const QImage& image) {
    int blue = 0;
    for (int y = 100; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QRgb pixel = image.pixel(x, y);
            blue += qBlue(pixel) > 200 && qRed(pixel) < 80 && qGreen(pixel) > 120 ? 1 : 0;
        }
    }
    return blue > 2000;
}

// Whether `listener` hears `peer` after its clock's `afterMs`: a level above the tone's
// quietest in one report, or silent through four reports in a row (the tone's gaps
// between its syllables are far shorter).
bool hears(BotProcess& listener, const std::string& peer, qint64 afterMs, bool open) {
    return QTest::qWaitFor(
        [&] {
            int silent = 0;
            for (const Json& e : listener.events("stats")) {
                if (e["ms"].get<qint64>() <= afterMs) {
                    continue;
                }
                if (!e["levels"].contains(peer)) {
                    continue;
                }
                const double level = e["levels"].value(peer, 0.0);
                if (open && level > 0.01) {
                    return true;
                }
                silent = level < 0.002 ? silent + 1 : 0;
                if (!open && silent >= 4) {
                    return true;
                }
            }
            return false;
        },
        30000);
}

}  // namespace

class WaylandTest : public QObject {
    Q_OBJECT
private slots:
    // In a Wayland session the window is the compositor's own, not XWayland's (Qt's Wayland
    // plug-in is installed with it), drawn by whichever renderer the machine allows.
    void theApplicationRunsNatively_data() {
        QTest::addColumn<QString>("backend");
        QTest::addColumn<QString>("desktop");
        QTest::newRow("as the application chooses") << QString() << QString();
        QTest::newRow("software renderer") << QStringLiteral("software") << QString();
        // Where Qt 5 went through XWayland (here there is none).
        QTest::newRow("on GNOME") << QString() << QStringLiteral("GNOME");
    }
    void theApplicationRunsNatively() {
        QFETCH(QString, backend);
        QFETCH(QString, desktop);
        WaylandSession session;
        QVERIFY(session.isReady());
        WaylandApp app(session, backend, desktop);
        QVERIFY(!app.events.waitForEvent("window-shown", 30000).is_null());
        Json window;
        QVERIFY(QTest::qWaitFor(
            [&] {
                window = windowOf(Json::parse(session.windowTree().toStdString(), nullptr, false),
                                  app.process.processId());
                return !window.is_null();
            },
            20000));
        QVERIFY(window["shell"] == "xdg_shell");
        QVERIFY(window["app_id"] == "org.talvoro.Talvoro");
        // The tool bar's blue over the output's top, as the compositor shows it.
        QImage shot;
        QVERIFY(QTest::qWaitFor(
            [&] {
                shot = session.screenshot("window");
                return !shot.isNull() && shot.size() == QSize(1280, 800) &&
                       isHeaderBlue(shot.pixel(100, 10)) && isHeaderBlue(shot.pixel(1200, 30));
            },
            20000));
    }

    // The share dialog's one source is the portal's: the application shares what the
    // desktop's chooser grants, or, the chooser dismissed, says so and stays in the call.
    // Its window is on the test's X display, where xdotool drives it, while the screen is
    // the Wayland session's (as under XWayland).
    void theApplicationSharesThroughThePortal_data() {
        QTest::addColumn<bool>("granted");
        QTest::newRow("granted") << true;
        QTest::newRow("dismissed") << false;
    }
    void theApplicationSharesThroughThePortal() {
        QFETCH(bool, granted);
        QVERIFY2(desktopAvailable(), "no X display with xdotool: run through scripts/test");
        WaylandSession session(granted ? WaylandSession::Chooser::Output
                                       : WaylandSession::Chooser::Dismissed);
        QVERIFY(session.isReady());
        QVERIFY(session.showAnimatedWindow());
        QProcessEnvironment environment = session.environment();
        environment.insert("DISPLAY", qEnvironmentVariable("DISPLAY"));
        environment.insert("QT_QPA_PLATFORM", "xcb");
        ServerProcess server;
        BotProcess watcher(server.address(), "watcher", {"--watch", "all", "--tone", "500"},
                           headlessEnvironment());
        QVERIFY(!watcher.waitForEvent("login-success").is_null());
        AppWindow app({}, AppWindow::Rendering::Automatic, environment);
        QVERIFY(app.hasWindow());
        QVERIFY(app.join(server.address(), "alice"));
        const std::string appId = app.id().toStdString();

        app.click(app.shareButton());
        QVERIFY2(app.clickShareDialogButton(), "the share dialog's button");
        if (granted) {
            // The dialog's 1920x1080 is more than the output has: it goes at its own 1280x800.
            const std::vector<Json> seconds = picturedSeconds(watcher, appId, 1280, 800, 4);
            QVERIFY2(seconds.size() >= 4, "the watcher does not get the output's picture");
            QVERIFY2(brightSpan(seconds) > 0.2, "the shared picture does not move");
            QVERIFY(app.events.events("share-cancelled").empty());
            QVERIFY(
                session.backendLog().contains("pipewire: stream state changed to \"streaming\""));
        } else {
            QVERIFY(!app.events.waitForEvent("share-cancelled", 60000).is_null());
            QVERIFY(app.log().contains("Screen share cancelled in the desktop's chooser"));
            QVERIFY(!app.log().contains("Error starting screen share"));
            QVERIFY(app.waitUntilShown("share-cancelled", showsNotice));
            QVERIFY2(stillInTheCall(watcher, appId), "the call did not go on");
        }
    }

    // The share in the native window as a person goes through it from the keyboard: Tab
    // from the microphone to "Share screen", Space; in the dialog, whose one source is the
    // portal's, Tab on to "Start Sharing", Space. Granted, a bot gets the output's moving
    // picture; dismissed, the window says that sharing was cancelled and the call goes on.
    void theNativeWindowSharesFromTheKeyboard_data() {
        theApplicationSharesThroughThePortal_data();  // granted, dismissed
    }
    void theNativeWindowSharesFromTheKeyboard() {
        QFETCH(bool, granted);
        WaylandSession session(granted ? WaylandSession::Chooser::Output
                                       : WaylandSession::Chooser::Dismissed);
        QVERIFY(session.isReady());
        QVERIFY(session.showAnimatedWindow());
        ServerProcess server;
        BotProcess watcher(server.address(), "watcher", {"--watch", "all", "--tone", "500"},
                           headlessEnvironment());
        QVERIFY(!watcher.waitForEvent("login-success").is_null());
        WaylandApp app(session, QString());
        QVERIFY2(app.joinByKeyboard(session, server.address(), "alice"),
                 "the login from the keyboard");
        const std::string appId = app.id();

        QVERIFY(session.press({"Tab", "space"}));
        QVERIFY2(
            QTest::qWaitFor(
                [&] { return showsShareDialog(session.screenshot("native-share-dialog")); }, 20000),
            "the share dialog");
        QVERIFY(session.press({"Tab", "Tab", "Tab", "Tab", "Tab", "space"}));
        if (granted) {
            // The dialog's 1920x1080 is more than the output has: it goes at its own 1280x800,
            // the animation moving on it.
            const std::vector<Json> seconds = picturedSeconds(watcher, appId, 1280, 800, 3);
            QVERIFY2(seconds.size() >= 3, "the watcher does not get the output's picture");
            QVERIFY(
                session.backendLog().contains("pipewire: stream state changed to \"streaming\""));
            QVERIFY(app.events.events("share-cancelled").empty());
        } else {
            QVERIFY(!app.events.waitForEvent("share-cancelled", 60000).is_null());
            QVERIFY2(QTest::qWaitFor(
                         [&] { return showsNotice(session.screenshot("native-share-cancelled")); },
                         20000),
                     "the window does not say that sharing was cancelled");
            QVERIFY2(stillInTheCall(watcher, appId), "the call did not go on");
        }
    }

    // Where the desktop offers global shortcuts (here a portal of the test's own on a bus of
    // its own, as Debian 12 has no backend for them): the application binds its
    // push-to-talk key there, and the desktop's press and release open and close its
    // microphone while another window has the focus.
    void pushToTalkThroughTheDesktopsShortcut() {
        QVERIFY2(soundServerRunning(), "no PulseAudio: run through scripts/test");
        WaylandSession session;
        QVERIFY(session.isReady());
        SessionBus bus;
        QVERIFY(bus.isRunning());
        FakeShortcutsPortal portal(bus.address());
        QVERIFY(portal.isRunning());
        VirtualMicrophone microphone(400);
        ServerProcess server;
        BotProcess listener(server.address(), "listener", {"--tone", "500"}, headlessEnvironment());
        QVERIFY(!listener.waitForEvent("login-success").is_null());
        WaylandApp app(session, QString(), QString(),
                       "[pushToTalk]\nenabled=true\nkey=16777271\n",  // Qt::Key_F8
                       bus.address());
        QVERIFY2(app.joinByKeyboard(session, server.address(), "alice"),
                 "the login from the keyboard");
        const std::string appId = app.id();
        QVERIFY2(QTest::qWaitFor([&] { return !portal.bound().isEmpty(); }, 20000),
                 "the application bound no shortcut");
        QCOMPARE(portal.bound().keys(), QStringList{"push-to-talk"});
        QCOMPARE(portal.bound().value("push-to-talk").value("preferred_trigger").toString(),
                 QString("F8"));
        // Another window takes the focus.
        QVERIFY(session.showAnimatedWindow());
        const Json window =
            windowOf(Json::parse(session.windowTree().toStdString(), nullptr, false),
                     app.process.processId());
        QVERIFY(!window.value("focused", true));

        QVERIFY2(hears(listener, appId, 0, false), "the listener hears the key unpressed");
        portal.press("push-to-talk");
        const qint64 pressed = lastMs(listener);
        QVERIFY2(hears(listener, appId, pressed, true), "the press does not open the microphone");
        portal.release("push-to-talk");
        const qint64 released = lastMs(listener);
        QVERIFY2(hears(listener, appId, released, false),
                 "the release does not close the microphone");
        QVERIFY(listener.leave());
    }

    // Where the desktop offers no global shortcuts (a session bus without the portal, as a
    // screen reader sees the window on it), the settings opened from the keyboard say that
    // the key works only in Talvoro's window and show the commands for a desktop shortcut.
    void pushToTalkWithoutTheDesktopsShortcut() {
        AccessibilityBus a11y;  // first: the session takes the variables it sets
        QVERIFY(a11y.running());
        const QString bus = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");  // no portal there
        WaylandSession session;
        QVERIFY(session.isReady());
        WaylandApp app(session, QString(), QString(),
                       "[pushToTalk]\nenabled=true\nkey=16777271\n",  // Qt::Key_F8
                       bus);
        QVERIFY(app.waitUntilFocused(session));
        const qint64 pid = app.process.processId();
        const auto focusedName = [&] {
            const auto node = a11y.focused(pid);
            return node ? node->name : QString();
        };
        QVERIFY2(QTest::qWaitFor([&] { return focusedName() == "Username"; }, 20000),
                 "the name field does not have the focus");
        // Each run of the virtual keyboard is a keyboard that comes and goes, and the window
        // has the focus only while it is there: the way to the button goes in one run.
        QVERIFY(session.type("alice"));
        QVERIFY(session.press({"Tab", "Tab", "Tab", "space"}));  // the address, Join, Settings
        const QString reach =
            "This desktop lets Talvoro see keys only while its window has the focus: hold the "
            "key there. To talk from any window, give a desktop shortcut these commands for its "
            "press and its release:";
        std::vector<AccessibleNode> shown;
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         shown = a11y.shown(pid);
                         return std::any_of(
                             shown.begin(), shown.end(),
                             [&](const AccessibleNode& n) { return n.name == reach; });
                     },
                     20000),
                 "the settings do not say where the key works");
        QVERIFY(std::any_of(shown.begin(), shown.end(), [](const AccessibleNode& n) {
            return n.name == "Commands for a desktop shortcut";
        }));
        QVERIFY(std::none_of(shown.begin(), shown.end(), [](const AccessibleNode& n) {
            return n.name.startsWith("The key works in any window");
        }));
    }

    // The bot in the session shares what the portal grants: the output, whole, with the
    // square moving across it; the portal's backend ran a screen cast to do it.
    void botSharesTheScreenThroughThePortal() {
        WaylandSession session;
        QVERIFY(session.isReady());
        QVERIFY(session.showAnimatedWindow());
        ServerProcess server;
        BotProcess sharer(server.address(), "sharer", {"--share", "1280x800@10"},
                          session.environment());
        const Json sharing = sharer.waitForEvent("sharing");
        QVERIFY(sharing["what"] == "portal");
        QVERIFY(sharing["source"] == "portal:screen");
        BotProcess watcher(server.address(), "watcher", {"--watch", "all"}, headlessEnvironment());
        const std::string sharerId = sharer.waitForEvent("login-success")["id"];

        const std::vector<Json> seconds = picturedSeconds(watcher, sharerId, 1280, 800, 4);
        QVERIFY2(seconds.size() >= 4, "the watcher did not see the output's picture");
        QVERIFY2(brightSpan(seconds) > 0.2, "the shared picture does not move");
        QVERIFY(session.backendLog().contains("pipewire: stream state changed to \"streaming\""));
        QVERIFY(!sharer.log().contains("Error starting screen share"));
        QVERIFY(sharer.leave());
        QVERIFY(watcher.leave());
    }

    // The desktop's grant is kept: the bot that shared once shares again after a restart of
    // its own without being asked, though the chooser would now be dismissed.
    void theGrantIsKeptForTheNextShare() {
        WaylandSession session;
        QVERIFY(session.isReady());
        QVERIFY(session.showAnimatedWindow());
        QTemporaryDir directory;
        const QString grant = directory.filePath("grant");
        ServerProcess server;
        const QStringList sharing{"--share", "640x400@10", "--screen-grant", grant};
        {
            BotProcess first(server.address(), "sharer", sharing, session.environment());
            QVERIFY(QTest::qWaitFor(
                [&] {
                    QFile file(grant);
                    return file.open(QIODevice::ReadOnly) && !file.readAll().trimmed().isEmpty();
                },
                60000));
            QVERIFY(first.leave());
        }
        QVERIFY(session.restartBackend(WaylandSession::Chooser::Dismissed));
        const qsizetype logged = session.backendLog().size();

        BotProcess second(server.address(), "sharer", sharing, session.environment());
        BotProcess watcher(server.address(), "watcher", {"--watch", "all"}, headlessEnvironment());
        const std::string sharerId = second.waitForEvent("login-success")["id"];
        QVERIFY(!watcher
                     .waitFor(
                         [&](const Json& e) {
                             return e["event"] == "video" && e["peer"] == sharerId &&
                                    e["width"] == 640 && e["height"] == 400 &&
                                    e["frames"].get<int>() >= kMoving;
                         },
                         60000)
                     .is_null());
        QVERIFY(second.events("share-cancelled").empty());
        QVERIFY(!session.backendLog().mid(logged).contains("output chooser"));
        QVERIFY(second.leave());
        QVERIFY(watcher.leave());
    }

    // The chooser dismissed: nothing is shared, it is said to be cancelled rather than to
    // have failed, and the call goes on.
    void aDismissedChooserLeavesTheCall() {
        WaylandSession session(WaylandSession::Chooser::Dismissed);
        QVERIFY(session.isReady());
        ServerProcess server;
        BotProcess watcher(server.address(), "watcher", {"--watch", "all"}, headlessEnvironment());
        BotProcess sharer(server.address(), "sharer", {"--share", "1280x800@10"},
                          session.environment());
        const std::string watcherId = watcher.waitForEvent("login-success")["id"];
        const std::string sharerId = sharer.waitForEvent("login-success")["id"];
        QVERIFY(!sharer.waitForEvent("share-cancelled", 60000).is_null());
        QVERIFY(sharer.log().contains("Screen share cancelled in the desktop's chooser"));
        QVERIFY(!sharer.log().contains("Error starting screen share"));
        QVERIFY(session.backendLog().contains("output chooser canceled"));

        // Both still hear each other, later than the cancel.
        const qint64 cancelledAt = sharer.waitForEvent("share-cancelled")["ms"].get<qint64>();
        QVERIFY(!sharer
                     .waitFor([&](const Json& e) {
                         return e["event"] == "stats" && e["ms"].get<qint64>() > cancelledAt &&
                                e["levels"].value(watcherId, 0.0) > 0.01;
                     })
                     .is_null());
        QVERIFY(!watcher
                     .waitFor([&](const Json& e) {
                         return e["event"] == "stats" && e["levels"].value(sharerId, 0.0) > 0.01;
                     })
                     .is_null());
        QVERIFY(watcher.events("share-event").empty());
        QVERIFY(sharer.leave());
        QVERIFY(watcher.leave());
    }
};

QTEST_GUILESS_MAIN(WaylandTest)
#include "wayland_test.moc"
