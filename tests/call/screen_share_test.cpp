// Screen sharing between bots on the real engine: what the watcher receives, replacing on
// a repeated request, stopping, capture of the real X display, the chosen bitrate, and a
// screen across links that lose packets or narrow.
#include <algorithm>
#include <numeric>

#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>

#include "bot_process.h"
#include "linked_bot.h"
#include "server_process.h"

using namespace talvoro;
using namespace talvoro::testing;

namespace {

// A bot with no X display: it shares a generated pattern of exactly the requested size.
std::unique_ptr<BotProcess> headlessBot(ServerProcess& server, const QString& name,
                                        QStringList arguments) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove("DISPLAY");
    environment.remove("WAYLAND_DISPLAY");
    return std::make_unique<BotProcess>(server.address(), name, arguments, environment);
}

// Frames in one second's report that make a moving picture. The rate itself is the
// machine's: a machine of two cores encodes 1280x720 at half of 15 frames a second, and
// bench/ measures it.
constexpr int kMoving = 3;

// A second's report of a moving picture of this size, later than afterMs by the watcher's
// clock.
bool receivesVideo(BotProcess& watcher, const std::string& sharer, int width, int height,
                   qint64 afterMs = -1) {
    return !watcher
                .waitFor(
                    [&](const Json& e) {
                        return e["event"] == "video" && e["peer"] == sharer &&
                               e["width"] == width && e["height"] == height &&
                               e["frames"].get<int>() >= kMoving && e["ms"].get<qint64>() > afterMs;
                    },
                    30000)
                .is_null();
}

// The watcher's clock now, near enough: its statistics come every second.
qint64 lastEventMs(BotProcess& bot) {
    return bot.events("stats").back()["ms"].get<qint64>();
}

// The frames the sharer has sent to `peer` so far, as counted in each of its once-a-second
// reports later than afterMs by its clock; 0 for a second with no screen going to the peer.
std::vector<double> framesSentTo(BotProcess& sharer, const std::string& peer, qint64 afterMs) {
    const std::vector<Json> screens = sharer.events("screen-traffic");
    std::vector<double> counts;
    qint64 secondStart = afterMs;
    for (const Json& end : sharer.events("traffic")) {  // the last line of each second's report
        const qint64 secondEnd = end["ms"].get<qint64>();
        if (secondEnd <= afterMs) {
            continue;
        }
        double sent = 0;
        for (const Json& screen : screens) {
            const qint64 ms = screen["ms"].get<qint64>();
            if (ms > secondStart && ms <= secondEnd && screen["sent"].contains(peer)) {
                sent = screen["sent"][peer]["framesSent"].get<double>();
            }
        }
        counts.push_back(sent);
        secondStart = secondEnd;
    }
    return counts;
}

// The sharer's clock at its latest report of frames sent to `peer`; -1 when none comes.
qint64 lastSendingReportMs(BotProcess& sharer, const std::string& peer) {
    qint64 latest = -1;
    (void)QTest::qWaitFor(
        [&] {
            for (const Json& e : sharer.events("screen-traffic")) {
                if (e["sent"].contains(peer) && e["sent"][peer]["framesSent"].get<double>() > 0) {
                    latest = e["ms"].get<qint64>();
                }
            }
            return latest >= 0;
        },
        10000);
    return latest;
}

// The sharer itself stops sending its screen to `peer`: a whole second after afterMs passes
// without a frame going out. What the watcher shows is no proof, as it drops the screen as
// soon as it asks to stop or hears that the share ended.
bool stopsSendingTo(BotProcess& sharer, const std::string& peer, qint64 afterMs) {
    return QTest::qWaitFor(
        [&] {
            const std::vector<double> counts = framesSentTo(sharer, peer, afterMs);
            return counts.size() >= 2 && counts[counts.size() - 1] == counts[counts.size() - 2];
        },
        10000);
}

