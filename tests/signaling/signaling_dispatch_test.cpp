// Dispatch of incoming frames: what each message does, and what malformed ones leave behind.
#include <QTest>

#include "json_compare.h"
#include "service_fixture.h"

using namespace talvoro;
using namespace talvoro::testing;
using Access = SignalingTestAccess;

namespace {

// Expected log lines; one ending in "…" matches any line starting with the rest.
bool linesMatch(const QStringList& actual, const QStringList& expected) {
    // The sizes are compared first, so expected[i] stays in range below and a surplus line fails
    // like an absent one. An empty expected list therefore demands an empty log.
    if (actual.size() != expected.size()) {
        return false;
    }
    for (qsizetype i = 0; i < actual.size(); ++i) {
        const QString& want = expected[i];
        // The ellipsis is a single UTF-16 unit, so chopped(1) removes exactly it: "Error handling
        // message: …" accepts "Error handling message: bad entry". Three plain dots are no
        // wildcard and are compared as they stand.
        const bool ok =
            want.endsWith(u'…') ? actual[i].startsWith(want.chopped(1)) : actual[i] == want;
        if (!ok) {
            return false;
        }
    }
    return true;
}

// Turns the service's callbacks into values a test can compare. The installed lambdas hold this
// object's address, so it must stay where it is for as long as the service may call them.
struct Recorder {
    int logins = 0;
    Json existingUsers;
    // One list for joins, departures, shares and microphones, so a comparison checks their order
    // relative to each other as well. Logins and the user list are kept apart and leave no entry
    // here.
    std::vector<std::string> events;

    void install(SignalingService& service) {
        service.onLoginSuccess = [this](const std::string&) { ++logins; };
        // The second argument is taken as const auto& and ignored, so its type does not matter
        // here.
        service.onExistingUsers = [this](const Json& users, const auto&) { existingUsers = users; };
        service.onUserJoined = [this](const std::string& id, const std::string& name) {
            events.push_back("joined " + id + " " + name);
        };
        service.onUserLeft = [this](const std::string& id) { events.push_back("left " + id); };
        service.onShareStatusChanged = [this](const std::string& id, bool sharing) {
            events.push_back("share " + id + (sharing ? " true" : " false"));
        };
        service.onMicStatusChanged = [this](const std::string& id, MicStatus status) {
            // The parentheses are needed because + binds tighter than ?:. Muted and deafened for b
            // gives "mic b muted deafened", neither gives "mic b open".
            events.push_back("mic " + id + (status.muted ? " muted" : " open") +
                             (status.deafened ? " deafened" : ""));
        };
    }
};

}  // namespace

