// "mic-status" on talvoro-server: relayed to every other member only when it changes, kept
// for "existing-users", refused when malformed, and held to the relay budgets, as
// "share-advertise" is.
#include <QTest>
#include <array>
#include <chrono>

#include "json_compare.h"
#include "recording_client.h"
#include "server/dispatcher.h"
#include "server_clients.h"

using namespace talvoro;
using namespace talvoro::testing;

namespace {

Json micStatus(const Json& muted, const Json& deafened = Json()) {
    Json message{{"type", "mic-status"}, {"muted", muted}};
    if (!deafened.is_null()) {
        message["deafened"] = deafened;
    }
    return message;
}

// The "mic-status" messages `receiver` gets before its first "request-share", each checked
// to come from `senderId` and given without that member.
std::vector<Json> micStatusesBeforeARequest(JsonClient& receiver, const std::string& senderId) {
    std::vector<Json> relayed;
    for (std::optional<Json> message = receiver.next();
         message && (*message)["type"] != "request-share"; message = receiver.next()) {
        if ((*message)["type"] == "mic-status") {
            if ((*message)["senderId"] != senderId) {
                qWarning("a mic-status from %s", message->dump().c_str());
                return {};
            }
            message->erase("senderId");
            relayed.push_back(*message);
        }
    }
    return relayed;
}

}  // namespace

class MicStatusTest : public QObject, protected ServerClients {
    Q_OBJECT

private slots:
    void init() { m_server = std::make_unique<ServerProcess>(QStringList{"--grace", "3"}); }
    void cleanup() { dropServerAndClients(); }

    void relayedToEveryoneElseOnlyOnChange() {
        JsonClient& a = client();
        const std::string idA = a.login("alice");
        JsonClient& b = client();
        const std::string idB = b.login("bob");
        JsonClient& c = client();
        const std::string idC = c.login("carol");
        const std::vector<std::pair<Json, Json>> sent{
            {true, nullptr}, {true, nullptr}, {false, nullptr}, {true, true},
            {true, true},    {true, false},   {false, false},   {false, false}};
        for (const auto& [muted, deafened] : sent) {
            a.send(micStatus(muted, deafened));
        }
        for (const std::string& id : {idB, idC}) {  // after them, in order
            a.send(Json{{"type", "request-share"}, {"targetId", id}});
        }
        const std::vector<Json> expected{micStatus(true), micStatus(false), micStatus(true, true),
                                         micStatus(true, false), micStatus(false, false)};
        for (JsonClient* other : {&b, &c}) {
            const std::vector<Json> relayed = micStatusesBeforeARequest(*other, idA);
            QCOMPARE(relayed.size(), expected.size());
            for (std::size_t i = 0; i < expected.size(); ++i) {
                QCOMPARE(relayed[i].dump(), expected[i].dump());
            }
        }
        QVERIFY(a.quietFor("mic-status", 100));  // never back to the sender
    }

    void existingUsersCarryItToANewcomer() {
        JsonClient& a = client();
        const std::string idA = a.login("alice");
        JsonClient& b = client();
        const std::string idB = b.login("bob");
        JsonClient& silent = client();
        silent.login("page");  // never says anything of its microphone
        a.send(micStatus(true, true));
        b.send(micStatus(false));
        silent.expect("mic-status");
        silent.expect("mic-status");

        JsonClient& d = client();
        d.login("dave");
        const Json users = d.expect("existing-users")["users"];
        QCOMPARE(users.size(), 3u);
        COMPARE_JSON(users[0], (Json{{"id", idA},
                                     {"username", "alice"},
                                     {"isSharing", false},
                                     {"isMuted", true},
                                     {"isDeafened", true}}));
        COMPARE_JSON(
            users[1],
            (Json{{"id", idB}, {"username", "bob"}, {"isSharing", false}, {"isMuted", false}}));
        QVERIFY(!users[2].contains("isMuted") && !users[2].contains("isDeafened"));
    }

