// Others' microphone and deafen in real calls: the application, a bot (the two native
// clients) and the browser page, which speaks only the documented protocol. What the
// application's tiles say is read as a screen reader reads it.
#include <QTemporaryDir>
#include <QTest>
#include <QUrlQuery>
#include <optional>

#include "accessibility.h"
#include "app_window.h"
#include "audio_analysis.h"
#include "bot_process.h"
#include "browser_process.h"
#include "server_process.h"
#include "sound_server.h"

using namespace talvoro;
using namespace talvoro::testing;

namespace {

constexpr double kAppTone = 400;
constexpr double kBobTone = 500;
constexpr double kCarolTone = 600;
constexpr double kBrowserTone = 700;

QString describe(double value) {
    return QString::number(value, 'f', 3);
}

// Whether a bot's latest report of `peer`'s microphone, after `from` reports, says `muted`.
bool botSees(BotProcess& bot, const std::string& peer, bool muted, bool deafened = false,
             int timeoutMs = 5000) {
    return QTest::qWaitFor(
        [&] {
            std::optional<Json> latest;
            for (const Json& e : bot.events("mic-status")) {
                if (e["peer"] == peer) {
                    latest = e;
                }
            }
            return latest && (*latest)["muted"] == muted && (*latest)["deafened"] == deafened;
        },
        timeoutMs);
}

}  // namespace

class MicStateTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        if (!browserAvailable() || !desktopAvailable() || !soundServerRunning()) {
            QFAIL("needs Chromium, an X display and PulseAudio: run through scripts/test");
        }
    }

    void othersSeeTheMicrophone() {
        AccessibilityBus a11y;  // before the application, which publishes its tree there
        QVERIFY(a11y.running());
        BrowserPage page;
        ServerProcess server({"--allow-origin", page.origin(), "--grace", "20"});
        VirtualMicrophone microphone(kAppTone);
        BotProcess bob(server.address(), "bob", {"--tone", "500"}, headlessEnvironment());
        QVERIFY(!bob.waitForEvent("login-success").is_null());
        AppWindow app;
        QVERIFY(app.join(server.address(), "alice"));
        const std::string appId = app.id().toStdString();
        QUrlQuery settings;
        settings.addQueryItem("server", server.address());
        settings.addQueryItem("name", "chromium");
        settings.addQueryItem("tone", QString::number(kBrowserTone));
        BrowserProcess browser(page, settings);
        QVERIFY2(!browser.waitForEvent("login-success", 20000).is_null(), "the page logs in");
        QVERIFY(bob.waitForRemoteStreams(2, 15000));
        QVERIFY2(browser.hears(appId, kAppTone), "the page hears the application");

        const qint64 pid = app.process.processId();
        // The tile of `name` as a screen reader hears it.
        const auto tileSays = [&](const QString& name,
                                  const std::function<bool(const QString&)>& says,
                                  int timeoutMs = 5000) {
            QString last;
            const bool held = QTest::qWaitFor(
                [&] {
                    for (const AccessibleNode& node : a11y.shown(pid)) {
                        if (node.role == "panel" && node.name == name) {
                            last = node.description;
                            return says(node.description);
                        }
                    }
                    return false;
                },
                timeoutMs);
            if (!held) {
                qWarning("the tile of %s says \"%s\"", qPrintable(name), qPrintable(last));
            }
            return held;
        };
        const auto mutedTile = [](const QString& d) { return d.contains("microphone muted"); };
        const auto openTile = [](const QString& d) { return !d.contains("muted"); };

        // The bot mutes: its tile says so at once; the application mutes: the bot learns it.
        // The page, which never says, shows nothing.
        bob.command("mic off");
        QVERIFY(tileSays("bob", mutedTile, 2000));
        app.screenshot("bob-muted");
        app.key("ctrl+m");
        QVERIFY(botSees(bob, appId, true));
        QVERIFY(tileSays("chromium", openTile));
        // The tone goes on in the muted microphone: the application says nobody hears it.
        const auto noticeShown = [&] {
            for (const AccessibleNode& node : a11y.shown(pid)) {
                if (node.name.startsWith("You are muted")) {
                    return true;
                }
            }
            return false;
        };
        QVERIFY2(QTest::qWaitFor(noticeShown, 10000), "the notice of speech while muted");
        app.screenshot("talking-while-muted");
        bob.command("mic on");
        QVERIFY(tileSays("bob", openTile, 2000));
        app.key("ctrl+m");
        QVERIFY(botSees(bob, appId, false));
        QVERIFY2(QTest::qWaitFor([&] { return !noticeShown(); }, 5000), "gone once unmuted");
        QVERIFY2(browser.hears(appId, kAppTone), "the page hears the application again");
        QVERIFY2(browser.hears(bob.id(), kBobTone), "and the bot");
        QVERIFY2(browser.events("error").empty(), "the page reported no error");

        // A restarted server knows nothing: each client says it again after its login. The
        // bot unmutes while the server is down; its tile follows once both are back.
        bob.command("mic off");
        QVERIFY(tileSays("bob", mutedTile));
        server.kill();
        bob.command("mic on");
        server.restart();
        QVERIFY(QTest::qWaitFor([&] { return app.logins() == 2; }, 15000));
        QVERIFY(tileSays("bob", openTile, 10000));
        bob.command("mic off");
        QVERIFY(tileSays("bob", mutedTile));

        // A newcomer learns both from "existing-users".
        app.key("ctrl+m");
        QVERIFY(botSees(bob, appId, true));
        BotProcess carol(server.address(), "carol", {"--tone", "600"}, headlessEnvironment());
        QVERIFY(!carol.waitForEvent("login-success").is_null());
        QVERIFY(botSees(carol, appId, true));
        QVERIFY(botSees(carol, bob.id(), true));
        QVERIFY(bob.leave() && carol.leave());
    }

    // Deafened, the application plays no voice and sends none; undoing it gives back the
    // microphone and the local mute of one of the bots as they were.
    void deafenSilencesBothWaysAndUndoRestores() {
        ServerProcess server;
        VirtualMicrophone microphone(kAppTone);
        SpeakerRecorder speaker;
        QTemporaryDir recordings;
        BotProcess bob(server.address(), "bob",
                       {"--tone", "500", "--record", recordings.filePath("bob")},
                       headlessEnvironment());
        QVERIFY(!bob.waitForEvent("login-success").is_null());
        BotProcess carol(server.address(), "carol",
                         {"--tone", "600", "--record", recordings.filePath("carol")},
                         headlessEnvironment());
        QVERIFY(carol.waitForRemoteStreams(1));
        AppWindow app;
        QVERIFY(app.join(server.address(), "alice"));
        QVERIFY(bob.waitForRemoteStreams(2) && carol.waitForRemoteStreams(2));
        const QString appId = app.id();
        const auto heardBy = [&](const char* bot) {
            return readWav(QDir(recordings.filePath(bot)).filePath("peer-" + appId + ".wav"));
        };
        double levels[4] = {};
        const auto hearing = [&](bool bobOnSpeaker, bool carolOnSpeaker, bool appAtBots) {
            return waitUntilRecorded([&] {
                const Recording& heard = speaker.recording();
                levels[0] = heard.share(kBobTone, -1.5, -0.2);
                levels[1] = heard.share(kCarolTone, -1.5, -0.2);
                levels[2] = heardBy("bob").rms(-1.5, -0.3);
                levels[3] = heardBy("carol").rms(-1.5, -0.3);
                const double speakerLevel = heard.rms(-1.5, -0.2);
                const bool speakerRight =
                    bobOnSpeaker || carolOnSpeaker
                        ? (levels[0] > 0.1) == bobOnSpeaker && (levels[1] > 0.1) == carolOnSpeaker
                        : speakerLevel < 0.003;
                const bool botsRight = appAtBots ? levels[2] > 0.003 && levels[3] > 0.003
                                                 : levels[2] < 0.003 && levels[3] < 0.003;
                return speakerRight && botsRight;
            });
        };
        const auto report = [&] {
            return QString(
                       "bob and carol on the speaker %1, %2; the application at the bots %3, %4")
                .arg(describe(levels[0]), describe(levels[1]), describe(levels[2]),
                     describe(levels[3]))
                .toUtf8();
        };
        QVERIFY2(hearing(true, true, true), report().constData());

        // Bob muted locally first, so that undoing the deafen must keep him so.
        app.click(app.muteControl(1));
        QVERIFY2(hearing(false, true, true), report().constData());

        app.click(app.deafenButton());
        QVERIFY2(hearing(false, false, false), report().constData());
        QVERIFY(botSees(bob, appId.toStdString(), true, true));
        app.screenshot("deafened");

        app.key("ctrl+d");
        QVERIFY2(hearing(false, true, true), report().constData());
        QVERIFY(botSees(carol, appId.toStdString(), false, false));
        QVERIFY(bob.leave() && carol.leave());
    }
};

QTEST_GUILESS_MAIN(MicStateTest)
#include "mic_state_test.moc"