// Qt Test runs each private slot as a test, and a slot ending in _data supplies the rows for the
// one it is named after. Every test builds its own ServiceFixture, so none depends on what another
// left behind.
class SignalingDispatchTest : public QObject {
    Q_OBJECT
private slots:
    // Each frame arrives after a completed login as "me", and every row expects that id to
    // survive, the broken login-success rows included.
    void malformedFrames_data() {
        QTest::addColumn<QString>("frame");
        QTest::addColumn<bool>("withCallbacks");
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QString>("idAfter");  // the own id the service keeps, "" for none
        // Only the prefix is fixed, so the rows do not depend on the wording of the exception
        // behind it.
        const QString error = "Error handling message: …";
        // A frame that parses but is no object, or whose type is unknown, not text or absent, is
        // dropped without a log line. Only text that does not parse at all, as in "invalid JSON"
        // below, is reported.
        QTest::newRow("JSON array") << "[1,2]" << true << QStringList{} << QString("me");
        QTest::newRow("JSON string") << "\"hi\"" << true << QStringList{} << QString("me");
        QTest::newRow("unknown type")
            << R"({"type":"dance"})" << true << QStringList{} << QString("me");
        // What a server with moderation tells the room before "user-left".
        QTest::newRow("member-removed")
            << R"({"type":"member-removed","userId":"b","reason":"kicked"})" << true
            << QStringList{} << QString("me");
        QTest::newRow("type not text") << R"({"type":5})" << true << QStringList{} << QString("me");
        QTest::newRow("no type") << R"({"id":"x"})" << true << QStringList{} << QString("me");
        QTest::newRow("invalid JSON") << "{oops" << true << QStringList{error} << QString("me");
        // The failure must come before anything changes: the id remains "me" and the login
        // callback does not run.
        QTest::newRow("login-success without id")
            << R"({"type":"login-success"})" << true << QStringList{error} << QString("me");
        QTest::newRow("login-success with a number id")
            << R"({"type":"login-success","id":7})" << true << QStringList{error} << QString("me");
        // Entries are handled in order and earlier work stands. The count 3 is logged first, "a"
        // gets its connection and offer, the second entry fails for want of an id, and "c" is
        // never reached.
        QTest::newRow("existing-users entry without id")
            << R"({"type":"existing-users","users":[{"id":"a","username":"A"},{"username":"B"},{"id":"c"}]})"
            << false
            << QStringList{"Existing users: 3", "Creating PC for a (Initiator: true)",
                           "Creating initial offer for a", "Sending offer to a (0 media sections)",
                           error}
            << QString("me");
        QTest::newRow("existing-users not a list") << R"({"type":"existing-users","users":"all"})"
                                                   << true << QStringList{error} << QString("me");
        // The log line prints the raw value, here 5, before the name is required to be text. The
        // error then stops the frame short of the callback.
        QTest::newRow("user-joined with a number name")
            << R"({"type":"user-joined","user":{"id":"b","username":5}})" << true
            << QStringList{"User joined: 5", error} << QString("me");
        // A name that would forge a log line of its own, or flood the log.
        QTest::newRow("user-joined with a forging name")
            << "{\"type\":\"user-joined\",\"user\":{\"id\":\"b\",\"username\":\"eve\\n[Signaling] "
               "\\\"Logged in\\\"\"}}"
            << false << QStringList{"User joined: eve\\u000a[Signaling] \\\"Logged in\\\""}
            << QString("me");
        // The log keeps the first 64 characters of the name and adds its full size, 1000 bytes for
        // 1000 ASCII letters. Callbacks are off as in the row above, since the join itself is
        // valid.
        QTest::newRow("user-joined with a long name")
            << QString(R"({"type":"user-joined","user":{"id":"b","username":"%1"}})")
                   .arg(QString(1000, 'n'))
            << false << QStringList{"User joined: " + QString(64, 'n') + "... (1000 bytes)"}
            << QString("me");
        // An absent member is printed as null in the log line, and only the later use of it as
        // text fails.
        QTest::newRow("user-left without id")
            << R"({"type":"user-left"})" << true << QStringList{"User left: null", error}
            << QString("me");
        // The text "true" is not converted to a boolean. The log line shows the value as received,
        // then the error keeps the callback from running.
        QTest::newRow("share-advertise with a text flag")
            << R"({"type":"share-advertise","senderId":"b","isSharing":"true"})" << true
            << QStringList{"User share status: b -> true", error} << QString("me");
        // Unlike share-advertise, a mic-status writes no line of its own before it is checked, so
        // the error is all that appears.
        QTest::newRow("mic-status with a text flag")
            << R"({"type":"mic-status","senderId":"b","muted":"true"})" << true
            << QStringList{error} << QString("me");
        // The muted member is required, even when deafened is there.
        QTest::newRow("mic-status without muted")
            << R"({"type":"mic-status","senderId":"b","deafened":true})" << true
            << QStringList{error} << QString("me");
        // Leaving deafened out is allowed, as rosterMessagesReachTheirCallbacks shows, but when
        // present it must be a boolean: 1 is refused.
        QTest::newRow("mic-status with a number deafened")
            << R"({"type":"mic-status","senderId":"b","muted":true,"deafened":1})" << true
            << QStringList{error} << QString("me");
        QTest::newRow("mic-status without sender") << R"({"type":"mic-status","muted":true})"
                                                   << true << QStringList{error} << QString("me");
        QTest::newRow("request-share from a number")
            << R"({"type":"request-share","senderId":3})" << true
            << QStringList{"Received request-share from 3", error} << QString("me");
        QTest::newRow("offer without sender")
            << R"({"type":"offer"})" << true << QStringList{"Handling offer from null", error}
            << QString("me");
        // An answer from an id without a connection is logged and then ignored; it is no error and
        // creates nothing that logs.
        QTest::newRow("answer from a stranger")
            << R"({"type":"answer","senderId":"zz","payload":{"sdp":"x","type":"answer"}})" << true
            << QStringList{"Handling answer from zz"} << QString("me");
        // A candidate from an unknown sender is dropped with no line at all, unlike the answer
        // above.
        QTest::newRow("candidate from a stranger")
            << R"({"type":"candidate","senderId":"zz","payload":{"candidate":"c","sdpMid":"0","sdpMLineIndex":0}})"
            << true << QStringList{} << QString("me");
    }
    void malformedFrames() {
        QFETCH(QString, frame);
        QFETCH(bool, withCallbacks);
        QFETCH(QStringList, lines);
        QFETCH(QString, idAfter);
        ServiceFixture f;
        Recorder recorder;
        f.join("me");
        // The recorder goes in after the join, so that login is not counted and the check for zero
        // logins below speaks of the frame alone.
        if (withCallbacks) {
            recorder.install(f.service);
        }
        // The frame is handed straight to the handler instead of going through the server, and
        // waitFor returns only when the coroutine has finished, so the log is complete when it is
        // compared.
        QCoro::waitFor(Access::handleMessage(f.service, frame));
        QVERIFY2(linesMatch(f.log.signalingLines(), lines),
                 qPrintable(f.log.signalingLines().join(" | ")));
        QCOMPARE(recorder.logins, 0);
        QVERIFY(recorder.events.empty());
        QCOMPARE(QString::fromStdString(f.service.myId().value_or("")), idAfter);
    }