// The sharer's rate of screen bytes to `peer`, in kbit/s, over each span of at least
// `spanMs` between its reports, from the first report after `fromMs` on (its clock).
std::vector<double> sendingRatesTo(BotProcess& sharer, const std::string& peer, qint64 fromMs,
                                   qint64 spanMs) {
    std::vector<std::pair<qint64, double>> samples;  // ms, bytes sent so far
    for (const Json& e : sharer.events("screen-traffic")) {
        if (e["ms"].get<qint64>() > fromMs && e["sent"].contains(peer)) {
            samples.emplace_back(e["ms"].get<qint64>(), e["sent"][peer]["bytesSent"].get<double>());
        }
    }
    std::vector<double> rates;
    std::size_t start = 0;
    for (std::size_t end = 1; end < samples.size(); ++end) {
        const qint64 span = samples[end].first - samples[start].first;
        if (span >= spanMs) {
            rates.push_back((samples[end].second - samples[start].second) * 8 / double(span));
            start = end;
        }
    }
    return rates;
}

// The sharer's clock at its first report of bytes sent to `peer`; -1 when none comes.
qint64 firstSendingMs(BotProcess& sharer, const std::string& peer) {
    qint64 first = -1;
    (void)QTest::qWaitFor(
        [&] {
            for (const Json& e : sharer.events("screen-traffic")) {
                if (e["sent"].contains(peer) && e["sent"][peer]["bytesSent"].get<double>() > 0) {
                    first = e["ms"].get<qint64>();
                    return true;
                }
            }
            return false;
        },
        30000);
    return first;
}

QString listed(const std::vector<double>& rates) {
    QStringList texts;
    for (double rate : rates) {
        texts << QString::number(rate, 'f', 0);
    }
    return texts.join(", ") + " kbit/s";
}

// The events of one kind from index `from` of the bot's events on.
std::vector<Json> eventsFrom(const BotProcess& bot, const std::string& event, size_t from) {
    std::vector<Json> found;
    for (size_t i = from; i < bot.all().size(); ++i) {
        if (bot.all()[i]["event"] == event) {
            found.push_back(bot.all()[i]);
        }
    }
    return found;
}

// Frames a second that reach the watcher's screen, from its reports after the first of
// those from its event `from` on, over the time they cover.
double shownPerSecond(const BotProcess& watcher, size_t from) {
    const std::vector<Json> reports = eventsFrom(watcher, "video", from);
    double frames = 0;
    for (size_t i = 1; i < reports.size(); ++i) {
        frames += reports[i]["frames"].get<double>();
    }
    const double ms = reports.size() < 2 ? 0
                                         : reports.back()["ms"].get<double>() -
                                               reports.front()["ms"].get<double>();
    return ms > 0 ? frames * 1000 / ms : 0;
}

// Frames a second the sharer sent `peer`, from its running count in its reports from its
// event `from` on.
double sentPerSecond(const BotProcess& sharer, const std::string& peer, size_t from) {
    std::vector<Json> reports;
    for (const Json& e : eventsFrom(sharer, "screen-traffic", from)) {
        if (e["sent"].contains(peer)) {
            reports.push_back(e);
        }
    }
    if (reports.size() < 2) {
        return 0;
    }
    const auto sent = [&](const Json& e) { return e["sent"][peer]["framesSent"].get<double>(); };
    return (sent(reports.back()) - sent(reports.front())) * 1000 /
           (reports.back()["ms"].get<double>() - reports.front()["ms"].get<double>());
}

}  // namespace

