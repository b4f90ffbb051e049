// Renegotiation on the real engine: two peers that change their connection in the same
// instant (native with native, with the browser page in Chromium or Firefox, and the page
// with itself, either one polite); a hundred watch and stop cycles on one connection, which
// keeps its media sections; an offer the server loses; a relay path that breaks, restarted
// by the lower id; and a sharer and a relay-only pair that come back after the signaling
// server restarts, the sharer advertising its screen again and the pair's connections taking
// the ICE servers of their new login. And peers whose descriptions another WebRTC stack would
// have written (through a proxy that rewrites them): one that reverses the DTLS role in its
// answers, one whose answers break the connection beyond repair, one whose offers lack RTCP
// multiplexing.
#include <QDateTime>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QUrlQuery>
#include <memory>

#include "audio_analysis.h"
#include "bot_process.h"
#include "browser_process.h"
#include "dropping_proxy.h"
#include "server_process.h"
#include "turn_process.h"

using namespace talvoro;
using namespace talvoro::testing;

Q_DECLARE_METATYPE(talvoro::testing::BrowserKind)

namespace {

// Frames in one second's report that make a moving picture (as in the screen share test).
constexpr int kMoving = 3;
// Limits for what takes a second or two on a quiet machine and far longer on a loaded one.
constexpr int kLongWait = 30000;
constexpr double kHeard = 0.3;  // share of the last seconds' energy at the speaker's tone
const QString kSecret = "north-wind-7";

// Either end of a negotiation: a bot or the browser page, told what to do in the same words.
struct Participant {
    std::unique_ptr<BotProcess> bot;
    std::unique_ptr<BrowserProcess> browser;
    QString recordings;  // the bot's per-peer WAV files
    double tone = 0;

    EventLog& events() { return bot ? static_cast<EventLog&>(*bot) : *browser; }
    void command(const QString& line) { bot ? bot->command(line) : browser->command(line); }
    [[nodiscard]] std::string id() { return events().id(); }
    [[nodiscard]] QString qid() { return QString::fromStdString(id()); }
};

// Each says `text` and the other gets it over their chat channel.
bool chatsBothWays(Participant& a, Participant& b, const std::string& text) {
    for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
        const std::string said = text + " from " + from->id();
        const size_t start = to->events().size();
        from->command(QString::fromStdString("say " + said));
        if (to->events()
                .waitFor(
                    [&](const Json& e) {
                        return e["event"] == "chat" && e["text"] == said && e["from"] == from->id();
                    },
                    15000, start)
                .is_null()) {
            return false;
        }
    }
    return true;
}

std::unique_ptr<Participant> startBot(const QString& address, const QString& name, double tone,
                                      const QString& recordings, QStringList arguments = {}) {
    auto participant = std::make_unique<Participant>();
    participant->recordings = recordings;
    participant->tone = tone;
    participant->bot = std::make_unique<BotProcess>(
        address, name,
        QStringList{"--tone", QString::number(tone), "--record", recordings} + arguments,
        headlessEnvironment());
    return participant;
}

std::unique_ptr<Participant> startBrowser(const BrowserPage& page, const QString& address,
                                          const QString& name, double tone,
                                          const QStringList& flags = {"share"},
                                          BrowserKind kind = BrowserKind::Chromium) {
    auto participant = std::make_unique<Participant>();
    participant->tone = tone;
    QUrlQuery settings;
    settings.addQueryItem("server", address);
    settings.addQueryItem("name", name);
    settings.addQueryItem("tone", QString::number(tone));
    for (const QString& flag : flags) {
        settings.addQueryItem(flag, "1");
    }
    participant->browser = std::make_unique<BrowserProcess>(page, settings, kind);
    return participant;
}

// Ids are random: starts both participants again, until the first to join has the lower id
// or the higher, as wanted. Each attempt is an even chance; false after twelve.
bool startOrdered(const std::function<std::unique_ptr<Participant>()>& startFirst,
                  const std::function<std::unique_ptr<Participant>()>& startSecond,
                  bool firstIsLower, std::unique_ptr<Participant>& first,
                  std::unique_ptr<Participant>& second) {
    for (int attempt = 0; attempt < 12; ++attempt) {
        first = startFirst();
        if (first->events().waitForEvent("login-success", kLongWait).is_null()) {
            qWarning("the first participant did not log in");
            return false;
        }
        second = startSecond();
        if (second->events().waitForEvent("login-success", kLongWait).is_null()) {
            qWarning("the second participant did not log in");
            return false;
        }
        if ((first->id() < second->id()) == firstIsLower) {
            return true;
        }
        second.reset();
        first.reset();
    }
    qWarning("twelve pairs of logins never gave the lower id to the wanted side");
    return false;
}

