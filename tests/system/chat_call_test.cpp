// Text chat between real participants (bots on loopback): both ways among three, a late
// joiner, a message while one's link to the server is down, and what the sender refuses
// or the receiver cleans; the server never sees the text.
#include <QTest>
#include <QUrlQuery>

#include "app_window.h"
#include "bot_process.h"
#include "browser_process.h"
#include "dropping_proxy.h"
#include "server_process.h"

using namespace talvoro;
using namespace talvoro::testing;

namespace {

// The first "chat" event of `bot` with `text`, from the events at `from` on; null if none came.
Json chatWith(BotProcess& bot, const std::string& text, std::size_t from = 0,
              int timeoutMs = 15000) {
    // The whole text must match, so "flood 1" does not pass for "flood 10". Events already in the
    // log count as well, from index `from` on; with the default 0 a text said twice in one test
    // would be met by its first arrival, so such a caller notes `size()` beforehand.
    return bot.waitFor([&](const Json& e) { return e["event"] == "chat" && e["text"] == text; },
                       timeoutMs, from);
}

// The reason is left to the caller, so any refusal at or after `from` ends the wait. Take `from`
// just before the message is said, or the refusal of an earlier message is returned instead.
Json refusal(BotProcess& bot, std::size_t from) {
    return bot.waitFor([](const Json& e) { return e["event"] == "chat-refused"; }, 10000, from);
}

// Whether `bot` said it delivered its latest message to `peer` ("sent").
bool deliveredTo(BotProcess& bot, const std::string& peer, std::size_t from) {
    // The event is matched by receiver and state, not by text: only a `from` taken right before
    // the message ties the two together. A "not-delivered" state does not end the wait, which then
    // runs its full 15 seconds and gives false.
    return !bot.waitFor(
                   [&](const Json& e) {
                       return e["event"] == "chat-delivery" && e["to"] == peer &&
                              e["state"] == "sent";
                   },
                   15000, from)
                .is_null();
}

}  // namespace

// Each test starts a server and participants of its own, so no log or room carries over from one
// to the next. Participants are driven by "say" commands and judged by the events in their logs,
// as sending and arrival happen in other processes.
class ChatCallTest : public QObject {
    Q_OBJECT
private slots:
    // Qt Test runs this before the other slots, and a failure here keeps them from running, so a
    // missing display gives one clear message instead of a row of timeouts.
    void initTestCase() {
        if (!browserAvailable() || !desktopAvailable()) {
            QFAIL("needs Chromium and an X display: run through scripts/test");
        }
    }

    // A mixed room: the application, a bot and the browser page, each heard by the others.
    void theApplicationABotAndABrowserChat() {
        // The page has to exist before the server, which is started with the page's origin as the
        // one to allow.
        BrowserPage page;
        ServerProcess server({"--allow-origin", page.origin()});
        BotProcess bot(server.address(), "bot");
        QVERIFY(!bot.waitForEvent("login-success").is_null());
        AppWindow app;
        QVERIFY(app.join(server.address(), "alice"));
        const std::string appId = app.id().toStdString();
        QUrlQuery settings;
        settings.addQueryItem("server", server.address());
        settings.addQueryItem("name", "chromium");
        BrowserProcess browser(page, settings);
        QVERIFY2(!browser.waitForEvent("login-success", 20000).is_null(), "the page logs in");
        const std::string browserId = browser.id();
        // The bot counts the application and the page, so it has a stream from both before it
        // speaks.
        QVERIFY(bot.waitForRemoteStreams(2, 20000));

        bot.command("say from the bot");
        // Taking an `EventLog` lets one helper read the bot, the page and the application's
        // `events` alike. Give each message in this test its own text, since the text is all that
        // tells one from another.
        const auto chat = [](EventLog& log, const std::string& text) {
            return log.waitFor(
                [&](const Json& e) { return e["event"] == "chat" && e["text"] == text; }, 15000);
        };
        const Json atBrowser = chat(browser, "from the bot");
        QVERIFY2(!atBrowser.is_null(), "the page gets the bot's message");
        QCOMPARE(atBrowser["name"].get<std::string>(), std::string("bot"));
        QVERIFY2(!chat(app.events, "from the bot").is_null(), "the application gets it");

        browser.command("say from the page");
        const Json atBot = chat(bot, "from the page");
        QVERIFY2(!atBot.is_null(), "the bot gets the page's message");
        QCOMPARE(atBot["from"].get<std::string>(), browserId);
        QCOMPARE(atBot["name"].get<std::string>(), std::string("chromium"));
        QVERIFY2(!chat(app.events, "from the page").is_null(), "the application gets it");

        // Opens the chat panel so that the typed text has somewhere to go. The same button closes
        // it again after the flood.
        app.click(app.chatButton());
        app.type("from the app");
        app.key("Return");
        const Json fromApp = chat(bot, "from the app");
        QVERIFY2(!fromApp.is_null(), "the bot gets the application's message");
        QCOMPARE(fromApp["from"].get<std::string>(), appId);
        QVERIFY2(!chat(browser, "from the app").is_null(), "the page gets it");

        // The page floods the others, past every rule: they drop the excess, and what the
        // bot says then still comes through at once.
        browser.command("flood 3000");
        // The bot speaks only once the page has reported its flood, so its message meets receivers
        // that have the flood to deal with. It must not be dropped along with the excess of
        // another peer.
        QVERIFY(!browser.waitForEvent("flooded").is_null());
        bot.command("say after the flood");
        QVERIFY2(!chat(app.events, "after the flood").is_null(), "the application still answers");
        app.click(app.chatButton());  // closes the panel: the window takes input
        // Adds one for each text that begins with "flood ", as a true comparison counts as 1.
        // "after the flood" does not begin so and stays out of the count.
        const auto floodsIn = [](const EventLog& log) {
            int count = 0;
            for (const Json& e : log.events("chat")) {
                count += e["text"].get<std::string>().starts_with("flood ");
            }
            return count;
        };
        // Of 3000 messages at most 100 may be taken in. The lower bound matters too: a count of 0
        // would mean that the flood never reached the application, and the limit would have been
        // tested on nothing.
        QVERIFY2(floodsIn(app.events) >= 1 && floodsIn(app.events) <= 100,
                 std::to_string(floodsIn(app.events)).c_str());
        QVERIFY2(floodsIn(bot) <= 100, std::to_string(floodsIn(bot)).c_str());
        QVERIFY(bot.leave());
    }