class ScreenShareTest : public QObject {
    Q_OBJECT
private slots:
    void watcherReceivesTheSharedScreen() {
        ServerProcess server;
        auto sharer = headlessBot(server, "sharer", {"--share", "1280x720@15"});
        QVERIFY(sharer->waitForEvent("sharing")["what"] == "test-pattern");
        auto watcher = headlessBot(server, "watcher", {"--watch", "all"});
        const std::string sharerId = sharer->waitForEvent("login-success")["id"];
        QVERIFY(!watcher
                     ->waitFor([&](const Json& e) {
                         return e["event"] == "share-event" && e["type"] == "start";
                     })
                     .is_null());
        QVERIFY(receivesVideo(*watcher, sharerId, 1280, 720));

        // The call manager publishes real values.
        QVERIFY(!watcher
                     ->waitFor([&](const Json& e) {
                         return e["event"] == "stats" && e["pings"].contains(sharerId) &&
                                e["levels"].value(sharerId, 0.0) > 0.01;
                     })
                     .is_null());
        // Both ends count the screen's frames.
        const std::string watcherId = watcher->waitForEvent("login-success")["id"];
        QVERIFY(!watcher
                     ->waitFor([&](const Json& e) {
                         return e["event"] == "screen-traffic" &&
                                e["received"].contains(sharerId) &&
                                e["received"][sharerId]["framesDecoded"].get<double>() > 0;
                     })
                     .is_null());
        QVERIFY(!sharer
                     ->waitFor([&](const Json& e) {
                         return e["event"] == "screen-traffic" && e["sent"].contains(watcherId) &&
                                e["sent"][watcherId]["framesSent"].get<double>() > 0;
                     })
                     .is_null());

        // A second request sends on the same section, not a second copy; the screen keeps
        // coming, with no new stream for the watcher to show.
        watcher->command("watch " + QString::fromStdString(sharerId));
        QVERIFY(QTest::qWaitFor(
            [&] { return sharer->log().count("Sending the screen on its section again") == 1; }));
        const qint64 repeated = lastEventMs(*watcher);
        QVERIFY(!watcher
                     ->waitFor(
                         [&](const Json& e) {
                             return e["event"] == "video" && e["ms"] > repeated + 1000 &&
                                    e["frames"].get<int>() >= kMoving;
                         },
                         30000)
                     .is_null());
        QCOMPARE(watcher->events("remote-stream").size(), 2u);

        const qint64 sending = lastSendingReportMs(*sharer, watcherId);
        QVERIFY(sending >= 0);
        watcher->command("stop-watching " + QString::fromStdString(sharerId));
        QVERIFY(QTest::qWaitFor([&] {
            return sharer->log().contains(
                QString::fromStdString("Taking the screen off the connection to " + watcherId));
        }));
        QVERIFY(stopsSendingTo(*sharer, watcherId, sending));
        QVERIFY(sharer->leave());
        QVERIFY(watcher->leave());
    }

    // The sharer encodes once for all its watchers: one who comes later still gets a picture
    // it can decode from, and one who goes does not take the picture from the others.
    void watchersComeAndGoWhileOthersWatch() {
        ServerProcess server;
        auto sharer = headlessBot(server, "sharer", {"--share", "640x360@15"});
        const std::string sharerId = sharer->waitForEvent("login-success")["id"];
        auto first = headlessBot(server, "first", {"--watch", "all"});
        QVERIFY(receivesVideo(*first, sharerId, 640, 360));

        auto second = headlessBot(server, "second", {"--watch", "all"});
        QVERIFY(receivesVideo(*second, sharerId, 640, 360));
        QVERIFY(receivesVideo(*first, sharerId, 640, 360, lastEventMs(*first) + 1000));

        QVERIFY(first->leave());
        QVERIFY(receivesVideo(*second, sharerId, 640, 360, lastEventMs(*second) + 2000));
        QVERIFY(sharer->leave());
        QVERIFY(second->leave());
    }

    // The end of a share ends the screen, and a share after it is watched anew.
    void shareEndingRemovesTheScreen() {
        ServerProcess server;
        auto sharer = headlessBot(server, "sharer", {"--share", "640x360@10"});
        auto watcher = headlessBot(server, "watcher", {"--watch", "sharer"});
        const std::string sharerId = sharer->waitForEvent("login-success")["id"];
        const std::string watcherId = watcher->waitForEvent("login-success")["id"];
        QVERIFY(receivesVideo(*watcher, sharerId, 640, 360));
        const qint64 sending = lastSendingReportMs(*sharer, watcherId);
        QVERIFY(sending >= 0);
        sharer->command("stop-share");
        QVERIFY(!watcher
                     ->waitFor([&](const Json& e) {
                         return e["event"] == "share-status" && e["isSharing"] == false;
                     })
                     .is_null());
        QVERIFY(!watcher
                     ->waitFor([&](const Json& e) {
                         return e["event"] == "share-event" && e["type"] == "stop";
                     })
                     .is_null());
        QVERIFY(stopsSendingTo(*sharer, watcherId, sending));

        // A new share, watched again, comes on the same connection.
        sharer->command("share 320x180@10");
        QVERIFY(receivesVideo(*watcher, sharerId, 320, 180));
        QVERIFY(sharer->leave());
        QVERIFY(watcher->leave());
    }