    // The own microphone goes out when it changes, and again after every login, for a
    // server that restarted and knows nothing; leaving forgets it.
    void ownMicStatusOnChangeAndAfterEachLogin() {
        ServiceFixture f;
        const auto micStatuses = [&](int atLeast) {
            std::vector<Json> found;
            // The loop takes each message by value so that the type can be erased from the copy,
            // leaving just the state to compare.
            for (Json message : f.sentOfType("mic-status", atLeast)) {
                message.erase("type");
                found.push_back(message);
            }
            return found;
        };
        f.join("me");
        // Three announcements make two messages: the second repeats the first and is not sent,
        // while the third differs in deafened.
        f.service.announceMicStatus({.muted = true, .deafened = false});
        f.service.announceMicStatus({.muted = true, .deafened = false});
        f.service.announceMicStatus({.muted = true, .deafened = true});
        const std::vector<Json> expected{Json{{"muted", true}, {"deafened", false}},
                                         Json{{"muted", true}, {"deafened", true}}};
        QCOMPARE(micStatuses(2), expected);
        // Comparing the text also pins the order of the members and shows that there are no
        // others.
        QCOMPARE(f.sent().front().dump(), R"({"type":"mic-status","muted":true,"deafened":false})");

        // With the earlier frames gone, the one status found next can only come from the second
        // login. It carries the last announced state, muted and deafened.
        f.server.frames.clear();
        f.receive(Json{{"type", "login-success"}, {"id", "me"}});
        QCOMPARE(micStatuses(1), (std::vector<Json>{Json{{"muted", true}, {"deafened", true}}}));

        // After leaving, a new join says nothing until it is told: the first sent is the new one.
        f.service.disconnect();
        f.server.frames.clear();
        f.service.connect(f.server.address().toStdString(), "tester");
        // The client's first frame has to arrive before the login is answered, and the id has to
        // be set before the next announcement. Otherwise the announcement could come ahead of the
        // login.
        QVERIFY(f.server.waitForFrames(1));
        f.server.send(Json{{"type", "login-success"}, {"id", "me"}});
        QVERIFY(QTest::qWaitFor([&] { return f.service.myId() == "me"; }));
        f.service.announceMicStatus({.muted = false, .deafened = false});
        // Had the old state survived the disconnect, the login would have sent muted and deafened
        // first and this list would not match.
        QCOMPARE(micStatuses(1), (std::vector<Json>{Json{{"muted", false}, {"deafened", false}}}));
    }

