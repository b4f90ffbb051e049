// Interoperability with GStreamer's webrtcbin, a WebRTC stack nobody here wrote, driven by a
// script of ours that speaks the signaling protocol: a bot and webrtcbin hear each other and
// chat whichever joins first (and so offers first), and each shows the other's screen, which
// takes renegotiations on a connection whose DTLS roles are set.
#include <QTemporaryDir>
#include <QTest>
#include <memory>

#include "audio_analysis.h"
#include "bot_process.h"
#include "server_process.h"
#include "webrtcbin_process.h"

using namespace talvoro;
using namespace talvoro::testing;

namespace {

constexpr double kBotTone = 500;
constexpr double kWebrtcbinTone = 700;

// The bot's recording of `peer`, kept in `recordings`, ends with `hz` heard within the wait.
bool botRecords(const QTemporaryDir& recordings, const std::string& peer, double hz) {
    const QString file =
        QDir(recordings.path()).filePath("peer-" + QString::fromStdString(peer) + ".wav");
    return waitUntilRecorded([&] {
        const Recording heard = readWav(file);
        return heard.seconds() >= 3 && heard.share(hz, -2, -0.2) > 0.3;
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

// The events named "error", one per line, for a failure message.
QByteArray errorsOf(const EventLog& log) {
    QByteArray text;
    for (const Json& error : log.events("error")) {
        text += QByteArray::fromStdString(error.dump()) + '\n';
    }
    return text;
}

}  // namespace

class WebrtcbinInteropTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        if (!webrtcbinAvailable()) {
            QFAIL(
                "needs GStreamer's webrtcbin for Python (python3-gst-1.0, "
                "gir1.2-gst-plugins-bad-1.0, gstreamer1.0-nice, python3-websocket): install "
                "the test set of scripts/install-deps");
        }
        qInfo("%s", qPrintable(webrtcbinVersion()));
    }

    // Voice both ways, and with `screens` each side shows the other's screen: first the bot
    // asks for webrtcbin's, whose offer adds it, then webrtcbin for the bot's, which the bot
    // offers. The one that joins second offers first, so webrtcbin is the DTLS client or
    // server accordingly; its answer to our later offer must leave that role as it is.
    void aBotAndWebrtcbinHearAndWatchInEitherJoinOrder_data() {
        QTest::addColumn<bool>("webrtcbinJoinsFirst");
        QTest::addColumn<bool>("screens");
        QTest::newRow("webrtcbin joins first") << true << false;
        QTest::newRow("webrtcbin joins second") << false << false;
        QTest::newRow("screens, webrtcbin joins first") << true << true;
        QTest::newRow("screens, webrtcbin joins second") << false << true;
    }
    void aBotAndWebrtcbinHearAndWatchInEitherJoinOrder() {
        QFETCH(bool, webrtcbinJoinsFirst);
        QFETCH(bool, screens);
        ServerProcess server;
        QTemporaryDir recordings;
        std::unique_ptr<WebrtcbinProcess> peer;
        const auto startPeer = [&] {
            QStringList arguments{"--tone", QString::number(kWebrtcbinTone)};
            if (screens) {
                arguments << "--share";
            }
            peer = std::make_unique<WebrtcbinProcess>(server.address(), "webrtcbin", arguments);
            return !peer->waitForEvent("login-success", 20000).is_null();
        };
        if (webrtcbinJoinsFirst) {
            QVERIFY2(startPeer(), "webrtcbin logs in");
        }
        QStringList botArguments{"--tone", QString::number(kBotTone), "--record",
                                 recordings.path()};
        if (screens) {
            botArguments << "--share"
                         << "640x360@10"
                         << "--watch"
                         << "webrtcbin";
        }
        BotProcess bot(server.address(), "bot", botArguments, headlessEnvironment());
        QVERIFY(!bot.waitForEvent("login-success").is_null());
        if (!webrtcbinJoinsFirst) {
            QVERIFY2(startPeer(), "webrtcbin logs in");
        }
        const std::string peerId = peer->id();

        QVERIFY2(peer->hears(bot.id(), kBotTone, 20000), "webrtcbin hears the bot");
        QVERIFY2(botRecords(recordings, peerId, kWebrtcbinTone), "the bot hears webrtcbin");
        QVERIFY2(!peer->waitFor(
                          [&](const Json& e) {
                              return e["event"] == "chat-open" && e["peer"] == bot.id();
                          },
                          15000)
                      .is_null(),
                 "the chat channel opens");
        QVERIFY2(chatArrives([&](const QString& line) { bot.command(line); }, *peer, bot.id(),
                             "hello from the bot"),
                 "webrtcbin reads the bot's message");
        QVERIFY2(chatArrives([&](const QString& line) { peer->command(line); }, bot, peerId,
                             "hello from webrtcbin"),
                 "the bot reads webrtcbin's message");
        if (screens) {
            // One after the other: webrtcbin never yields when offers cross.
            QVERIFY2(!bot.waitFor(
                             [&](const Json& e) {
                                 return e["event"] == "video" && e["peer"] == peerId &&
                                        e["frames"] > 3 && e["width"] == 640;
                             },
                             20000)
                          .is_null(),
                     "the bot shows webrtcbin's screen");
            peer->command("watch " + QString::fromStdString(bot.id()));
            const Json frame = peer->waitFor(
                [&](const Json& e) { return e["event"] == "first-frame" && e["peer"] == bot.id(); },
                20000);
            QVERIFY2(!frame.is_null(), "webrtcbin shows the bot's screen");
            QCOMPARE(frame["width"].get<int>(), 640);
            QCOMPARE(frame["height"].get<int>(), 360);
            // Left and watched again: each a renegotiation of the bot's that webrtcbin answers.
            for (const char* command : {"stop-watching", "watch"}) {
                const size_t from = peer->size();
                peer->command(QString("%1 %2").arg(command, QString::fromStdString(bot.id())));
                const bool watching = std::string(command) == "watch";
                QVERIFY2(!peer->waitFor(
                                  [&](const Json& e) {
                                      return e["event"] == "video" && e["peer"] == bot.id() &&
                                             (watching ? e["frames"] > 3 : e["frames"] == 0);
                                  },
                                  20000, from)
                              .is_null(),
                         command);
            }
            QVERIFY2(peer->hears(bot.id(), kBotTone), "webrtcbin still hears the bot");
        }
        QVERIFY2(peer->events("offer-refused").empty(), "no offer of webrtcbin's is refused");
        QVERIFY2(peer->events("error").empty(), errorsOf(*peer).constData());
        QVERIFY(bot.leave());
    }
};

QTEST_GUILESS_MAIN(WebrtcbinInteropTest)
#include "webrtcbin_interop_test.moc"