    // A peer that negotiates no data channel still talks; a message to it says it did not
    // get through, and the others still get theirs.
    void aPeerWithoutAChannelStillTalks() {
        BrowserPage page;
        ServerProcess server({"--allow-origin", page.origin()});
        BotProcess bot(server.address(), "bot", {"--tone", "500"});
        QVERIFY(!bot.waitForEvent("login-success").is_null());
        BotProcess other(server.address(), "other");
        // A stream from `other` also shows that it has joined, which is why its login is not
        // awaited separately.
        QVERIFY(bot.waitForRemoteStreams(1, 15000));
        QUrlQuery settings;
        settings.addQueryItem("server", server.address());
        settings.addQueryItem("name", "older");
        settings.addQueryItem("no-chat", "1");
        BrowserProcess older(page, settings);
        QVERIFY2(!older.waitForEvent("login-success", 20000).is_null(), "the page logs in");
        const std::string olderId = older.id();
        // The number is the total, not the newly arrived: `other` was the first, the page is the
        // second.
        QVERIFY(bot.waitForRemoteStreams(2, 20000));
        // 500 is the tone the bot was started with above; the two have to change together.
        QVERIFY2(older.hears(bot.id(), 500, 15000), "the voice is as before");

        const std::size_t from = bot.size();
        bot.command("say are you there");
        QVERIFY(!chatWith(other, "are you there").is_null());
        QVERIFY2(!bot.waitFor(
                         [&](const Json& e) {
                             return e["event"] == "chat-delivery" && e["to"] == olderId &&
                                    e["state"] == "not-delivered";
                         },
                         25000, from)
                      .is_null(),
                 "the message to the peer without a channel is not delivered");
        // Looked at only after the sender has reported the failure, so an empty log does not
        // merely mean that the message is still on its way.
        QVERIFY(older.events("chat").empty());
        QVERIFY(bot.leave() && other.leave());
    }