    // The own microphone's state goes again with every heartbeat: one lost on the way leaves
    // the others wrong only until the next beat, not until the next change.
    void ownMicStatusGoesAgainWithTheHeartbeat() {
        SignalingSettings settings = ServiceFixture::fastSettings();
        settings.heartbeatPeriod = std::chrono::milliseconds(50);
        ServiceFixture f(settings);
        f.join("me");
        f.service.announceMicStatus({.muted = true, .deafened = false});
        // A single announcement accounts for one message, so the second and third must come from
        // heartbeats, here 50 ms apart.
        const std::vector<Json> sent = f.sentOfType("mic-status", 3);
        QVERIFY(sent.size() >= 3);
        for (const Json& message : sent) {
            QCOMPARE(message.dump(), R"({"type":"mic-status","muted":true,"deafened":false})");
        }
    }

    void nonTextFrameLeavesNoTrace() {
        ServiceFixture f;
        // The same bytes as text would log "User left: null" and an error, as the malformed rows
        // show. An empty log thus proves that a binary frame is not even parsed.
        QCoro::waitFor(Access::handleMessage(f.service, QByteArray("{\"type\":\"user-left\"}")));
        QVERIFY(f.log.lines.isEmpty());
    }

    void rosterMessagesReachTheirCallbacks() {
        ServiceFixture f;
        Recorder recorder;
        // Installed before the join, so that the join's login is counted too.
        recorder.install(f.service);
        f.join("me");
        // The text "true" for isSharing would be refused in a share-advertise. In this list it
        // passes, since the entries go to the callback unchecked in that respect.
        const Json users = Json::parse(R"([{"id":"a","username":"Ann","isSharing":"true"}])");
        f.receive(Json{{"type", "existing-users"}, {"users", users}});
        f.receive(Json{{"type", "user-joined"}, {"user", {{"id", "b"}, {"username", "Bob"}}}});
        f.receive(Json{{"type", "share-advertise"}, {"senderId", "b"}, {"isSharing", true}});
        // No deafened member here: it counts as not deafened, giving "mic b muted".
        f.receive(Json{{"type", "mic-status"}, {"muted", true}, {"senderId", "b"}});
        f.receive(
            Json{{"type", "mic-status"}, {"muted", true}, {"deafened", true}, {"senderId", "b"}});
        f.receive(
            Json{{"type", "mic-status"}, {"muted", false}, {"deafened", false}, {"senderId", "b"}});
        f.receive(Json{{"type", "user-left"}, {"userId", "a"}});
        // A further login-success on the same connection is accepted, even with another id, and
        // runs the callback again.
        f.receive(Json{{"type", "login-success"}, {"id", "me-again"}});

        COMPARE_JSON(recorder.existingUsers, users);  // handed over as received
        QCOMPARE(recorder.events,
                 (std::vector<std::string>{"joined b Bob", "share b true", "mic b muted",
                                           "mic b muted deafened", "mic b open", "left a"}));
        QCOMPARE(recorder.logins, 2);               // the join's and this one
        QVERIFY(!Access::hasPeer(f.service, "a"));  // a's connection closed on leaving
        QVERIFY(f.engine.connections[0]->closed);
        // Only the first five lines are compared. Bob's arrival logs just his name: the one
        // already in the room makes no offer, the newcomer is expected to send it.
        QCOMPARE(f.log.signalingLines().mid(0, 5),
                 (QStringList{"Existing users: 1", "Creating PC for a (Initiator: true)",
                              "Creating initial offer for a",
                              "Sending offer to a (0 media sections)", "User joined: Bob"}));
    }