    // The test environment's display is 1280x800. A smaller size keeps its shape; a larger
    // one sends the display as it is, never scaled up.
    void theXDisplayIsCapturedAndFitted_data() {
        QTest::addColumn<QString>("share");
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::newRow("720p, fitted") << "1280x720@10" << 1152 << 720;
        QTest::newRow("1080p, as it is") << "1920x1080@10" << 1280 << 800;
        QTest::newRow("2160p, as it is") << "3840x2160@10" << 1280 << 800;
    }
    void theXDisplayIsCapturedAndFitted() {
        QFETCH(QString, share);
        QFETCH(int, width);
        QFETCH(int, height);
        if (qEnvironmentVariableIsEmpty("DISPLAY")) {
            QFAIL("no X display: run through scripts/test");
        }
        ServerProcess server;
        BotProcess sharer(server.address(), "desktop", {"--share", share});
        QVERIFY(sharer.waitForEvent("sharing")["what"] == "display");
        auto watcher = headlessBot(server, "watcher", {"--watch", "all"});
        const std::string sharerId = sharer.waitForEvent("login-success")["id"];
        const Json video = watcher->waitFor(
            [&](const Json& e) { return e["event"] == "video" && e["frames"] >= 1; }, 30000);
        QVERIFY(!video.is_null());
        QCOMPARE(video["width"].get<int>(), width);
        QCOMPARE(video["height"].get<int>(), height);
        QVERIFY(sharer.leave());
        QVERIFY(watcher->leave());
    }

    // The bitrate chosen holds what the screen sends to a watcher near it, once the link's
    // estimate has grown past it; without one the same picture takes well over it. One
    // sharer at a time, so that two encoders on a small machine do not starve each other
    // into pictures cheaper than the limit. The limit is below the dialog's least (500):
    // on two cores the free picture itself takes only about 460 kbit/s.
    void theChosenBitrateHoldsTheScreen() {
        ServerProcess server;
        auto watcher = headlessBot(server, "watcher", {"--watch", "all"});
        const std::string watcherId = watcher->waitForEvent("login-success")["id"];
        // Twenty seconds of sending, in spans of five: the first two spans are the ramp.
        const auto sendingRates = [&](const QString& name, QStringList limit) {
            auto sharer = headlessBot(server, name, QStringList{"--share", "1280x720@15"} + limit);
            const qint64 from = firstSendingMs(*sharer, watcherId);
            std::vector<double> rates;
            if (from >= 0) {
                (void)QTest::qWaitFor(
                    [&] {
                        return (rates = sendingRatesTo(*sharer, watcherId, from, 5000)).size() >= 4;
                    },
                    90000);
            }
            sharer->leave();
            return rates;
        };
        const std::vector<double> unlimited = sendingRates("free", {});
        QVERIFY2(unlimited.size() >= 4, "the free sharer's spans");
        QVERIFY2(*std::max_element(unlimited.begin() + 2, unlimited.end()) > 400,
                 qPrintable("the picture is too cheap to show a limit: " + listed(unlimited)));
        const std::vector<double> limited = sendingRates("capped", {"--share-bitrate", "250"});
        QVERIFY2(limited.size() >= 4, "the capped sharer's spans");
        // The cap holds on average after the ramp: a key frame a slow watcher asks for
        // (a busy machine, a sanitized build) lifts the one span it falls in.
        const double held = std::accumulate(limited.begin() + 2, limited.end(), 0.0) /
                            static_cast<double>(limited.size() - 2);
        QVERIFY2(held > 75 && held < 325, qPrintable(listed(limited)));
        QVERIFY(watcher->leave());
    }

