// Text chat over data channels on a fake engine: the format on the wire, what the sender
// refuses and the receiver drops, delivery to each peer, the rate limit, and the one
// channel per connection that the mesh makes and takes.
#include <QTest>

#include "json_compare.h"
#include "service_fixture.h"

using namespace talvoro;
using namespace talvoro::testing;
using Access = SignalingTestAccess;
using namespace std::chrono_literals;

namespace {

struct Received {
    std::string from;
    std::string text;
};

// The defaulted comparison covers all three fields, so a test can compare a whole vector of
// reports at once, their order included.
struct Delivery {
    Chat::MessageId id;
    std::string to;
    ChatDelivery state;
    bool operator==(const Delivery&) const = default;
};

// A chat with the given peers, each with one channel of the test's, and what it reports.
struct ChatFixture {
    // Both callbacks capture this, so a fixture has to stay where it was built: a copy or a move
    // would go on reporting into the old object.
    explicit ChatFixture(ChatLimits limits = {}) : chat(limits) {
        chat.onMessage = [this](const std::string& from, const std::string& text) {
            received.push_back({from, text});
        };
        chat.onDelivery = [this](Chat::MessageId id, const std::string& to, ChatDelivery state) {
            deliveries.push_back({id, to, state});
        };
    }

    // The open state is set before the chat gets the channel, so the chat never sees it change
    // unless a test calls openNow or closeNow. The returned pointer is the test's handle on the
    // far end: sent holds what went out, receive brings something in.
    std::shared_ptr<FakeDataChannel> channelTo(const std::string& peerId, bool open = true) {
        auto channel = std::make_shared<FakeDataChannel>("chat");
        channel->open = open;
        chat.addChannel(peerId, channel);
        return channel;
    }

    // For tests where a refusal means the setup is broken. It ends the program with the reason,
    // because QVERIFY returns without a value and cannot be used in a function that has to return
    // an id.
    Chat::MessageId sendOk(const std::string& text) {
        auto result = chat.send(text);
        if (const auto* refused = std::get_if<Chat::Refused>(&result)) {
            qFatal("refused: %s", refused->reason.c_str());
        }
        return std::get<Chat::MessageId>(result);
    }

    Chat chat;
    std::vector<Received> received;
    std::vector<Delivery> deliveries;
};

// Acceptance is reported as "sent", so one expected string per row covers both outcomes.
std::string refusalOf(Chat& chat, const std::string& text) {
    auto result = chat.send(text);
    const auto* refused = std::get_if<Chat::Refused>(&result);
    return refused != nullptr ? refused->reason : "sent";
}

}  // namespace

class ChatTest : public QObject {
    Q_OBJECT
private slots:
    void messageGoesOutAsJsonTextAndComesInWithItsSender() {
        ChatFixture f;
        auto toA = f.channelTo("a");
        // The quotes in the text have to be escaped on the wire. The result is compared as parsed
        // JSON, so spacing and member order do not matter.
        const auto id = f.sendOk("hello \"you\"");
        QCOMPARE(toA->sent.size(), 1u);
        COMPARE_JSON(Json::parse(toA->sent[0]),
                     (Json{{"type", "chat"}, {"text", "hello \"you\""}}));
        // No event loop runs between the send and this check, so with an open channel the Sent
        // report has to come from within send itself.
        QVERIFY((f.deliveries == std::vector<Delivery>{{id, "a", ChatDelivery::Sent}}));

        toA->receive(R"({"type":"chat","text":"hi back"})");
        QCOMPARE(f.received.size(), 1u);
        QCOMPARE(f.received[0].from, std::string("a"));
        QCOMPARE(f.received[0].text, std::string("hi back"));
    }