    // The ICE servers of the latest login serve the connections made after it; a login that
    // names none, or a malformed list, leaves the client's own. The own configuration's other
    // members stay.
    void iceServersOfTheLatestLogin_data() {
        QTest::addColumn<QStringList>(
            "logins");                      // each login-success's members besides type and id
        QTest::addColumn<QString>("used");  // the configuration the next connection gets
        // Must equal the configuration set in iceServersOfTheLatestLogin, since rows that fall
        // back to the client's own servers compare against this text.
        const QString own =
            R"({"iceServers":[{"urls":"stun:own.example:3478"}],"iceTransportPolicy":"relay"})";
        const QString relayList =
            R"([{"urls":["stun:relay.example:3478"]},)"
            R"({"urls":["turn:relay.example:3478","turn:relay.example:3478?transport=tcp"],)"
            R"("username":"1700086400:me","credential":"DQ+JpRd0+BFy9TMytiXFs1PPhXI="}])";
        // The server's list takes the place of the client's own and is not merged with it: the own
        // STUN entry is gone, while iceTransportPolicy stays.
        const QString withRelay =
            R"({"iceServers":)" + relayList + R"(,"iceTransportPolicy":"relay"})";
        QTest::newRow("none named") << QStringList{""} << own;
        QTest::newRow("the server's") << QStringList{R"(,"iceServers":)" + relayList} << withRelay;
        QTest::newRow("beside a member unknown to us")
            << QStringList{R"(,"motd":{"text":"hi"},"iceServers":)" + relayList} << withRelay;
        // An empty list is well formed, so it counts as named and leaves no servers, unlike the
        // malformed lists below, which fall back to the client's own.
        QTest::newRow("an empty list")
            << QStringList{R"(,"iceServers":[])"}
            << QString(R"({"iceServers":[],"iceTransportPolicy":"relay"})");
        QTest::newRow("not a list") << QStringList{R"(,"iceServers":"stun:relay.example")"} << own;
        QTest::newRow("a number for urls") << QStringList{R"(,"iceServers":[{"urls":5}])"} << own;
        QTest::newRow("a number for a credential")
            << QStringList{R"(,"iceServers":[{"urls":"turn:relay.example","username":"u","credential":7}])"}
            << own;
        QString tenServers;
        QString eightServers;
        // Builds s0 to s9 for the login and s0 to s7 for the expectation, with a comma before each
        // entry except the first.
        for (int i = 0; i < 10; ++i) {
            const QString entry = QString(R"({"urls":"stun:s%1.example"})").arg(i);
            tenServers += (i ? "," : "") + entry;
            eightServers += i < 8 ? (i ? "," : "") + entry : QString();
        }
        QTest::newRow("ten servers: the first eight")
            << QStringList{R"(,"iceServers":[)" + tenServers + "]"}
            << R"({"iceServers":[)" + eightServers + R"(],"iceTransportPolicy":"relay"})";
        // Too many URLs within one server make the whole list malformed, so the own servers are
        // used. Too many servers, in the row above, only cut the list short.
        QTest::newRow("nine URLs for one server")
            << QStringList{R"(,"iceServers":[{"urls":["stun:a","stun:b","stun:c","stun:d","stun:e","stun:f","stun:g","stun:h","stun:i"]}])"}
            << own;
        // The second login drops the list the first one brought; it is not remembered.
        QTest::newRow("a later login without")
            << QStringList{R"(,"iceServers":)" + relayList, ""} << own;
        QTest::newRow("renewed by a later login")
            << QStringList{R"(,"iceServers":[{"urls":"turn:old.example","username":"1:me","credential":"x"}])",
                           R"(,"iceServers":)" + relayList}
            << withRelay;
    }
    void iceServersOfTheLatestLogin() {
        QFETCH(QStringList, logins);
        QFETCH(QString, used);
        SignalingSettings settings = ServiceFixture::fastSettings();
        settings.iceConfiguration = Json::parse(
            R"({"iceServers":[{"urls":"stun:own.example:3478"}],"iceTransportPolicy":"relay"})");
        ServiceFixture f(settings);
        f.join("me");
        for (const QString& members : logins) {
            // The members are pasted in behind the id, which is why each row's text starts with a
            // comma: ,"iceServers":[] gives {"type":"login-success","id":"me","iceServers":[]}.
            const QString frame = R"({"type":"login-success","id":"me")" + members + "}";
            QCoro::waitFor(Access::handleMessage(f.service, frame));
        }
        // The connection is created only after all logins of the row, so it shows which list was
        // in force at the end.
        f.receive(Json::parse(R"({"type":"existing-users","users":[{"id":"a","username":"A"}]})"));
        QCOMPARE(f.engine.iceConfigurations.size(), 1u);
        COMPARE_JSON(f.engine.iceConfigurations[0], Json::parse(used.toStdString()));
        QVERIFY(!f.log.signalingLines().join('\n').contains(
            "DQ+JpRd0"));  // credentials stay out of the log
    }