    // A screen across a link that loses 15 % of its packets each way, 20 ms away: the
    // watcher asks again for what was lost and gets it in time, so that nearly every frame
    // the sharer sends reaches the watcher's screen. Without retransmission a frame short
    // of a packet cannot be decoded, nor any after it until the next key frame.
    void theScreenKeepsMovingThroughLoss() {
        QVERIFY2(qEnvironmentVariableIsSet("TALVORO_ISOLATED"),
                 "needs the test environment's own network namespace (as root)");
        QTemporaryDir dir;
        ServerProcess server({"--listen", "0.0.0.0:0", "--no-tls"});
        LinkedBot sharer(server, dir, 1, "sharer", {"--share", "640x360@15"});
        LinkedBot watcher(server, dir, 2, "watcher", {"--watch", "sharer"},
                          LinkedBot::Signaling::AsideTheLink);
        const Json sharerLogin = sharer.bot->waitForEvent("login-success", 20000);
        const Json watcherLogin = watcher.bot->waitForEvent("login-success", 20000);
        QVERIFY2(!sharerLogin.is_null() && !watcherLogin.is_null(), qPrintable(server.log()));
        const std::string sharerId = sharerLogin["id"];
        const std::string watcherId = watcherLogin["id"];
        QVERIFY2(receivesVideo(*watcher.bot, sharerId, 640, 360), "no picture on a clean link");

        watcher.impair("delay 20");
        watcher.impair("loss 0.15");
        // A few seconds for the estimate and the encoder to settle, then a dozen.
        const size_t impaired = watcher.bot->size();
        QVERIFY(QTest::qWaitFor(
            [&] { return eventsFrom(*watcher.bot, "video", impaired).size() >= 3; }, 20000));
        const size_t watcherFrom = watcher.bot->size();
        const size_t sharerFrom = sharer.bot->size();
        QVERIFY(QTest::qWaitFor(
            [&] { return eventsFrom(*watcher.bot, "video", watcherFrom).size() >= 13; }, 40000));

        const double sent = sentPerSecond(*sharer.bot, watcherId, sharerFrom);
        const double shown = shownPerSecond(*watcher.bot, watcherFrom);
        const Json received = watcher.bot->events("screen-traffic").back()["received"][sharerId];
        const QString detail = QString("frames/s sent %1, shown %2; the watcher's counters: %3")
                                   .arg(sent)
                                   .arg(shown)
                                   .arg(QString::fromStdString(received.dump()));
        qInfo("%s", qPrintable(detail));
        QVERIFY2(sent > 0 && shown >= 0.8 * sent, qPrintable(detail));
        QVERIFY2(received.value("nackCount", 0) > 0, qPrintable(detail));
        QVERIFY(watcher.bot->leave());
        QVERIFY(sharer.bot->leave());
    }