// A second's report, among the events from `from` on, of the screen of `sharer` moving.
bool watchesMoving(Participant& watcher, const std::string& sharer, size_t from) {
    return !watcher.events()
                .waitFor(
                    [&](const Json& e) {
                        return e["event"] == "video" && e["peer"] == sharer &&
                               e["width"].get<int>() > 0 && e["frames"].get<int>() >= kMoving;
                    },
                    kLongWait, from)
                .is_null();
}

// The frames `sharer` sent to `peer` as of each of its once-a-second reports from `from` on
// (a bot's "screen-traffic" then "traffic", the page's the same); 0 for a second without.
std::vector<double> framesSentTo(const EventLog& sharer, const std::string& peer, size_t from) {
    std::vector<double> counts;
    double sent = 0;
    for (size_t i = from; i < sharer.all().size(); ++i) {
        const Json& e = sharer.all()[i];
        if (e["event"] == "screen-traffic" && e["sent"].contains(peer)) {
            sent = e["sent"][peer].value("framesSent", 0.0);
        } else if (e["event"] == "traffic") {
            counts.push_back(std::exchange(sent, 0));
        }
    }
    return counts;
}

// The sharer itself has stopped sending its screen to `peer`: a whole second with no frame.
bool stopsSendingTo(Participant& sharer, const std::string& peer, size_t from) {
    return QTest::qWaitFor(
        [&] {
            const std::vector<double> counts = framesSentTo(sharer.events(), peer, from);
            return counts.size() >= 2 && counts[counts.size() - 1] == counts[counts.size() - 2];
        },
        kLongWait);
}

// `listener` hears `speaker`'s tone now: a bot's recording of that peer grows by three more
// seconds and ends in the tone; the page's loudest frequency comes near it, after `from`.
bool hearsNow(Participant& listener, Participant& speaker) {
    if (listener.browser) {
        const size_t from = listener.events().size();
        return !listener.events()
                    .waitFor(
                        [&](const Json& e) {
                            return e["event"] == "hearing" && e["peer"] == speaker.id() &&
                                   std::abs(e["hz"].get<double>() - speaker.tone) < 20 &&
                                   e["db"].get<double>() > -90;
                        },
                        kLongWait, from)
                    .is_null();
    }
    const QString path = QDir(listener.recordings).filePath("peer-" + speaker.qid() + ".wav");
    const double start = readWav(path).seconds();
    return waitUntilRecorded(
        [&] {
            const Recording recording = readWav(path);
            return recording.seconds() >= start + 3 &&
                   recording.share(speaker.tone, -2, -0.2) > kHeard;
        },
        kLongWait);
}

// The media sections of each offer that `sharer` sent to `peer`, in order: a bot's log line
// "[Signaling] Sending offer to PEER_ID (N media sections)", the page's "offer" events.
std::vector<int> offeredSections(Participant& sharer, const std::string& peer) {
    std::vector<int> sections;
    if (sharer.browser) {
        for (const Json& offer : sharer.events().events("offer")) {
            if (offer["peer"] == peer) {
                sections.push_back(offer["sections"].get<int>());
            }
        }
        return sections;
    }
    const QRegularExpression line(
        QString("\\[Signaling\\] Sending offer to %1 \\((\\d+) media sections\\)")
            .arg(QRegularExpression::escape(QString::fromStdString(peer))));
    for (auto it = line.globalMatch(sharer.bot->log()); it.hasNext();) {
        sections.push_back(it.next().captured(1).toInt());
    }
    return sections;
}

// The server's log shows `id` back after its restart (a login with the id it had).
bool loggedInAgain(ServerProcess& server, const std::string& id) {
    return QTest::qWaitFor(
        [&] {
            return server.log().contains(QString("login %1 as").arg(QString::fromStdString(id))) &&
                   server.log().contains("(id from before a restart)");
        },
        kLongWait);
}

// Waits until `listener` decodes `speaker`'s voice over a path of `type` (its stats).
bool hearsOver(BotProcess& listener, const std::string& speaker, const std::string& type,
               size_t from = 0) {
    return !listener
                .waitFor(
                    [&](const Json& e) {
                        return e["event"] == "stats" && e["paths"].value(speaker, "") == type &&
                               e["levels"].value(speaker, 0.0) > 0.01;
                    },
                    kLongWait, from)
                .is_null();
}