    // Renewed TURN credentials while we stay replace the server's list for the connections
    // there are (their next gathering) and those to come; the own configuration's other
    // members stay, and a malformed renewal keeps what we have.
    void renewedIceServersWhileWeStay() {
        SignalingSettings settings = ServiceFixture::fastSettings();
        settings.iceConfiguration = Json::parse(
            R"({"iceServers":[{"urls":"stun:own.example:3478"}],"iceTransportPolicy":"relay"})");
        ServiceFixture f(settings);
        f.join("me");
        const Json first = Json::parse(
            R"([{"urls":"turn:relay.example:3478","username":"1700003600:me","credential":"Zmlyc3Q="}])");
        const Json renewed = Json::parse(
            R"([{"urls":"turn:relay.example:3478","username":"1700006600:me","credential":"cmVuZXc="}])");
        // This login puts the first list in force before the connection to "a" exists, so the
        // renewal has something to replace.
        f.receive(Json{{"type", "login-success"}, {"id", "me"}, {"iceServers", first}});
        f.receive(Json::parse(R"({"type":"existing-users","users":[{"id":"a","username":"A"}]})"));
        QTRY_COMPARE(f.engine.connections.size(), 1u);

        f.receive(Json{{"type", "ice-servers"}, {"iceServers", renewed}});
        const Json expected{{"iceServers", renewed}, {"iceTransportPolicy", "relay"}};
        // Exactly one configuration was applied to the existing connection. The one it was created
        // with is recorded by the engine instead.
        QCOMPARE(f.engine.connections[0]->configurations.size(), 1u);
        COMPARE_JSON(f.engine.connections[0]->configurations[0], expected);
        // Neither a text in place of the list nor an absent list touches the connection, so the
        // count stays at 1. A login without a list differs: it goes back to the client's own
        // servers.
        f.receive(Json{{"type", "ice-servers"}, {"iceServers", "turn:relay.example"}});
        f.receive(Json{{"type", "ice-servers"}});
        QCOMPARE(f.engine.connections[0]->configurations.size(), 1u);
        // The join alone creates no connection; the offer from "b" does. Its configuration is the
        // engine's second and must hold the renewed list, untouched by the two malformed renewals.
        f.receive(Json::parse(R"({"type":"user-joined","user":{"id":"b","username":"B"}})"));
        f.receive(Json::parse(
            R"({"type":"offer","senderId":"b","payload":{"sdp":"v=0","type":"offer"}})"));
        QTRY_COMPARE(f.engine.iceConfigurations.size(), 2u);
        COMPARE_JSON(f.engine.iceConfigurations[1], expected);
        QVERIFY(!f.log.signalingLines().join('\n').contains("cmVuZXc="));
    }

    void failingExistingUsersCallbackStartsNoConnection() {
        ServiceFixture f;
        f.join();
        // The callback runs after the count is logged and before any connection is made. Its
        // exception therefore ends the handling there, and its text appears in the log behind the
        // usual prefix.
        f.service.onExistingUsers = [](const Json&, const auto&) {
            throw std::runtime_error("bad entry");
        };
        f.receive(Json::parse(R"({"type":"existing-users","users":[{"id":"a","username":"A"}]})"));
        QVERIFY(f.engine.connections.empty());
        QCOMPARE(f.log.signalingLines(),
                 (QStringList{"Existing users: 1", "Error handling message: bad entry"}));
    }
};

// Runs the tests under a QCoreApplication, which gives the waits and coroutines an event loop
// without needing a display. The moc include below is required because the Q_OBJECT class is
// defined in this source file.
QTEST_GUILESS_MAIN(SignalingDispatchTest)
#include "signaling_dispatch_test.moc"