    // The chosen bitrate is a ceiling, not a rate the screen holds whatever the link: when
    // the sharer's link narrows to 200 kbit/s, below both the ceiling and what the picture
    // took on the clean link, the screen comes down under it and still moves.
    void theScreenFollowsANarrowingLink() {
        QVERIFY2(qEnvironmentVariableIsSet("TALVORO_ISOLATED"),
                 "needs the test environment's own network namespace (as root)");
        QTemporaryDir dir;
        ServerProcess server({"--listen", "0.0.0.0:0", "--no-tls"});
        LinkedBot sharer(server, dir, 1, "sharer",
                         {"--share", "1280x720@15", "--share-bitrate", "3000"});
        LinkedBot watcher(server, dir, 2, "watcher", {"--watch", "sharer"});
        const Json sharerLogin = sharer.bot->waitForEvent("login-success", 20000);
        const Json watcherLogin = watcher.bot->waitForEvent("login-success", 20000);
        QVERIFY2(!sharerLogin.is_null() && !watcherLogin.is_null(), qPrintable(server.log()));
        const std::string sharerId = sharerLogin["id"];
        const std::string watcherId = watcherLogin["id"];
        const qint64 from = firstSendingMs(*sharer.bot, watcherId);
        QVERIFY(from >= 0);
        // The estimate ramps up from a few hundred kbit/s, slower on a busy machine: wait
        // until the picture takes clearly more than the narrowed link will carry.
        std::vector<double> clean;
        QVERIFY2(
            QTest::qWaitFor(
                [&] {
                    clean = sendingRatesTo(*sharer.bot, watcherId, from, 5000);
                    return clean.size() >= 3 &&
                           *std::max_element(clean.begin() + 1, clean.end()) > 400;
                },
                90000),
            qPrintable("the picture is too cheap to show the link narrowing: " + listed(clean)));

        const qint64 narrowed = lastEventMs(*sharer.bot);
        sharer.impair("rate 200");
        std::vector<double> rates;
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         rates = sendingRatesTo(*sharer.bot, watcherId, narrowed, 5000);
                         return !rates.empty() && rates.back() < 200;
                     },
                     60000),
                 qPrintable("on the clean link " + listed(clean) + ", then " + listed(rates)));
        // Slowly: the resolution stays (as for any screen, so that text stays legible), and
        // this pattern, which changes all over at every frame, comes to about a frame a
        // second at 720p in 200 kbit/s.
        const qint64 slow = lastEventMs(*watcher.bot);
        QVERIFY2(!watcher.bot
                      ->waitFor(
                          [&](const Json& e) {
                              return e["event"] == "video" && e["ms"].get<qint64>() > slow &&
                                     e["frames"].get<int>() > 0;
                          },
                          20000)
                      .is_null(),
                 "the picture stood still on the narrow link");
        QVERIFY(watcher.bot->leave());
        QVERIFY(sharer.bot->leave());
    }

    // Random loss is not congestion: a screen whose estimate came down on a narrow link
    // climbs back once the link is wide again, though it loses 15 % of its packets (a Wi-Fi
    // far from its access point), instead of staying at the rate the narrow link left it.
    void theScreenComesBackUpThroughLoss() {
        QVERIFY2(qEnvironmentVariableIsSet("TALVORO_ISOLATED"),
                 "needs the test environment's own network namespace (as root)");
        QTemporaryDir dir;
        ServerProcess server({"--listen", "0.0.0.0:0", "--no-tls"});
        LinkedBot sharer(server, dir, 1, "sharer", {"--share", "640x360@15"});
        LinkedBot watcher(server, dir, 2, "watcher", {"--watch", "sharer"});
        const Json sharerLogin = sharer.bot->waitForEvent("login-success", 20000);
        const Json watcherLogin = watcher.bot->waitForEvent("login-success", 20000);
        QVERIFY2(!sharerLogin.is_null() && !watcherLogin.is_null(), qPrintable(server.log()));
        const std::string watcherId = watcherLogin["id"];
        QVERIFY(firstSendingMs(*sharer.bot, watcherId) >= 0);

        const qint64 narrowed = lastEventMs(*sharer.bot);
        sharer.impair("rate 120");
        std::vector<double> low;
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         low = sendingRatesTo(*sharer.bot, watcherId, narrowed, 5000);
                         return !low.empty() && low.back() < 150;
                     },
                     60000),
                 qPrintable("on the narrow link " + listed(low)));

        const qint64 widened = lastEventMs(*sharer.bot);
        sharer.impair("delay 20");
        sharer.impair("loss 0.15");
        sharer.impair("rate 0");
        // The pattern takes about 500 kbit/s on a clean link.
        std::vector<double> rates;
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         rates = sendingRatesTo(*sharer.bot, watcherId, widened, 5000);
                         return !rates.empty() && rates.back() > 350;
                     },
                     90000),
                 qPrintable("on the narrow link " + listed(low) + ", then wide but lossy " +
                            listed(rates)));
        QVERIFY(watcher.bot->leave());
        QVERIFY(sharer.bot->leave());
    }
};

QTEST_GUILESS_MAIN(ScreenShareTest)
#include "screen_share_test.moc"
