// Interoperability with independent WebRTC implementations: Chromium and Firefox run a page
// of plain JavaScript that speaks the signaling protocol through the browser's own stack, in
// a room with the application and a bot. Offers, answers and candidates cross both ways,
// whichever joins first, and the chat crosses over the data channel. The page also takes the
// ICE servers of its login, and reaches the application through a relay. A page that sends
// its camera beside its voice in one stream, then stops and adds that camera seventy times;
// and one that restarts ICE, then renegotiates to send its screen.
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QUrlQuery>
#include <cmath>
#include <memory>

#include "app_window.h"
#include "audio_analysis.h"
#include "bot_process.h"
#include "browser_process.h"
#include "json_compare.h"
#include "server_process.h"
#include "sound_server.h"
#include "turn_process.h"

using namespace talvoro;
using namespace talvoro::testing;

Q_DECLARE_METATYPE(talvoro::testing::BrowserKind)

namespace {

constexpr double kAppTone = 400;
constexpr double kBotTone = 500;
constexpr double kBrowserTone = 700;

// The page's name in the room, which is the browser's.
QString nameOf(BrowserKind kind) {
    return kind == BrowserKind::Chromium ? "chromium" : "firefox";
}

// Each row of a function once with each browser.
void addBrowserRows() {
    QTest::addColumn<BrowserKind>("kind");
    QTest::newRow("chromium") << BrowserKind::Chromium;
    QTest::newRow("firefox") << BrowserKind::Firefox;
}

// The page's settings: the server, its name, its tone, and the options given.
QUrlQuery pageSettings(const QString& server, BrowserKind kind, const QStringList& options = {}) {
    QUrlQuery settings;
    settings.addQueryItem("server", server);
    settings.addQueryItem("name", nameOf(kind));
    settings.addQueryItem("tone", QString::number(kBrowserTone));
    for (const QString& option : options) {
        settings.addQueryItem(option, "1");
    }
    return settings;
}

// The file in which a bot started with --record `recordings` keeps what `peer` sends.
QString recordingOf(const QTemporaryDir& recordings, const std::string& peer) {
    return QDir(recordings.path()).filePath("peer-" + QString::fromStdString(peer) + ".wav");
}

// The bot's recording of `peer`, grown past `afterSeconds` (if given) by three seconds,
// ends with `hz` heard, within the recording wait.
bool botRecords(const QTemporaryDir& recordings, const std::string& peer, double hz,
                double afterSeconds = 0) {
    return waitUntilRecorded([&] {
        const Recording heard = readWav(recordingOf(recordings, peer));
        return heard.seconds() >= afterSeconds + 3 && heard.share(hz, -2, -0.2) > 0.3;
    });
}

// `from` says `text`, and `to` gets it over the chat's data channel.
bool chatArrives(const std::function<void(const QString&)>& say, EventLog& to,
                 const std::string& from, const std::string& text) {
    const size_t start = to.size();
    say(QString::fromStdString("say " + text));
    return !to.waitFor(
                  [&](const Json& e) {
                      return e["event"] == "chat" && e["text"] == text && e["from"] == from;
                  },
                  15000, start)
                .is_null();
}

// The page's "error" events, one per line, for a failure message.
QByteArray errorsOf(const BrowserProcess& browser) {
    QByteArray text;
    for (const Json& error : browser.events("error")) {
        text += QByteArray::fromStdString(error.dump()) + '\n';
    }
    return text;
}

// The frames of `peer`'s video that `bot` decoded stay the same for three reports in a row
// (none arriving counts as 0).
bool cameraStaysUndecoded(BotProcess& bot, const std::string& peer) {
    const size_t from = bot.size();
    return QTest::qWaitFor(
        [&] {
            std::vector<double> decoded;
            double latest = 0;
            for (size_t i = from; i < bot.all().size(); ++i) {
                const Json& e = bot.all()[i];
                if (e["event"] == "screen-traffic" && e["received"].contains(peer)) {
                    latest = e["received"][peer].value("framesDecoded", 0.0);
                } else if (e["event"] == "traffic") {
                    decoded.push_back(std::exchange(latest, 0));
                }
            }
            const size_t n = decoded.size();
            return n >= 3 && decoded[n - 1] == decoded[n - 2] && decoded[n - 2] == decoded[n - 3];
        },
        30000);
}

}  // namespace

class BrowserInteropTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        if (!browserAvailable(BrowserKind::Chromium) || !browserAvailable(BrowserKind::Firefox) ||
            !desktopAvailable() || !soundServerRunning()) {
            QFAIL(
                "needs Chromium, Firefox ESR, an X display and PulseAudio: run through "
                "scripts/test");
        }
        qInfo("%s", qPrintable(browserVersion(BrowserKind::Chromium)));
        qInfo("%s", qPrintable(browserVersion(BrowserKind::Firefox)));
    }

    // A bot and the page hear each other and chat both ways, whichever joins first (and so
    // makes the offer or answers it).
    void aBotAndABrowserHearAndChatInEitherJoinOrder_data() {
        QTest::addColumn<BrowserKind>("kind");
        QTest::addColumn<bool>("browserJoinsFirst");
        for (BrowserKind kind : {BrowserKind::Chromium, BrowserKind::Firefox}) {
            QTest::addRow("%s joins first", qPrintable(nameOf(kind))) << kind << true;
            QTest::addRow("%s joins last", qPrintable(nameOf(kind))) << kind << false;
        }
    }
    void aBotAndABrowserHearAndChatInEitherJoinOrder() {
        QFETCH(BrowserKind, kind);
        QFETCH(bool, browserJoinsFirst);
        BrowserPage page;
        ServerProcess server({"--allow-origin", page.origin()});
        QTemporaryDir recordings;
        std::unique_ptr<BrowserProcess> browser;
        const auto startBrowser = [&] {
            browser =
                std::make_unique<BrowserProcess>(page, pageSettings(server.address(), kind), kind);
            return !browser->waitForEvent("login-success", 20000).is_null();
        };
        if (browserJoinsFirst) {
            QVERIFY2(startBrowser(), "the page logs in");
        }
        BotProcess bot(server.address(), "bot",
                       {"--tone", QString::number(kBotTone), "--record", recordings.path()},
                       headlessEnvironment());
        QVERIFY(!bot.waitForEvent("login-success").is_null());
        if (!browserJoinsFirst) {
            QVERIFY2(startBrowser(), "the page logs in");
        }
        const std::string browserId = browser->id();
        QVERIFY2(browser->hears(bot.id(), kBotTone, 20000), "the page hears the bot");
        QVERIFY2(botRecords(recordings, browserId, kBrowserTone), "the bot hears the page");
        QVERIFY(!browser
                     ->waitFor(
                         [&](const Json& e) {
                             return e["event"] == "chat-open" && e["peer"] == bot.id();
                         },
                         15000)
                     .is_null());
        QVERIFY2(chatArrives([&](const QString& line) { bot.command(line); }, *browser, bot.id(),
                             "hello from the bot"),
                 "the page reads the bot's message");
        QVERIFY2(chatArrives([&](const QString& line) { browser->command(line); }, bot, browserId,
                             "hello from the page"),
                 "the bot reads the page's message");
        QVERIFY2(browser->events("error").empty(), errorsOf(*browser).constData());
        QVERIFY(bot.leave());
    }

    void aBrowserTalksWatchesAndIsWatched_data() { addBrowserRows(); }
    void aBrowserTalksWatchesAndIsWatched() {
        QFETCH(BrowserKind, kind);
        BrowserPage page;
        ServerProcess server({"--allow-origin", page.origin()});  // the page's, and only that
        VirtualMicrophone microphone(kAppTone);
        SpeakerRecorder speaker;
        QTemporaryDir recordings;
        // The bot shares its test pattern and watches the browser's canvas.
        BotProcess bot(server.address(), "bot",
                       {"--tone", "500", "--share", "640x360@10", "--watch", nameOf(kind),
                        "--record", recordings.path()},
                       headlessEnvironment());
        QVERIFY(!bot.waitForEvent("login-success").is_null());
        AppWindow app;
        QVERIFY(app.join(server.address(), "alice"));
        QVERIFY(bot.waitForRemoteStreams(1));

        // The browser joins last, so it sends the offers; it shares a canvas and watches the bot.
        QUrlQuery settings = pageSettings(server.address(), kind, {"share"});
        settings.addQueryItem("watch", "bot");
        BrowserProcess browser(page, settings, kind);
        QVERIFY2(!browser.waitForEvent("login-success", 20000).is_null(), "the page logs in");
        const std::string browserId = browser.id();
        QVERIFY(bot.waitForRemoteStreams(2, 15000));

        // Audio both ways between the browser and each native participant.
        QVERIFY2(browser.hears(bot.id(), kBotTone), "the browser hears the bot");
        QVERIFY2(browser.hears(app.id().toStdString(), kAppTone),
                 "the browser hears the application");
        const QString atBotRecording = recordingOf(recordings, browserId);
        double atBot = 0, atApp = 0;
        (void)waitUntilRecorded([&] {
            atBot = readWav(atBotRecording).share(kBrowserTone, -2, -0.2);
            atApp = speaker.recording().share(kBrowserTone, -2, -0.2);
            return atBot > 0.3 && atApp > 0.1;
        });
        QVERIFY2(atBot > 0.3, qPrintable(QString("the bot hears the browser: %1").arg(atBot)));
        QVERIFY2(atApp > 0.1,
                 qPrintable(QString("the application hears the browser: %1").arg(atApp)));

        // Screens both ways: the browser renders the bot's frames, the bot the browser's.
        QVERIFY2(!browser
                      .waitFor(
                          [&](const Json& e) {
                              return e["event"] == "video" && e["peer"] == bot.id() &&
                                     e["frames"] > 3 && e["width"] == 640;
                          },
                          15000)
                      .is_null(),
                 "the browser shows the bot's screen");
        QVERIFY2(!bot.waitFor(
                         [&](const Json& e) {
                             return e["event"] == "video" && e["peer"] == browserId &&
                                    e["frames"] > 3 && e["width"] > 0;
                         },
                         15000)
                      .is_null(),
                 "the bot shows the browser's screen");
        QVERIFY2(browser.events("error").empty(), errorsOf(browser).constData());
        QVERIFY(bot.leave());
    }

    // A browser that sends its microphone and camera in one stream, the usual
    // getUserMedia({audio, video}): the bot takes the voice (a voice stream, its first audio,
    // its recording) and decodes nothing of the camera. Then the page stops and adds the
    // camera seventy times, each time a new track whose media section the browser recycles:
    // every offer is answered, none grows, and the voice flows on.
    // Chromium recycles the stopped camera's section at once. Firefox, when an offer of the
    // bot's crosses one of its own that adds the camera, takes its offer back and makes it
    // again with one section more, whose place it then reuses: one more, never growing.
    void aVoiceWithACameraAndSeventyCameraCycles_data() {
        QTest::addColumn<BrowserKind>("kind");
        QTest::addColumn<int>("mostSections");
        QTest::newRow("chromium") << BrowserKind::Chromium << 3;
        QTest::newRow("firefox") << BrowserKind::Firefox << 4;
    }
    void aVoiceWithACameraAndSeventyCameraCycles() {
        QFETCH(BrowserKind, kind);
        QFETCH(int, mostSections);
        BrowserPage page;
        ServerProcess server({"--allow-origin", page.origin()});
        QTemporaryDir recordings;
        BotProcess bot(server.address(), "bot",
                       {"--tone", QString::number(kBotTone), "--record", recordings.path()},
                       headlessEnvironment());
        QVERIFY(!bot.waitForEvent("login-success").is_null());
        BrowserProcess browser(page, pageSettings(server.address(), kind, {"camera"}), kind);
        QVERIFY2(!browser.waitForEvent("login-success", 20000).is_null(), "the page logs in");
        const std::string browserId = browser.id();

        const Json stream = bot.waitFor(
            [&](const Json& e) { return e["event"] == "remote-stream" && e["peer"] == browserId; },
            15000);
        QVERIFY2(!stream.is_null(), "the bot takes the page's stream");
        COMPARE_JSON(stream["audioTracks"], 1);
        COMPARE_JSON(stream["videoTracks"], 0);
        QVERIFY2(!bot.waitFor(
                         [&](const Json& e) {
                             return e["event"] == "first-audio" && e["peer"] == browserId;
                         },
                         15000)
                      .is_null(),
                 "the bot hears the page's first sound");
        const QString recording = recordingOf(recordings, browserId);
        QVERIFY2(waitUntilRecorded(
                     [&] { return readWav(recording).share(kBrowserTone, -2, -0.2) > 0.3; }),
                 "the bot records the page's voice");
        QVERIFY2(cameraStaysUndecoded(bot, browserId), "the bot decodes nothing of the camera");

        for (int cycle = 1; cycle <= 70; ++cycle) {
            for (const char* command : {"camera-off", "camera-on"}) {
                const size_t from = browser.size();
                browser.command(QString("%1 %2").arg(command, QString::fromStdString(bot.id())));
                QVERIFY2(!browser
                              .waitFor(
                                  [&](const Json& e) {
                                      return e["event"] == "answered" && e["peer"] == bot.id();
                                  },
                                  15000, from)
                              .is_null(),
                         qPrintable(QString("cycle %1: %2 is answered").arg(cycle).arg(command)));
            }
        }
        QVERIFY2(browser.events("offer-refused").empty(), "no offer is refused");
        for (const Json& offer : browser.events("offer")) {
            // The voice, the chat's one application section and the camera's, stopped or in
            // use, and no more than the browser keeps aside.
            QVERIFY2(offer["sections"].get<int>() <= mostSections, offer.dump().c_str());
        }
        QVERIFY2(cameraStaysUndecoded(bot, browserId), "the bot decodes nothing of the camera");
        const double before = readWav(recording).seconds();
        QVERIFY2(waitUntilRecorded([&] {
                     const Recording heard = readWav(recording);
                     return heard.seconds() >= before + 3 &&
                            heard.share(kBrowserTone, -2, -0.2) > 0.3;
                 }),
                 "the bot still hears the page");
        QVERIFY2(browser.hears(bot.id(), kBotTone), "the page still hears the bot");
        QVERIFY2(browser.events("error").empty(), errorsOf(browser).constData());
    }

    // The page restarts ICE on a working path (new credentials in its offer), then starts
    // sending its screen when the bot asks: the renegotiation after the restart is
    // answered, the bot shows the screen, and the voice flows both ways throughout.
    void aRenegotiationAfterAnIceRestart_data() { addBrowserRows(); }
    void aRenegotiationAfterAnIceRestart() {
        QFETCH(BrowserKind, kind);
        BrowserPage page;
        ServerProcess server({"--allow-origin", page.origin()});
        QTemporaryDir recordings;
        BotProcess bot(server.address(), "bot",
                       {"--tone", QString::number(kBotTone), "--record", recordings.path()},
                       headlessEnvironment());
        QVERIFY(!bot.waitForEvent("login-success").is_null());
        BrowserProcess browser(page, pageSettings(server.address(), kind, {"share"}), kind);
        QVERIFY2(!browser.waitForEvent("login-success", 20000).is_null(), "the page logs in");
        const std::string browserId = browser.id();
        QVERIFY2(browser.hears(bot.id(), kBotTone, 20000), "the page hears the bot");
        const Json firstOffer = browser.waitForEvent("offer");
        QVERIFY(!firstOffer.is_null());

        size_t from = browser.size();
        browser.command("restart-ice " + QString::fromStdString(bot.id()));
        const Json restartOffer = browser.waitFor(
            [&](const Json& e) { return e["event"] == "offer" && e["peer"] == bot.id(); }, 15000,
            from);
        QVERIFY2(!restartOffer.is_null(), "the page offers the restart");
        QVERIFY2(restartOffer["ufrag"] != firstOffer["ufrag"],
                 qPrintable(QString::fromStdString(restartOffer.dump())));
        QVERIFY2(!browser
                      .waitFor(
                          [&](const Json& e) {
                              return e["event"] == "answered" && e["peer"] == bot.id();
                          },
                          15000, from)
                      .is_null(),
                 "the bot answers the restart");
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         std::string state;
                         for (const Json& e : browser.events("ice")) {
                             if (e["peer"] == bot.id()) {
                                 state = e["state"].get<std::string>();
                             }
                         }
                         return state == "connected" || state == "completed";
                     },
                     15000),
                 "the restarted path connects");

        const double recordedBefore = readWav(recordingOf(recordings, browserId)).seconds();
        from = browser.size();
        const size_t botFrom = bot.size();
        bot.command("watch " + QString::fromStdString(browserId));
        const Json screenOffer = browser.waitFor(
            [&](const Json& e) { return e["event"] == "offer" && e["peer"] == bot.id(); }, 15000,
            from);
        QVERIFY2(!screenOffer.is_null(), "the page offers its screen");
        QVERIFY2(screenOffer["ufrag"] == restartOffer["ufrag"],
                 "the renegotiation keeps the restarted credentials");
        QVERIFY2(!bot.waitFor(
                         [&](const Json& e) {
                             return e["event"] == "video" && e["peer"] == browserId &&
                                    e["frames"] > 3 && e["width"] > 0;
                         },
                         20000, botFrom)
                      .is_null(),
                 "the bot shows the page's screen");
        const size_t heardFrom = browser.size();
        QVERIFY2(!browser
                      .waitFor(
                          [&](const Json& e) {
                              return e["event"] == "hearing" && e["peer"] == bot.id() &&
                                     std::abs(e["hz"].get<double>() - kBotTone) < 20 &&
                                     e["db"].get<double>() > -90;
                          },
                          10000, heardFrom)
                      .is_null(),
                 "the page still hears the bot");
        QVERIFY2(botRecords(recordings, browserId, kBrowserTone, recordedBefore),
                 "the bot still hears the page");
        QVERIFY2(browser.events("offer-refused").empty(), "no offer is refused");
        QVERIFY2(browser.events("error").empty(), errorsOf(browser).constData());
        QVERIFY(bot.leave());
    }

    // A peer whose descriptions name neither RED nor in-band FEC, as an older client's or
    // a stripped one: the call carries plain Opus both ways, whichever side offers.
    void aPeerOfPlainOpusIsHeardAndHears() {
        const struct {
            const char* name;
            bool browserOffers;  // it joins last
        } cases[] = {{"the browser offers", true}, {"the browser answers", false}};
        for (const auto& c : cases) {
            BrowserPage page;
            ServerProcess server({"--allow-origin", page.origin()});
            QTemporaryDir recordings;
            QUrlQuery settings;
            settings.addQueryItem("server", server.address());
            settings.addQueryItem("name", "chromium");
            settings.addQueryItem("tone", QString::number(kBrowserTone));
            settings.addQueryItem("plain-opus", "1");
            std::unique_ptr<BrowserProcess> browser;
            if (!c.browserOffers) {
                browser = std::make_unique<BrowserProcess>(page, settings);
                QVERIFY2(!browser->waitForEvent("login-success", 20000).is_null(), c.name);
            }
            BotProcess bot(server.address(), "bot",
                           {"--tone", "500", "--record", recordings.path()}, headlessEnvironment());
            QVERIFY2(!bot.waitForEvent("login-success").is_null(), c.name);
            if (c.browserOffers) {
                browser = std::make_unique<BrowserProcess>(page, settings);
                QVERIFY2(!browser->waitForEvent("login-success", 20000).is_null(), c.name);
            }
            const Json sent = browser->waitForEvent("recovery", 20000);
            QVERIFY2(
                !sent.is_null() && sent["red"] == false && sent["fec"] == false,
                qPrintable(QString("%1: %2").arg(c.name, QString::fromStdString(sent.dump()))));
            QVERIFY2(browser->hears(bot.id(), kBotTone, 20000), c.name);
            const QString atBot = recordingOf(recordings, browser->id());
            double heard = 0;
            (void)waitUntilRecorded(
                [&] { return (heard = readWav(atBot).share(kBrowserTone, -2, -0.2)) > 0.3; });
            QVERIFY2(heard > 0.3,
                     qPrintable(QString("%1: the bot hears %2").arg(c.name).arg(heard)));
            QVERIFY2(browser->events("error").empty(), errorsOf(*browser).constData());
            QVERIFY2(!bot.log().contains("error", Qt::CaseInsensitive), qPrintable(bot.log()));
            QVERIFY(bot.leave());
        }
    }

    // The page connects only through the relay the server names, with the credentials of
    // its login; the application takes the same list from its own.
    void aBrowserAndTheApplicationThroughARelay() {
        TurnProcess turn("north-wind-7");
        QVERIFY2(turn.listening(), qPrintable(turn.log()));
        QTemporaryDir dir;
        BrowserPage page;
        ServerProcess server({"--allow-origin", page.origin(), "--ice-server",
                              QString("turn:127.0.0.1:%1").arg(turn.port()), "--turn-secret-file",
                              writeSecretFile(dir, "north-wind-7")});
        VirtualMicrophone microphone(kAppTone);
        SpeakerRecorder speaker;
        AppWindow app;
        QVERIFY(app.join(server.address(), "alice"));

        QUrlQuery settings;
        settings.addQueryItem("server", server.address());
        settings.addQueryItem("name", "chromium");
        settings.addQueryItem("tone", QString::number(kBrowserTone));
        settings.addQueryItem("relay", "1");
        BrowserProcess browser(page, settings);
        QVERIFY2(!browser.waitForEvent("login-success", 20000).is_null(), "the page logs in");
        const std::string appId = app.id().toStdString();
        QVERIFY2(!browser
                      .waitFor(
                          [&](const Json& e) {
                              return e["event"] == "path" && e["peer"] == appId &&
                                     e["type"] == "relay";
                          },
                          20000)
                      .is_null(),
                 "the browser reaches the application through the relay");
        QVERIFY2(browser.hears(appId, kAppTone), "the browser hears the application");
        double atApp = 0;
        (void)waitUntilRecorded(
            [&] { return (atApp = speaker.recording().share(kBrowserTone, -2, -0.2)) > 0.1; });
        QVERIFY2(atApp > 0.1,
                 qPrintable(QString("the application hears the browser: %1").arg(atApp)));
        const QRegularExpression allocated(
            QString("user <\\d+:%1>: incoming packet ALLOCATE processed, success")
                .arg(QString::fromStdString(browser.id())));
        QVERIFY2(allocated.match(turn.log()).hasMatch(), "coturn takes the page's credentials");
        QVERIFY2(browser.events("error").empty(), errorsOf(browser).constData());
    }
};

QTEST_GUILESS_MAIN(BrowserInteropTest)
#include "browser_interop_test.moc"