// The expiry time (Unix seconds) of the newest credentials of `id` that coturn took.
qint64 latestAllocationExpiry(const TurnProcess& turn, const std::string& id) {
    const QRegularExpression allocated(
        QString("user <(\\d+):%1>: incoming packet ALLOCATE processed, success")
            .arg(QString::fromStdString(id)));
    qint64 latest = 0;
    for (auto it = allocated.globalMatch(turn.log()); it.hasNext();) {
        latest = std::max(latest, it.next().captured(1).toLongLong());
    }
    return latest;
}

// Every "a=X" line of an SDP made "a=Y"; the whole line, so that "a=setup:active" is never
// matched inside "a=setup:actpass".
std::string replacedLines(std::string sdp, const std::string& from, const std::string& to) {
    for (std::size_t at = sdp.find("\n" + from + "\r"); at != std::string::npos;
         at = sdp.find("\n" + from + "\r", at + 1)) {
        sdp.replace(at + 1, from.size(), to);
    }
    return sdp;
}

// Each description of `type` that passes the proxy rewritten by `rewrite`.
void rewriteDescriptions(DroppingProxy& proxy, const std::string& type,
                         std::function<std::string(std::string)> rewrite) {
    proxy.rewrite([type, rewrite = std::move(rewrite)](Json& message) {
        if (message.value("type", "") == type && message["payload"].is_object() &&
            message["payload"]["sdp"].is_string()) {
            message["payload"]["sdp"] = rewrite(message["payload"]["sdp"].get<std::string>());
        }
    });
}

// The page's "error" events, for a failure message.
QByteArray errorsOf(Participant& participant) {
    QByteArray text;
    for (const Json& error : participant.events().events("error")) {
        text += QByteArray::fromStdString(error.dump()) + '\n';
    }
    return text;
}

}  // namespace

class RenegotiationTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        if (!browserAvailable(BrowserKind::Chromium) || !browserAvailable(BrowserKind::Firefox)) {
            QFAIL(
                "needs Chromium and Firefox ESR: run through scripts/test-environment after "
                "scripts/install-deps");
        }
    }

    // Both share, and both ask to watch the other in the same instant: both sharers add
    // their screen and offer at once. Three rounds; each side sees the other's screen move
    // and hears its voice at the end. Ids are random, so both participants are started
    // again until the lower id is where the row wants it.
    void glare_data() {
        QTest::addColumn<bool>("firstIsBrowser");
        QTest::addColumn<bool>("secondIsBrowser");
        QTest::addColumn<bool>("firstIsLower");
        QTest::addColumn<BrowserKind>("kind");  // of the browsers in the row
        const BrowserKind chromium = BrowserKind::Chromium;
        QTest::newRow("native and native, the first to join polite")
            << false << false << true << chromium;
        QTest::newRow("native and native, the second to join polite")
            << false << false << false << chromium;
        QTest::newRow("native polite, browser impolite") << false << true << true << chromium;
        QTest::newRow("browser polite, native impolite") << false << true << false << chromium;
        QTest::newRow("native polite, firefox impolite")
            << false << true << true << BrowserKind::Firefox;
        QTest::newRow("firefox polite, native impolite")
            << false << true << false << BrowserKind::Firefox;
        // The page against itself: the same rule on both sides.
        QTest::newRow("browser and browser, the first to join polite")
            << true << true << true << chromium;
        QTest::newRow("browser and browser, the second to join polite")
            << true << true << false << chromium;
    }
    void glare() {
        QFETCH(bool, firstIsBrowser);
        QFETCH(bool, secondIsBrowser);
        QFETCH(bool, firstIsLower);
        QFETCH(BrowserKind, kind);
        BrowserPage page;
        ServerProcess server({"--allow-origin", page.origin()});
        QTemporaryDir dir;
        const auto start = [&](bool browser, const QString& name, double tone) {
            return browser ? startBrowser(page, server.address(), name, tone, {"share"}, kind)
                           : startBot(server.address(), name, tone, dir.filePath(name),
                                      {"--share", "320x180@10"});
        };
        std::unique_ptr<Participant> first;
        std::unique_ptr<Participant> second;
        QVERIFY(startOrdered([&] { return start(firstIsBrowser, "first", 500); },
                             [&] { return start(secondIsBrowser, "second", 900); }, firstIsLower,
                             first, second));
        QVERIFY(first->events().waitForRemoteStreams(1, kLongWait));
        QVERIFY(second->events().waitForRemoteStreams(1, kLongWait));

        QVERIFY2(hearsNow(*first, *second), "the first hears the second before");
        QVERIFY2(hearsNow(*second, *first), "the second hears the first before");
        for (int round = 1; round <= 3; ++round) {
            const size_t firstFrom = first->events().size();
            const size_t secondFrom = second->events().size();
            first->command("watch " + second->qid());
            second->command("watch " + first->qid());
            QVERIFY2(
                watchesMoving(*first, second->id(), firstFrom),
                qPrintable(QString("round %1: the first sees the second's screen").arg(round)));
            QVERIFY2(
                watchesMoving(*second, first->id(), secondFrom),
                qPrintable(QString("round %1: the second sees the first's screen").arg(round)));
            const size_t firstStop = first->events().size();
            const size_t secondStop = second->events().size();
            first->command("stop-watching " + second->qid());
            second->command("stop-watching " + first->qid());
            QVERIFY2(stopsSendingTo(*first, second->id(), firstStop),
                     qPrintable(QString("round %1: the first stops sending").arg(round)));
            QVERIFY2(stopsSendingTo(*second, first->id(), secondStop),
                     qPrintable(QString("round %1: the second stops sending").arg(round)));
        }
        QVERIFY2(hearsNow(*first, *second), "the first still hears the second");
        QVERIFY2(hearsNow(*second, *first), "the second still hears the first");
        QVERIFY2(first->events().events("error").empty(), errorsOf(*first).constData());
        QVERIFY2(second->events().events("error").empty(), errorsOf(*second).constData());
    }

    // A hundred watch and stop cycles on one connection: each watch brings frames, and every
    // offer from the first watch on has the media sections of that first one (the screen's
    // section is reused, not added anew each time). The voice still flows at the end.
    void hundredWatchCycles_data() {
        QTest::addColumn<bool>("sharerIsBrowser");
        QTest::addColumn<BrowserKind>("kind");
        QTest::newRow("native sharer") << false << BrowserKind::Chromium;
        QTest::newRow("browser sharer") << true << BrowserKind::Chromium;
        QTest::newRow("firefox sharer") << true << BrowserKind::Firefox;
    }
    void hundredWatchCycles() {
        QFETCH(bool, sharerIsBrowser);
        QFETCH(BrowserKind, kind);
        BrowserPage page;
        ServerProcess server({"--allow-origin", page.origin()});
        QTemporaryDir dir;
        auto sharer = sharerIsBrowser
                          ? startBrowser(page, server.address(), "sharer", 500, {"share"}, kind)
                          : startBot(server.address(), "sharer", 500, dir.filePath("sharer"),
                                     {"--share", "320x180@15"});
        QVERIFY(!sharer->events().waitForEvent("login-success", kLongWait).is_null());
        auto watcher = startBot(server.address(), "watcher", 900, dir.filePath("watcher"));
        QVERIFY(!watcher->events().waitForEvent("login-success").is_null());
        QVERIFY(watcher->events().waitForRemoteStreams(1, kLongWait));
        const std::string watcherId = watcher->id();
        const size_t offersBefore = offeredSections(*sharer, watcherId).size();
        for (int cycle = 1; cycle <= 100; ++cycle) {
            const size_t from = watcher->events().size();
            watcher->command("watch " + sharer->qid());
            const Json frames = watcher->events().waitFor(
                [&](const Json& e) {
                    return e["event"] == "first-frame" && e["peer"] == sharer->id();
                },
                kLongWait, from);
            QVERIFY2(!frames.is_null(), qPrintable(QString("cycle %1 brings frames").arg(cycle)));
            // The stop is under way once the sharer offers the change. Counted from here: an
            // offer the sharer had to make again must not stand for it, or the next watch
            // would cross the stop.
            const size_t offersBeforeStop = offeredSections(*sharer, watcherId).size();
            watcher->command("stop-watching " + sharer->qid());
            QVERIFY2(
                QTest::qWaitFor(
                    [&] { return offeredSections(*sharer, watcherId).size() > offersBeforeStop; },
                    kLongWait),
                qPrintable(QString("cycle %1: the sharer offers the watch and the stop, "
                                   "with the media section count in its log")
                               .arg(cycle)));
            const std::vector<int> sections = offeredSections(*sharer, watcherId);
            const int firstWatch = sections.at(offersBefore);
            for (size_t i = offersBefore; i < sections.size(); ++i) {
                QVERIFY2(sections[i] == firstWatch,
                         qPrintable(QString("cycle %1: offer %2 has %3 media sections, the first "
                                            "watch's %4")
                                        .arg(cycle)
                                        .arg(i)
                                        .arg(sections[i])
                                        .arg(firstWatch)));
            }
        }
        QVERIFY2(hearsNow(*watcher, *sharer), "the watcher still hears the sharer");
        QVERIFY2(hearsNow(*sharer, *watcher), "the sharer still hears the watcher");
    }

    // The server loses the sharer's offer that carries its screen: after a few seconds
    // without an answer the sharer offers again, and the watch goes through.
    void aLostOfferIsMadeAgain_data() {
        QTest::addColumn<bool>("sharerIsBrowser");
        QTest::newRow("native sharer") << false;
        QTest::newRow("browser sharer") << true;
    }
    void aLostOfferIsMadeAgain() {
        QFETCH(bool, sharerIsBrowser);
        BrowserPage page;
        ServerProcess server({"--allow-origin", page.origin()});
        DroppingProxy proxy(server.address());
        QTemporaryDir dir;
        auto sharer = sharerIsBrowser ? startBrowser(page, proxy.address(), "sharer", 500)
                                      : startBot(proxy.address(), "sharer", 500,
                                                 dir.filePath("sharer"), {"--share", "320x180@10"});
        QVERIFY(!sharer->events().waitForEvent("login-success", kLongWait).is_null());
        auto watcher = startBot(server.address(), "watcher", 900, dir.filePath("watcher"));
        QVERIFY(!watcher->events().waitForEvent("login-success").is_null());
        QVERIFY(watcher->events().waitForRemoteStreams(1, kLongWait));
        QVERIFY(sharer->events().waitForRemoteStreams(1, kLongWait));
        const std::string watcherId = watcher->id();
        const qsizetype logBefore = sharer->bot ? sharer->bot->log().size() : 0;
        const size_t sharerFrom = sharer->events().size();
        proxy.dropNext([](const Json& message) { return message.value("type", "") == "offer"; });
        const size_t from = watcher->events().size();
        watcher->command("watch " + sharer->qid());
        QVERIFY2(watchesMoving(*watcher, sharer->id(), from), "the watch goes through");
        QCOMPARE(proxy.dropped().size(), size_t(1));
        QCOMPARE(proxy.dropped().front().value("targetId", ""), watcherId);
        if (sharer->bot) {
            const QString after = sharer->bot->log().mid(logBefore);
            QVERIFY2(after.count("Sending offer to " + QString::fromStdString(watcherId)) >= 2,
                     qPrintable("the sharer offers again; its log since:\n" + after.right(3000)));
        } else {
            QVERIFY2(!sharer->events()
                          .waitFor([&](const Json& e) { return e["event"] == "offer-timeout"; }, 0,
                                   sharerFrom)
                          .is_null(),
                     "the page takes its offer back");
        }
        QVERIFY2(hearsNow(*watcher, *sharer), "the watcher still hears the sharer");
        QVERIFY2(sharer->events().events("error").empty(), errorsOf(*sharer).constData());
    }

    // A peer that reverses the DTLS role in its later descriptions (as GStreamer's webrtcbin
    // answers when it joined second, so that it made the first offer and we answered
    // "active"): the other side keeps its role, the watch goes through on the same
    // connection, and the voice flows on. Both share; the row says whose screen is watched,
    // and so who offers the change.
    void aReversedDtlsRoleKeepsTheConnection_data() {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("from");
        QTest::addColumn<bool>("peerWatches");
        QTest::newRow("its answers claim our role") << "answer"
                                                    << "passive" << true;
        QTest::newRow("its offers claim our role") << "offer"
                                                   << "actpass" << false;
    }
    void aReversedDtlsRoleKeepsTheConnection() {
        QFETCH(QString, type);
        QFETCH(QString, from);
        QFETCH(bool, peerWatches);
        ServerProcess server;
        DroppingProxy proxy(server.address());
        QTemporaryDir dir;
        auto keeper = startBot(server.address(), "keeper", 500, dir.filePath("keeper"),
                               {"--share", "320x180@10"});
        QVERIFY(!keeper->events().waitForEvent("login-success", kLongWait).is_null());
        auto peer =
            startBot(proxy.address(), "peer", 900, dir.filePath("peer"), {"--share", "320x180@10"});
        QVERIFY(!peer->events().waitForEvent("login-success", kLongWait).is_null());
        QVERIFY(peer->events().waitForRemoteStreams(1, kLongWait));
        QVERIFY(keeper->events().waitForRemoteStreams(1, kLongWait));
        // The peer made the first offer; the keeper answered "active". From now on the peer's
        // descriptions of the row's type claim "active" too.
        rewriteDescriptions(proxy, type.toStdString(), [from](std::string sdp) {
            return replacedLines(std::move(sdp), "a=setup:" + from.toStdString(), "a=setup:active");
        });
        Participant& watcher = peerWatches ? *peer : *keeper;
        Participant& sharer = peerWatches ? *keeper : *peer;
        const size_t watcherFrom = watcher.events().size();
        watcher.command("watch " + sharer.qid());
        QVERIFY2(watchesMoving(watcher, sharer.id(), watcherFrom),
                 qPrintable(keeper->bot->log().right(3000)));
        const QString log = keeper->bot->log();
        QVERIFY2(log.contains("Keeping the DTLS role with " + peer->qid() + ": its " + type +
                              " would reverse it"),
                 qPrintable(log.right(3000)));
        QVERIFY2(!log.contains("Replacing the connection"), qPrintable(log.right(3000)));
        QVERIFY2(!peer->bot->log().contains("Replacing the connection"),
                 qPrintable(peer->bot->log().right(3000)));
        QVERIFY(hearsNow(*peer, *keeper));
        QVERIFY(hearsNow(*keeper, *peer));
    }

    // Answers that leave the sharer's connection unable to roll back: it makes a new one to
    // the watcher, which takes the new session on a new connection of its own; the voice
    // comes back both ways and the screen arrives.
    void aConnectionBrokenBeyondRepairIsReplaced() {
        ServerProcess server;
        DroppingProxy proxy(server.address());
        QTemporaryDir dir;
        auto sharer = startBot(server.address(), "sharer", 500, dir.filePath("sharer"),
                               {"--share", "320x180@10"});
        QVERIFY(!sharer->events().waitForEvent("login-success", kLongWait).is_null());
        auto watcher = startBot(proxy.address(), "watcher", 900, dir.filePath("watcher"));
        QVERIFY(!watcher->events().waitForEvent("login-success", kLongWait).is_null());
        QVERIFY(watcher->events().waitForRemoteStreams(1, kLongWait));
        QVERIFY(sharer->events().waitForRemoteStreams(1, kLongWait));
        // The next answer only, its voice in a codec nobody offered: the engine refuses it
        // half applied, and nothing can be set on the connection after.
        auto broken = std::make_shared<bool>(false);
        rewriteDescriptions(proxy, "answer", [broken](std::string sdp) {
            const std::string opus = "opus/48000/2";
            if (const std::size_t at = sdp.find(opus);
                at != std::string::npos && !std::exchange(*broken, true)) {
                sdp.replace(at, opus.size(), "nonesuch/48000/2");
            }
            return sdp;
        });
        const size_t watcherFrom = watcher->events().size();
        watcher->command("watch " + sharer->qid());
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         return sharer->bot->log().contains("Replacing the connection to " +
                                                            watcher->qid());
                     },
                     kLongWait),
                 qPrintable(sharer->bot->log().right(3000)));
        // How long the voice is away: from the replacement to the watcher's first second of
        // the sharer's voice on the new connection (told, not asserted).
        QElapsedTimer away;
        away.start();
        QVERIFY2(!watcher->events()
                      .waitFor(
                          [&](const Json& e) {
                              return e["event"] == "stats" &&
                                     e["levels"].value(sharer->id(), 0.0) > 0.01;
                          },
                          kLongWait, watcher->events().size())
                      .is_null(),
                 "the watcher hears the sharer on the new connection");
        qInfo("the voice came back %lld ms after the connection was replaced", away.elapsed());
        QVERIFY2(watchesMoving(*watcher, sharer->id(), watcherFrom),
                 qPrintable(watcher->bot->log().right(3000)));
        QVERIFY2(watcher->bot->log().contains(sharer->qid() +
                                              " offers a new session: replacing its connection"),
                 qPrintable(watcher->bot->log().right(3000)));
        QVERIFY(hearsNow(*watcher, *sharer));
        QVERIFY(hearsNow(*sharer, *watcher));
    }

    // An offer without RTCP multiplexing, which the engine cannot take: the offerer gets a
    // refusal with the reason instead of waiting, and the refusing side says why once.
    void anOfferWithoutRtcpMuxIsRefusedAloud() {
        ServerProcess server;
        DroppingProxy proxy(server.address());
        QTemporaryDir dir;
        auto first = startBot(server.address(), "first", 500, dir.filePath("first"));
        QVERIFY(!first->events().waitForEvent("login-success", kLongWait).is_null());
        rewriteDescriptions(proxy, "offer", [](std::string sdp) {
            return replacedLines(std::move(sdp), "a=rtcp-mux", "a=rtcp-rsize");
        });
        auto second = startBot(proxy.address(), "second", 900, dir.filePath("second"));
        QVERIFY(!second->events().waitForEvent("login-success", kLongWait).is_null());
        const QString refused = first->qid() + " refused our offer: ";
        QVERIFY2(QTest::qWaitFor([&] { return second->bot->log().contains(refused); }, kLongWait),
                 qPrintable(second->bot->log().right(3000)));
        QVERIFY2(first->bot->log().count("Refusing the offer of " + second->qid()) == 1,
                 qPrintable(first->bot->log().right(3000)));
    }

    // The server restarts while a participant shares: once logged in again it advertises
    // its screen to the new server, so a newcomer that watches everybody who shares sees it.
    void aShareSurvivesAServerRestart() {
        ServerProcess server;
        QTemporaryDir dir;
        auto sharer = startBot(server.address(), "sharer", 500, dir.filePath("sharer"),
                               {"--share", "320x180@10"});
        QVERIFY(!sharer->events().waitForEvent("sharing").is_null());
        server.kill();
        server.restart();
        QVERIFY2(loggedInAgain(server, sharer->id()), qPrintable(server.log()));
        auto newcomer = startBot(server.address(), "newcomer", 900, dir.filePath("newcomer"),
                                 {"--watch", "all"});
        QVERIFY(!newcomer->events().waitForEvent("login-success").is_null());
        QVERIFY2(watchesMoving(*newcomer, sharer->id(), 0),
                 "the newcomer watches the share of before the restart");
    }

    // A relay-only pair, the page and a bot, whose relay restarts and loses every
    // allocation: the lower id restarts ICE, whichever of the two it is, and both hear each
    // other through the relay again.
    void aBrokenPathIsRestartedByTheLowerId_data() {
        QTest::addColumn<bool>("browserIsLower");
        QTest::newRow("the page restarts") << true;
        QTest::newRow("the bot restarts") << false;
    }
    void aBrokenPathIsRestartedByTheLowerId() {
        QFETCH(bool, browserIsLower);
        TurnProcess turn(kSecret);
        QVERIFY2(turn.listening(), qPrintable(turn.log()));
        QTemporaryDir dir;
        BrowserPage page;
        ServerProcess server({"--allow-origin", page.origin(), "--ice-server",
                              QString("turn:127.0.0.1:%1").arg(turn.port()), "--turn-secret-file",
                              writeSecretFile(dir, kSecret)});
        std::unique_ptr<Participant> browser;
        std::unique_ptr<Participant> bot;
        QVERIFY(startOrdered(
            [&] { return startBrowser(page, server.address(), "browser", 700, {"relay"}); },
            [&] {
                return startBot(server.address(), "bot", 500, dir.filePath("bot"),
                                {"--relay-only"});
            },
            browserIsLower, browser, bot));
        QVERIFY(hearsOver(*bot->bot, browser->id(), "relay"));
        QVERIFY(hearsNow(*browser, *bot));
        QVERIFY2(chatsBothWays(*bot, *browser, "before the restart"), "the chat is open");
        const size_t browserFrom = browser->events().size();
        const qsizetype botLogBefore = bot->bot->log().size();

        QVERIFY2(turn.restart(), "coturn listens again on its port");
        const size_t botFrom = bot->events().size();
        if (browserIsLower) {
            QVERIFY2(!browser->events()
                          .waitFor([](const Json& e) { return e["event"] == "ice-restart"; },
                                   kLongWait, browserFrom)
                          .is_null(),
                     "the page restarts ICE");
        } else {
            QVERIFY2(
                QTest::qWaitFor(
                    [&] { return bot->bot->log().mid(botLogBefore).contains("Restarting ICE"); },
                    kLongWait),
                "the bot restarts ICE");
        }
        // The page's path is connected again; a restart that comes before the page notices
        // the loss leaves it "connected" throughout.
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         std::string state;
                         for (const Json& e : browser->events().events("ice")) {
                             if (e["peer"] == bot->id()) {
                                 state = e["state"].get<std::string>();
                             }
                         }
                         return state == "connected" || state == "completed";
                     },
                     kLongWait),
                 "the page's path comes back");
        QVERIFY(hearsOver(*bot->bot, browser->id(), "relay", botFrom));
        QVERIFY(hearsNow(*browser, *bot));
        QVERIFY(hearsNow(*bot, *browser));
        QVERIFY2(chatsBothWays(*bot, *browser, "after the restart"),
                 "the chat's channel outlives the restart");
        // Only the lower id restarts.
        if (browserIsLower) {
            QVERIFY(!bot->bot->log().mid(botLogBefore).contains("Restarting ICE"));
        } else {
            QVERIFY(browser->events().events("ice-restart").empty());
        }
        QVERIFY2(browser->events().events("error").empty(), errorsOf(*browser).constData());
    }

    // A relay-only pair whose first credentials have expired has fresh ones: renewed by the
    // server while the pair stays, or by a new login (the signaling server restarts). Then
    // the relay restarts and loses every allocation. The lower id's ICE restart can only
    // allocate again with the fresh credentials, which the existing connections must have
    // taken.
    void freshIceServersReachTheConnections_data() {
        QTest::addColumn<bool>("serverRestarts");
        QTest::newRow("renewed while staying") << false;
        QTest::newRow("renewed by a new login") << true;
    }
    void freshIceServersReachTheConnections() {
        QFETCH(bool, serverRestarts);
        TurnProcess turn(kSecret);
        QVERIFY2(turn.listening(), qPrintable(turn.log()));
        QTemporaryDir dir;
        constexpr int kLifetime = 25;  // seconds: long enough to recover within the second's
        ServerProcess server({"--ice-server", QString("turn:127.0.0.1:%1").arg(turn.port()),
                              "--turn-secret-file", writeSecretFile(dir, kSecret),
                              "--turn-credential-lifetime", QString::number(kLifetime)});
        auto a = startBot(server.address(), "a", 500, dir.filePath("a"), {"--relay-only"});
        auto b = startBot(server.address(), "b", 900, dir.filePath("b"), {"--relay-only"});
        QVERIFY(!a->events().waitForEvent("login-success").is_null());
        QVERIFY(!b->events().waitForEvent("login-success").is_null());
        QVERIFY(hearsOver(*a->bot, b->id(), "relay"));
        QVERIFY(hearsOver(*b->bot, a->id(), "relay"));
        Participant& lower = a->id() < b->id() ? *a : *b;
        const qint64 firstExpiry = latestAllocationExpiry(turn, lower.id());
        QVERIFY2(firstExpiry > 0, qPrintable(turn.log().right(3000)));

        // Past the first credentials' expiry (with a margin for coturn's clock check).
        QVERIFY(
            QTest::qWaitFor([&] { return QDateTime::currentSecsSinceEpoch() > firstExpiry + 1; },
                            (kLifetime + 10) * 1000));
        if (serverRestarts) {
            server.kill();
            server.restart();
            QVERIFY2(loggedInAgain(server, a->id()) && loggedInAgain(server, b->id()),
                     qPrintable(server.log()));
        }

        QVERIFY2(turn.restart(), "coturn listens again on its port");
        // The lower id's restart allocates anew, which only the new credentials can.
        QVERIFY2(
            QTest::qWaitFor([&] { return latestAllocationExpiry(turn, lower.id()) > firstExpiry; },
                            kLongWait),
            qPrintable("the relay takes the new login's credentials; its log ends:\n" +
                       turn.log().right(3000)));
        const size_t aFrom = a->events().size();
        const size_t bFrom = b->events().size();
        QVERIFY2(hearsOver(*a->bot, b->id(), "relay", aFrom),
                 qPrintable(a->bot->log().right(3000)));
        QVERIFY2(hearsOver(*b->bot, a->id(), "relay", bFrom),
                 qPrintable(b->bot->log().right(3000)));
        QVERIFY(hearsNow(*a, *b));
        QVERIFY(hearsNow(*b, *a));
    }
};

QTEST_GUILESS_MAIN(RenegotiationTest)
#include "renegotiation_test.moc"
