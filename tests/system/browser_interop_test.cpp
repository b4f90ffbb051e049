// Interoperability with an independent WebRTC implementation: Chromium runs a page of
// plain JavaScript that speaks the signaling protocol through the browser's own stack, in
// a room with the application and a bot. Offers, answers and candidates cross both ways.
// The page also takes the ICE servers of its login, and reaches the application through a
// relay. And a page that sends its camera beside its voice in one stream, then stops and
// adds that camera seventy times.
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QUrlQuery>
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

namespace {

constexpr double kAppTone = 400;
constexpr double kBotTone = 500;
constexpr double kBrowserTone = 700;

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
        if (!browserAvailable() || !desktopAvailable() || !soundServerRunning()) {
            QFAIL("needs Chromium, an X display and PulseAudio: run through scripts/test");
        }
        qInfo("%s", qPrintable(browserVersion()));
    }

    void aBrowserTalksWatchesAndIsWatched() {
        BrowserPage page;
        ServerProcess server({"--allow-origin", page.origin()});  // the page's, and only that
        VirtualMicrophone microphone(kAppTone);
        SpeakerRecorder speaker;
        QTemporaryDir recordings;
        // The bot shares its test pattern and watches the browser's canvas.
        BotProcess bot(server.address(), "bot",
                       {"--tone", "500", "--share", "640x360@10", "--watch", "chromium", "--record",
                        recordings.path()},
                       headlessEnvironment());
        QVERIFY(!bot.waitForEvent("login-success").is_null());
        AppWindow app;
        QVERIFY(app.join(server.address(), "alice"));
        QVERIFY(bot.waitForRemoteStreams(1));

        // The browser joins last, so it sends the offers; it shares a canvas and watches the bot.
        QUrlQuery settings;
        settings.addQueryItem("server", server.address());
        settings.addQueryItem("name", "chromium");
        settings.addQueryItem("tone", QString::number(kBrowserTone));
        settings.addQueryItem("share", "1");
        settings.addQueryItem("watch", "bot");
        BrowserProcess browser(page, settings);
        QVERIFY2(!browser.waitForEvent("login-success", 20000).is_null(), "the page logs in");
        const std::string browserId = browser.id();
        QVERIFY(bot.waitForRemoteStreams(2, 15000));

        // Audio both ways between the browser and each native participant.
        QVERIFY2(browser.hears(bot.id(), kBotTone), "the browser hears the bot");
        QVERIFY2(browser.hears(app.id().toStdString(), kAppTone),
                 "the browser hears the application");
        const QString atBotRecording =
            QDir(recordings.path()).filePath("peer-" + QString::fromStdString(browserId) + ".wav");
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
    void aVoiceWithACameraAndSeventyCameraCycles() {
        BrowserPage page;
        ServerProcess server({"--allow-origin", page.origin()});
        QTemporaryDir recordings;
        BotProcess bot(server.address(), "bot",
                       {"--tone", QString::number(kBotTone), "--record", recordings.path()},
                       headlessEnvironment());
        QVERIFY(!bot.waitForEvent("login-success").is_null());
        QUrlQuery settings;
        settings.addQueryItem("server", server.address());
        settings.addQueryItem("name", "chromium");
        settings.addQueryItem("tone", QString::number(kBrowserTone));
        settings.addQueryItem("camera", "1");
        BrowserProcess browser(page, settings);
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
        const QString recording =
            QDir(recordings.path()).filePath("peer-" + QString::fromStdString(browserId) + ".wav");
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
            // use: never a fourth.
            QCOMPARE(offer["sections"].get<int>(), 3);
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
            const QString atBot =
                QDir(recordings.path())
                    .filePath("peer-" + QString::fromStdString(browser->id()) + ".wav");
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