    // The server keeps the state of an id through its grace period; a restarted server knows
    // nothing until the client says it again after its login.
    void keptThroughAReconnectForgottenByARestart() {
        JsonClient& a = client();
        const std::string idA = a.login("alice");
        const std::string token = a.resumeToken;
        a.send(micStatus(true));
        JsonClient& b = client();
        b.login("bob");
        COMPARE_JSON(b.expect("existing-users")["users"][0]["isMuted"], true);

        a.socket.abort();  // a lost link: the id waits for its return
        JsonClient& back = client();
        QCOMPARE(back.login("alice", idA, token), idA);
        back.send(micStatus(true));  // said again after the login: nothing new
        QVERIFY(b.quietFor("mic-status", 300));

        m_server->kill();
        m_server->restart();
        JsonClient& again = client();
        QCOMPARE(again.login("alice", idA, token), idA);
        JsonClient& newcomer = client();
        newcomer.login("carol");
        QVERIFY(!newcomer.expect("existing-users")["users"][0].contains("isMuted"));
        again.send(micStatus(true));
        const Json relayed = newcomer.expect("mic-status");
        COMPARE_JSON(relayed["senderId"], idA);
        COMPARE_JSON(relayed["muted"], true);
    }

    void malformedIsDroppedAndChangesNothing_data() {
        QTest::addColumn<QString>("text");
        QTest::newRow("muted as text") << R"({"type":"mic-status","muted":"true"})";
        QTest::newRow("muted as number") << R"({"type":"mic-status","muted":1})";
        QTest::newRow("muted null") << R"({"type":"mic-status","muted":null})";
        QTest::newRow("muted missing") << R"({"type":"mic-status","deafened":true})";
        QTest::newRow("deafened as text")
            << R"({"type":"mic-status","muted":true,"deafened":"yes"})";
        QTest::newRow("deafened null") << R"({"type":"mic-status","muted":true,"deafened":null})";
    }
    void malformedIsDroppedAndChangesNothing() {
        QFETCH(QString, text);
        JsonClient& a = client();
        const std::string idA = a.login("alice");
        JsonClient& b = client();
        const std::string idB = b.login("bob");
        a.sendText(text);
        a.send(Json{{"type", "request-share"}, {"targetId", idB}});
        QVERIFY(micStatusesBeforeARequest(b, idA).empty());
        JsonClient& c = client();
        c.login("carol");
        QVERIFY(!c.expect("existing-users")["users"][0].contains("isMuted"));
        QVERIFY(a.connected());
        QVERIFY(m_server->log().contains("mic-status without a boolean"));
    }

    // Before a login it is refused like any other message.
    void beforeLoginGoesNowhere() {
        JsonClient& a = client();
        a.login("alice");
        JsonClient& stranger = client();
        stranger.send(micStatus(true));
        QVERIFY(a.quietFor("mic-status", 300));
        QVERIFY(m_server->log().contains("\"mic-status\" before login"));
    }

    // Each change is a relay from the sender to every receiver: the pair's allowance (50 a
    // second, bursts of 100) holds it as it holds offers, and the other pairs go on. The
    // same for a screen share switched on and off.
    void heldToEachPairsRelayBudget_data() {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("member");
        QTest::newRow("mic-status") << "mic-status"
                                    << "muted";
        QTest::newRow("share-advertise") << "share-advertise"
                                         << "isSharing";
    }
    void heldToEachPairsRelayBudget() {
        QFETCH(QString, type);
        QFETCH(QString, member);
        server::ServerSettings settings;
        server::Room room(settings.grace, settings.limits);
        server::Dispatcher dispatcher(settings, room);
        std::array<RecordingClient, 2> members;  // one listens, one flips its microphone
        for (std::size_t i = 0; i < members.size(); ++i) {
            members[i].address = "127.0.0.1";
            dispatcher.connectionOpened(members[i]);
            const Json login{{"type", "login"}, {"username", "member " + std::to_string(i)}};
            dispatcher.handleText(members[i], QByteArray::fromStdString(login.dump()));
        }
        RecordingClient& bob = members[0];
        RecordingClient& flipper = members[1];
        bob.received.clear();
        const auto start = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (int i = 0; i < 150; ++i) {
            const Json flip{{"type", type.toStdString()}, {member.toStdString(), i % 2 == 0}};
            dispatcher.handleText(
                flipper, QByteArray::fromStdString(flip.dump()),
                start + std::chrono::milliseconds(i));  // within the message rate's burst
        }
        const auto relayed = static_cast<std::size_t>(
            std::count_if(bob.received.begin(), bob.received.end(),
                          [&](const Json& m) { return m["type"] == type.toStdString(); }));
        // The pair's burst, and what its allowance grew by while the loop ran.
        QVERIFY2(relayed >= 100 && relayed < 125, std::to_string(relayed).c_str());
        QVERIFY(!flipper.closed);
    }
};

QTEST_GUILESS_MAIN(MicStatusTest)
#include "mic_status_test.moc"