    // Each bot reaches the server through a proxy of its own, whose callback keeps a copy of what
    // passes. After the chat, those copies and the server's log are searched for the text.
    void threeChatBothWaysAndTheServerSeesNone() {
        ServerProcess server;
        // Every frame a participant sends the server passes here.
        std::vector<std::string> toServer;
        // The order of declaration counts: locals are destroyed in reverse, so the bots go first,
        // then the links, and last `toServer`, which the links' callbacks write to. The pointers
        // also keep each bot in place while the vector grows.
        std::vector<std::unique_ptr<DroppingProxy>> links;
        std::vector<std::unique_ptr<BotProcess>> bots;
        for (const char* name : {"ann", "ben", "cai"}) {
            links.push_back(std::make_unique<DroppingProxy>(server.address()));
            // Set before the bot starts, so that its login is caught as well. The callback could
            // alter the message but only copies it.
            links.back()->rewrite([&](Json& message) { toServer.push_back(message.dump()); });
            bots.push_back(std::make_unique<BotProcess>(links.back()->address(), name));
            QVERIFY(!bots.back()->waitForEvent("login-success").is_null());
        }
        BotProcess& ann = *bots[0];
        BotProcess& ben = *bots[1];
        BotProcess& cai = *bots[2];
        for (auto& bot : bots) {
            QVERIFY(bot->waitForRemoteStreams(2, 15000));
        }

        // Distinctive enough not to turn up in signaling by chance. The searches below use only
        // its beginning, "marker-7f3c9a2e", so a text cut short would be found too.
        const std::string marker = "marker-7f3c9a2e-only-peers-see-this";
        std::size_t sentFrom = ann.size();
        ann.command(QString::fromStdString("say " + marker));
        for (BotProcess* receiver : {&ben, &cai}) {
            const Json got = chatWith(*receiver, marker);
            QVERIFY2(!got.is_null(), "each of the others gets it");
            QCOMPARE(got["from"].get<std::string>(), ann.id());
            QCOMPARE(got["name"].get<std::string>(), std::string("ann"));
        }
        // Both checks start from the same index, because the two deliveries may be reported in
        // either order.
        QVERIFY(deliveredTo(ann, ben.id(), sentFrom));
        QVERIFY(deliveredTo(ann, cai.id(), sentFrom));

        ben.command("say back from ben");
        QVERIFY(!chatWith(ann, "back from ben").is_null());
        QVERIFY(!chatWith(cai, "back from ben").is_null());
        cai.command("say and from cai");
        QVERIFY(!chatWith(ann, "and from cai").is_null());
        QVERIFY(!chatWith(ben, "and from cai").is_null());
        // Ann has one message from ben and one from cai, ben one from ann and one from cai. A
        // duplicate, or a sender's own message coming back as a "chat" event, would make it 3.
        QVERIFY(ann.events("chat").size() == 2 && ben.events("chat").size() == 2);

        QVERIFY(!toServer.empty());  // the links did carry the signaling
        for (const std::string& frame : toServer) {
            QVERIFY2(frame.find("marker-7f3c9a2e") == std::string::npos, frame.c_str());
        }
        QVERIFY(!server.log().contains("marker-7f3c9a2e"));
        for (auto& bot : bots) {
            QVERIFY(bot->leave());
        }
    }

    // Ben's receipt of the first message settles that it was out before `late` is even started, so
    // it cannot count as a message sent after the join.
    void aLateJoinerGetsOnlyWhatComesAfter() {
        ServerProcess server;
        BotProcess ann(server.address(), "ann");
        QVERIFY(!ann.waitForEvent("login-success").is_null());
        BotProcess ben(server.address(), "ben");
        QVERIFY(ann.waitForRemoteStreams(1, 15000));
        ann.command("say before you came");
        QVERIFY(!chatWith(ben, "before you came").is_null());

        BotProcess late(server.address(), "late");
        QVERIFY(late.waitForRemoteStreams(2, 15000));
        ann.command("say after you came");
        QVERIFY(!chatWith(late, "after you came").is_null());
        QCOMPARE(late.events("chat").size(), 1u);  // nothing of what came before
        QVERIFY(ann.leave() && ben.leave() && late.leave());
    }

    // The text goes peer to peer: a link to the server that is down does not hold it up.
    void aMessageReachesOneWhoseServerLinkIsDown() {
        ServerProcess server({"--grace", "30"});
        // Only ben goes through the proxy; ann's link is direct and stays up throughout.
        DroppingProxy benLink(server.address());
        BotProcess ann(server.address(), "ann");
        QVERIFY(!ann.waitForEvent("login-success").is_null());
        BotProcess ben(benLink.address(), "ben");
        QVERIFY(ann.waitForRemoteStreams(1, 15000) && ben.waitForRemoteStreams(1, 15000));
        ann.command("say first");
        QVERIFY(!chatWith(ben, "first").is_null());  // the channel is open

        benLink.setAway(true);
        const QString benGone = "connection closed " + QString::fromStdString(ben.id());
        // Waits until the server itself has logged the loss of ben's connection. Without this the
        // next message could be sent while the link is still up, and the test would prove nothing.
        QVERIFY(QTest::qWaitFor([&] { return server.log().contains(benGone); }, 15000));
        ann.command("say while you reconnect");
        QVERIFY(!chatWith(ben, "while you reconnect").is_null());
        // The other direction: here the sender is the one without a server link.
        ben.command("say heard you");
        QVERIFY(!chatWith(ann, "heard you").is_null());
        benLink.setAway(false);
        // The last message is sent after ben has reported his return, to show that reconnecting
        // leaves the chat working.
        QVERIFY(!ben.waitForEvent("reconnected", 20000).is_null());
        ann.command("say after");
        QVERIFY(!chatWith(ben, "after").is_null());
        QVERIFY(ann.leave() && ben.leave());
    }