    // The limit counts bytes of UTF-8 and includes its last value: 4096 passes and 4097 does not.
    // The other rows are malformed or blank text, each with its own reason.
    void senderRefusesWithAReason_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("reason");
        QTest::newRow("4096 bytes") << QByteArray(4096, 'x') << "sent";
        QTest::newRow("4097 bytes") << QByteArray(4097, 'x') << "too-long";
        // 1366 three-byte characters: 4098 bytes though only 1366 characters.
        QTest::newRow("4098 bytes of euros")
            << QByteArray("\xE2\x82\xAC").repeated(1366) << "too-long";
        QTest::newRow("lone continuation byte") << QByteArray("a\x80z") << "not-utf8";
        // C0 AF spells "/" (U+002F) in two bytes where one is enough, which UTF-8 forbids.
        QTest::newRow("overlong slash") << QByteArray("\xC0\xAF") << "not-utf8";
        // These three bytes would decode to U+D800, half of a UTF-16 pair and not a character.
        QTest::newRow("surrogate") << QByteArray("\xED\xA0\x80") << "not-utf8";
        // This would decode to U+110000, one past the last code point.
        QTest::newRow("beyond U+10FFFF") << QByteArray("\xF4\x90\x80\x80") << "not-utf8";
        // E2 announces three bytes, but the text ends after two of them.
        QTest::newRow("cut short") << QByteArray("ab\xE2\x82") << "not-utf8";
        QTest::newRow("empty") << QByteArray() << "empty";
        QTest::newRow("blank") << QByteArray(" \n\t ") << "empty";
        QTest::newRow("emoji") << QByteArray("\xF0\x9F\x91\x8B") << "sent";
    }
    void senderRefusesWithAReason() {
        QFETCH(QByteArray, text);
        QFETCH(QString, reason);
        ChatFixture f;
        auto toA = f.channelTo("a");
        QCOMPARE(QString::fromStdString(refusalOf(f.chat, text.toStdString())), reason);
        // A refused text must leave nothing on the channel, so the count is checked as well as the
        // reason.
        QCOMPARE(toA->sent.size(), reason == "sent" ? 1u : 0u);
    }

    void receiverDropsWhatIsNotAValidMessage_data() {
        QTest::addColumn<QByteArray>("wire");
        QTest::newRow("not JSON") << QByteArray("hello");
        QTest::newRow("unknown type") << QByteArray(R"({"type":"sticker","text":"x"})");
        QTest::newRow("no type") << QByteArray(R"({"text":"x"})");
        QTest::newRow("text not a string") << QByteArray(R"({"type":"chat","text":42})");
        QTest::newRow("an array") << QByteArray(R"(["chat","x"])");
        // A raw string would keep \xC0 as four characters, so this row uses an ordinary literal to
        // get the real bytes onto the wire.
        QTest::newRow("invalid UTF-8") << QByteArray("{\"type\":\"chat\",\"text\":\"a\xC0\xAF\"}");
        // The wire is plain ASCII here. Only the decoded escape is bad: a high surrogate with no
        // low one after it has no UTF-8 form.
        QTest::newRow("lone surrogate escape") << QByteArray(R"({"type":"chat","text":"\ud800"})");
        QTest::newRow("4097 bytes")
            << QByteArray(R"({"type":"chat","text":")") + QByteArray(4097, 'x') + "\"}";
        QTest::newRow("blank") << QByteArray(R"({"type":"chat","text":"  "})");
        // The brackets balance, and an unknown member alone does no harm, so the depth of 5000 is
        // what gets this message dropped.
        QTest::newRow("deeply nested") << QByteArray(R"({"type":"chat","text":"x","n":)") +
                                              QByteArray(5000, '[') + QByteArray(5000, ']') + "}";
    }
    void receiverDropsWhatIsNotAValidMessage() {
        QFETCH(QByteArray, wire);
        ChatFixture f;
        auto fromA = f.channelTo("a");
        fromA->receive(wire.toStdString());
        QCOMPARE(f.received.size(), 0u);
        // A good message on the same channel shows that the bad one neither closed it nor ended
        // the listening.
        fromA->receive(R"({"type":"chat","text":"still here","extra":1})");
        QCOMPARE(f.received.size(), 1u);  // and a member it does not know is no harm
    }

    void receivedTextIsMadeSafeToShow_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("shown");
        // The bytes are U+202E. The literal is split because a hex escape takes in every hex digit
        // that follows: unsplit, \xAE would swallow "def". The rows below with "b" on its own line
        // are split for the same reason.
        QTest::newRow("right-to-left override") << QByteArray(
                                                       "abc\xE2\x80\xAE"
                                                       "def")
                                                << QByteArray("abcdef");
        QTest::newRow("isolates") << QByteArray("\xE2\x81\xA6x\xE2\x81\xA9") << QByteArray("x");
        QTest::newRow("marks") << QByteArray(
                                      "a\xE2\x80\x8F"
                                      "b")
                               << QByteArray("ab");
        // Escape, bell and carriage return go, but the printable "[2J" stays: characters are
        // removed one by one, not whole terminal sequences.
        QTest::newRow("controls") << QByteArray("a\x1B[2Jb\x07\r") << QByteArray("a[2Jb");
        // C2 9B is U+009B, a control character that takes two bytes in UTF-8, so a check for
        // single bytes below 0x20 would miss it.
        QTest::newRow("C1 control") << QByteArray(
                                           "a\xC2\x9B"
                                           "b")
                                    << QByteArray("ab");
        QTest::newRow("line break and tab kept") << QByteArray("a\n\tb") << QByteArray("a\n\tb");
        // Two U+200B and one U+FEFF vanish completely, unlike the joiners in the next row.
        QTest::newRow("zero-width run") << QByteArray(
                                               "a\xE2\x80\x8B\xE2\x80\x8B\xEF\xBB\xBF"
                                               "b")
                                        << QByteArray("ab");
        // U+200D cannot simply be removed, as emoji sequences are built with it. Three in a row
        // shrink to one, and the single joiner between two emoji in the last row stays.
        QTest::newRow("joiner run to one") << QByteArray(
                                                  "a\xE2\x80\x8D\xE2\x80\x8D\xE2\x80\x8D"
                                                  "b")
                                           << QByteArray(
                                                  "a\xE2\x80\x8D"
                                                  "b");
        QTest::newRow("family emoji kept")
            << QByteArray("\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7")
            << QByteArray("\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7");
    }
    void receivedTextIsMadeSafeToShow() {
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, shown);
        ChatFixture f;
        auto fromA = f.channelTo("a");
        // Building the message with dump escapes the control characters, so it is valid JSON and
        // the text reaches the clean-up instead of being dropped by the parser.
        fromA->receive(Json{{"type", "chat"}, {"text", text.toStdString()}}.dump());
        QCOMPARE(f.received.size(), 1u);
        QCOMPARE(QByteArray::fromStdString(f.received[0].text), shown);
    }

    void eachPeerIsToldApart() {
        ChatFixture f;
        auto toA = f.channelTo("a");
        auto toB = f.channelTo("b", false);  // its channel opens later
        f.chat.addPeer("c");                 // no channel at all yet
        const auto id = f.sendOk("one");
        // Each peer gets its own report for the same id: a's channel is open, while b and c have
        // to wait, whether their channel is closed or does not exist yet.
        QVERIFY((f.deliveries == std::vector<Delivery>{{id, "a", ChatDelivery::Sent},
                                                       {id, "b", ChatDelivery::Pending},
                                                       {id, "c", ChatDelivery::Pending}}));
        const auto second = f.sendOk("two");
        f.deliveries.clear();
        // Opening the channel sends what was waiting in the order it was written, with one Sent
        // report for each message.
        toB->openNow();
        QVERIFY((f.deliveries == std::vector<Delivery>{{id, "b", ChatDelivery::Sent},
                                                       {second, "b", ChatDelivery::Sent}}));
        QCOMPARE(toB->sent.size(), 2u);
        COMPARE_JSON(Json::parse(toB->sent[0]), (Json{{"type", "chat"}, {"text", "one"}}));
        f.deliveries.clear();
        // Removing a peer settles all that was still pending for it, so no message is left as
        // Pending for good.
        f.chat.removePeer("c");  // it left before its channel opened
        QVERIFY((f.deliveries == std::vector<Delivery>{{id, "c", ChatDelivery::NotDelivered},
                                                       {second, "c", ChatDelivery::NotDelivered}}));
    }

    void aChannelThatDoesNotOpenInTimeMeansNotDelivered() {
        ChatLimits limits;
        limits.openWait = 200ms;
        ChatFixture f(limits);
        auto toA = f.channelTo("a", false);
        const auto id = f.sendOk("late");
        // The first report is Pending, made during the send. The second comes from a timer after
        // 200 ms, so the check has to keep the event loop running until it is there.
        QTRY_VERIFY_WITH_TIMEOUT(f.deliveries.size() == 2, 5000);
        QVERIFY((f.deliveries[1] == Delivery{id, "a", ChatDelivery::NotDelivered}));
        toA->openNow();
        QCOMPARE(toA->sent.size(), 0u);  // what was given up on is not sent after all
    }

    void aPeerThatFloodsIsThrottled() {
        ChatLimits limits;
        limits.burst = 20;
        // At this rate one more message is allowed only after 1000 seconds, so exactly the burst
        // of 20 gets through out of 1000.
        limits.perSecond = 0.001;  // nothing comes back during the test
        ChatFixture f(limits);
        auto fromA = f.channelTo("a");
        auto fromB = f.channelTo("b");
        for (int i = 0; i < 1000; ++i) {
            fromA->receive(R"({"type":"chat","text":"flood"})");
        }
        QCOMPARE(f.received.size(), 20u);
        fromB->receive(R"({"type":"chat","text":"other peer"})");
        QCOMPARE(f.received.size(), 21u);  // one peer's flood costs the others nothing
        QCOMPARE(f.received.back().from, std::string("b"));
    }

    // The same two limits that throttle a receiver hold for send: with a burst of 3 the fourth
    // text is refused, and nothing of it reaches the channel.
    void theSenderKeepsToTheLimitItself() {
        ChatLimits limits;
        limits.burst = 3;
        limits.perSecond = 0.001;
        ChatFixture f(limits);
        auto toA = f.channelTo("a");
        for (int i = 0; i < 3; ++i) {
            f.sendOk("ok");
        }
        QCOMPARE(QString::fromStdString(refusalOf(f.chat, "more")), QString("too-fast"));
        QCOMPARE(toA->sent.size(), 3u);
    }

    // All channels belong to one peer and each carries one message, so the number received equals
    // the number of channels the chat listens to.
    void aPeerOpensNoMoreThanAFewChannels() {
        ChatFixture f;
        std::vector<std::shared_ptr<FakeDataChannel>> opened;
        for (int i = 0; i < 100; ++i) {
            opened.push_back(f.channelTo("a"));
        }
        for (int i = 0; i < 100; ++i) {
            opened[i]->receive(R"({"type":"chat","text":"hi"})");
        }
        QCOMPARE(f.received.size(), 4u);  // only the channels taken are listened to
    }

    // Two channels to one peer can exist at once. When the first closes, the message takes the
    // other, and goes out only once.
    void aClosedChannelGivesWayToTheOtherOne() {
        ChatFixture f;
        auto ours = f.channelTo("a");
        auto theirs = f.channelTo("a");
        ours->closeNow();
        f.sendOk("via theirs");
        QCOMPARE(ours->sent.size(), 0u);
        QCOMPARE(theirs->sent.size(), 1u);
    }

    // The mesh: the side that makes the first offer makes the channel; the other takes the
    // peer's; a peer that leaves takes its chat along.
    void meshMakesOneChannelOnTheOfferingSideAndTakesThePeers() {
        ServiceFixture f;
        f.join();
        // The cast holds because the fake engine makes the connections. waitFor runs the event
        // loop until the coroutine is done, so the channel count can be checked right after it.
        auto offering = std::static_pointer_cast<FakePeerConnection>(
            QCoro::waitFor(Access::createPeerConnection(f.service, "p", true)));
        QCOMPARE(offering->dataChannels.size(), 1u);
        QCOMPARE(offering->dataChannels[0]->label(), std::string("chat"));
        auto answering = std::static_pointer_cast<FakePeerConnection>(
            QCoro::waitFor(Access::createPeerConnection(f.service, "q", false)));
        QCOMPARE(answering->dataChannels.size(), 0u);
        auto fromQ = std::make_shared<FakeDataChannel>("chat");
        // Already open when handed over, so q gets the message at once. Nobody opens the channel
        // made for p, which is why its report below is Pending.
        fromQ->open = true;
        QVERIFY(answering->handlers.onDataChannel);
        answering->handlers.onDataChannel(fromQ);

        std::vector<Delivery> deliveries;
        f.service.chat().onDelivery = [&](Chat::MessageId id, const std::string& to,
                                          ChatDelivery state) {
            deliveries.push_back({id, to, state});
        };
        auto sent = f.service.chat().send("to both");
        const auto id = std::get<Chat::MessageId>(sent);
        QVERIFY((deliveries == std::vector<Delivery>{{id, "p", ChatDelivery::Pending},
                                                     {id, "q", ChatDelivery::Sent}}));
        QCOMPARE(fromQ->sent.size(), 1u);
        deliveries.clear();
        // The server's notice that p left has to reach the chat through the mesh, which then gives
        // up p's waiting message. Nothing is reported for q.
        f.receive(Json{{"type", "user-left"}, {"userId", "p"}});
        QVERIFY((deliveries == std::vector<Delivery>{{id, "p", ChatDelivery::NotDelivered}}));
        // Nothing of the chat went through the server.
        for (const Json& message : f.sent()) {
            QVERIFY2(message.dump().find("to both") == std::string::npos, message.dump().c_str());
        }
    }

    void aConnectionWithoutAChannelStillNegotiates() {
        ServiceFixture f;
        // The fake engine fails this call by name on connections made from now on. Chat is an
        // extra: without its channel the offer still has to go out.
        f.engine.failingOnNewConnections = {"createDataChannel"};
        f.join();
        QCoro::waitFor(Access::createPeerConnection(f.service, "p", true));
        QCOMPARE(f.sentOfType("offer", 1).size(), 1u);
    }
};

// The chat's timers and the service's connection need an event loop, but no window system.
QTEST_GUILESS_MAIN(ChatTest)
#include "chat_test.moc"