    // First a table of single messages, each either refused with a reason or shown in a given
    // form, then a flood on the same pair of bots.
    void hostileInput() {
        ServerProcess server;
        BotProcess ann(server.address(), "ann");
        QVERIFY(!ann.waitForEvent("login-success").is_null());
        BotProcess ben(server.address(), "ben");
        QVERIFY(ann.waitForRemoteStreams(1, 15000));
        ann.command("say ready");
        QVERIFY(!chatWith(ben, "ready").is_null());

        // With both `refused` and `shown` null, the text has to arrive exactly as it was said.
        struct Case {
            const char* name;
            QByteArray said;
            const char* refused;  // or null: then it arrives as `shown`
            const char* shown;
        };
        // The first two rows pin the limit: 4096 bytes pass, one more is refused. In "controls"
        // only the control bytes go, so "[31m" stays as plain text. The "bidi override" literal is
        // split because the "e" of "evil" is a hex digit and would be read as part of the escape
        // before it.
        const std::vector<Case> cases{
            {"4096 bytes", QByteArray(4096, 'a'), nullptr, nullptr},
            {"4097 bytes", QByteArray(4097, 'b'), "too-long", nullptr},
            {"invalid UTF-8", QByteArray("bad \xC0\xAF bytes"), "not-utf8", nullptr},
            {"blank", QByteArray("   "), "empty", nullptr},
            {"controls", QByteArray("esc\x1B[31mred\x07"), nullptr, "esc[31mred"},
            {"bidi override",
             QByteArray("name\xE2\x80\xAE"
                        "evil"),
             nullptr, "nameevil"},
            {"zero-width run", QByteArray("z\xE2\x80\x8B\xE2\x80\x8B\xE2\x80\x8Bw"), nullptr, "zw"},
        };
        for (const Case& c : cases) {
            // All cases share the two logs, so each notes where it starts; otherwise the refusal
            // of "4097 bytes" would also answer for "invalid UTF-8".
            const std::size_t annFrom = ann.size();
            const std::size_t benFrom = ben.size();
            // Written as raw bytes: a `QString`, which `command` takes, cannot carry invalid UTF-8
            // unchanged.
            ann.writeLine("say " + c.said);
            if (c.refused != nullptr) {
                const Json refused = refusal(ann, annFrom);
                QVERIFY2(!refused.is_null(), c.name);
                QCOMPARE(refused["reason"].get<std::string>(), std::string(c.refused));
                continue;
            }
            const std::string shown = c.shown != nullptr ? c.shown : c.said.toStdString();
            QVERIFY2(!chatWith(ben, shown, benFrom).is_null(), c.name);
        }
        // Nothing refused reached the other side.
        for (const Json& e : ben.events("chat")) {
            // Looks for pieces of the too-long and the invalid text. The cases after them in the
            // table have arrived by now, so a leaked one has had time to show.
            const std::string text = e["text"].get<std::string>();
            QVERIFY2(
                text.find("bbbb") == std::string::npos && text.find("bad ") == std::string::npos,
                text.c_str());
        }

        // A flood: the sender keeps to the rate, and what it lets through arrives.
        const std::size_t annFrom = ann.size();
        const std::size_t benFrom = ben.size();
        for (int i = 0; i < 300; ++i) {
            ann.command(QString("say flood %1").arg(i));
        }
        // One refusal for whatever reason is enough here; how many messages got through is counted
        // below.
        QVERIFY(!refusal(ann, annFrom).is_null());
        const auto floods = [&] {
            int count = 0;
            for (std::size_t i = benFrom; i < ben.all().size(); ++i) {
                const Json& e = ben.all()[i];
                count += e["event"] == "chat" && e["text"].get<std::string>().starts_with("flood ");
            }
            return count;
        };
        // The flood's first message has to pass, so the limit allows a burst before it refuses.
        QVERIFY(!chatWith(ben, "flood 0", benFrom).is_null());
        ann.command("say after the flood");  // queued behind it, maybe refused: then again
        // Each round gives the message a second to arrive and then says it again, for up to 20
        // seconds. Several copies may arrive, which does no harm, as the first one ends the wait.
        QVERIFY(QTest::qWaitFor(
            [&] {
                if (!ben.waitFor(
                            [](const Json& e) {
                                return e["event"] == "chat" && e["text"] == "after the flood";
                            },
                            1000, benFrom)
                         .is_null()) {
                    return true;
                }
                ann.command("say after the flood");
                return false;
            },
            20000));
        // Of 300 messages 10 to 99 may arrive: fewer would mean that the sender blocks ordinary
        // bursts, more that it hardly limits at all.
        QVERIFY2(floods() >= 10 && floods() < 100, std::to_string(floods()).c_str());
        QVERIFY(ann.leave() && ben.leave());
    }
};

// Provides `main`, which runs the private slots as tests. The include after it brings in the code
// that moc generates for a `Q_OBJECT` class defined in a .cpp file.
QTEST_MAIN(ChatCallTest)
#include "chat_call_test.moc"
