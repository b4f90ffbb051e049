// The signaling connection's life: URL, login, heartbeat, loss, reconnection, disconnect.
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include "json_compare.h"
#include "server_process.h"
#include "service_fixture.h"
#include "services/signaling/protocol.h"

using namespace talvoro;
using namespace talvoro::testing;
using Access = SignalingTestAccess;

namespace {

// A loopback port with nothing listening on it.
quint16 closedPort() {
    // The system picks a free port for 0. The number is read while the probe still holds it, and
    // the probe's destructor then closes the listener, so a later connection to that port is
    // refused.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

}  // namespace

// Qt Test runs each private slot as a test and feeds it the rows of the slot with the same name
// plus _data. The class has no fields and the tests build their own fixtures, so they don't depend
// on one another's order.
class SignalingConnectionTest : public QObject {
    Q_OBJECT
private slots:
    void urlFromServerAddress_data() {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("url");
        QTest::newRow("localhost") << "localhost:8080"
                                   << "ws://localhost:8080/ws";
        QTest::newRow("loopback ip") << "127.0.0.1:3000"
                                     << "ws://127.0.0.1:3000/ws";
        QTest::newRow("remote host") << "talk.example.org"
                                     << "wss://talk.example.org/ws";
        QTest::newRow("other loopback ip") << "127.0.0.2:3000"
                                           << "ws://127.0.0.2:3000/ws";
        QTest::newRow("ipv6 loopback") << "[::1]:8080"
                                       << "ws://[::1]:8080/ws";
        QTest::newRow("host case folded") << "LOCALHOST:8080"
                                          << "ws://localhost:8080/ws";
        // Names that only look like this machine are somebody else's: encrypted.
        QTest::newRow("contains localhost") << "mylocalhost.example.org:9000"
                                            << "wss://mylocalhost.example.org:9000/ws";
        // The whole host has to match. A test on the start of the name would take this row and the
        // next for the local machine and send their logins unencrypted.
        QTest::newRow("localhost subdomain") << "localhost.example.com"
                                             << "wss://localhost.example.com/ws";
        QTest::newRow("loopback ip as subdomain") << "127.0.0.1.example.org:80"
                                                  << "wss://127.0.0.1.example.org:80/ws";
        // A private address still belongs to another machine, so the traffic crosses a network and
        // needs encryption.
        QTest::newRow("lan address") << "192.168.1.10:8080"
                                     << "wss://192.168.1.10:8080/ws";
        QTest::newRow("invalid") << "bad host name"
                                 << "";
        QTest::newRow("empty") << ""
                               << "";
        // What people type besides a bare host: a scheme, the path, blanks around it.
        QTest::newRow("wss typed") << "wss://talk.example.org"
                                   << "wss://talk.example.org/ws";
        QTest::newRow("wss typed for loopback") << "wss://localhost:8443"
                                                << "wss://localhost:8443/ws";
        QTest::newRow("ws typed for localhost") << "ws://localhost:8080"
                                                << "ws://localhost:8080/ws";
        // A path that already ends in /ws is not extended again, so the result is /ws and not
        // /ws/ws.
        QTest::newRow("ws typed for ipv6 loopback") << "ws://[::1]:8080/ws"
                                                    << "ws://[::1]:8080/ws";
        QTest::newRow("scheme in capitals") << "WSS://Talk.Example.org"
                                            << "wss://talk.example.org/ws";
        QTest::newRow("ws path typed") << "talk.example.org/ws"
                                       << "wss://talk.example.org/ws";
        QTest::newRow("trailing slash") << "localhost:8080/"
                                        << "ws://localhost:8080/ws";
        QTest::newRow("path and slash") << "wss://talk.example.org:8443/ws/"
                                        << "wss://talk.example.org:8443/ws";
        // A path other than /ws is kept and /ws goes after it, which serves a server mounted below
        // a prefix.
        QTest::newRow("a path of its own") << "talk.example.org/talvoro"
                                           << "wss://talk.example.org/talvoro/ws";
        QTest::newRow("blanks around") << "  talk.example.org  "
                                       << "wss://talk.example.org/ws";
        // With the scheme taken off, no host is left. The next row reaches the same end with the
        // path taken off.
        QTest::newRow("only a scheme") << "wss://"
                                       << "";
        QTest::newRow("only the path") << "/ws"
                                       << "";
        QTest::newRow("http") << "http://talk.example.org"
                              << "";
        QTest::newRow("two schemes") << "wss://ws://localhost:8080"
                                     << "";
        // A user name, a query or a fragment makes the address invalid. None of them is silently
        // cut off, so the person never connects to something other than what was typed.
        QTest::newRow("user info") << "wss://bob@talk.example.org"
                                   << "";
        QTest::newRow("query") << "talk.example.org/?x=1"
                               << "";
        QTest::newRow("fragment") << "talk.example.org#ws"
                                  << "";
    }
    void urlFromServerAddress() {
        QFETCH(QString, address);
        QFETCH(QString, url);
        // The expected column selects the check: empty wants the exception, anything else wants
        // the full URL text to match.
        if (url.isEmpty()) {
            QVERIFY_THROWS_EXCEPTION(signaling::UrlError,
                                     signaling::signalingUrl(address.toStdString()));
        } else {
            QCOMPARE(signaling::signalingUrl(address.toStdString()).toString(), url);
        }
    }

    // An unencrypted connection is taken only to this machine: elsewhere the login and the
    // negotiation would cross the network in the clear.
    void plainWebSocketOnlyForLoopback_data() {
        QTest::addColumn<QString>("address");
        QTest::newRow("remote host") << "ws://talk.example.org";
        QTest::newRow("lan address") << "ws://192.168.1.10:8080";
        QTest::newRow("looks like localhost") << "ws://localhost.example.com";
        // The scheme is matched without regard to case, so capitals don't get round the refusal.
        QTest::newRow("capitals") << "WS://talk.example.org/ws";
    }
    void plainWebSocketOnlyForLoopback() {
        QFETCH(QString, address);
        QVERIFY_THROWS_EXCEPTION(signaling::InsecureUrlError,
                                 signaling::signalingUrl(address.toStdString()));
    }

    // The exception reaches the caller of connect() itself. No channel is left behind and no retry
    // is scheduled, since repeating the same bad address could not succeed.
    void invalidAddressFailsConnectWithoutAChannel() {
        ServiceFixture f;
        QVERIFY_THROWS_EXCEPTION(signaling::UrlError, f.service.connect("bad host", "alice"));
        // The line is logged before the address is parsed, so it appears even for an address that
        // is then refused.
        QCOMPARE(f.log.signalingLines(), QStringList{"Connecting to bad host as alice"});
        QVERIFY(!Access::hasChannel(f.service));
        QVERIFY(!Access::reconnectTimerRunning(f.service));
    }

    // The token of the last "login-success" goes back with the id; a server that gave
    // none is sent none. A join's password goes with each of its logins, reconnects
    // included. The next join starts afresh: no id, no token, no password.
    void loginCarriesThePreviousIdOnlyWhenReconnecting_data() {
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("loginSuccess");
        QTest::addColumn<QString>("firstLogin");
        QTest::addColumn<QString>("reconnectLogin");
        // The logins are compared as text, so key order counts. On a first login reconnectId is
        // present as null, while resumeToken and password are left out entirely when there is
        // nothing to send.
        QTest::newRow("with a token")
            << ""
            << R"({"type":"login-success","id":"id-1","resumeToken":"secret-1"})"
            << R"({"type":"login","username":"alice","reconnectId":null})"
            << R"({"type":"login","username":"alice","reconnectId":"id-1","resumeToken":"secret-1"})";
        QTest::newRow("without a token")
            << ""
            << R"({"type":"login-success","id":"id-1"})"
            << R"({"type":"login","username":"alice","reconnectId":null})"
            << R"({"type":"login","username":"alice","reconnectId":"id-1"})";
        QTest::newRow("with a password")
            << "open sesame"
            << R"({"type":"login-success","id":"id-1","resumeToken":"secret-1"})"
            << R"({"type":"login","username":"alice","reconnectId":null,"password":"open sesame"})"
            << R"({"type":"login","username":"alice","reconnectId":"id-1","resumeToken":"secret-1","password":"open sesame"})";
    }
    void loginCarriesThePreviousIdOnlyWhenReconnecting() {
        QFETCH(QString, password);
        QFETCH(QString, loginSuccess);
        QFETCH(QString, firstLogin);
        QFETCH(QString, reconnectLogin);
        ServiceFixture f;
        // An empty password column stands for a join without a password and is passed as nullopt,
        // so the login has no password key at all.
        f.service.connect(
            f.server.address().toStdString(), "alice",
            password.isEmpty() ? std::nullopt : std::optional(password.toStdString()));
        QVERIFY(f.server.waitForFrames(1));
        QCOMPARE(f.server.frames[0], firstLogin);

        f.server.sendText(loginSuccess);
        // The id has to be stored before the connection is cut. If the close came first, the
        // reconnect would have no id to send back.
        QVERIFY(QTest::qWaitFor([&] { return f.service.myId() == "id-1"; }));
        f.server.closeClient();
        // Wait for the connection before the frame. The frame list starts over with a new
        // connection, so frames[0] below is the second login; waiting for frames first could be
        // satisfied by the old one.
        QVERIFY(f.server.waitForConnections(2));
        QVERIFY(f.server.waitForFrames(1));
        QCOMPARE(f.server.frames[0], reconnectLogin);

        // An explicit disconnect, unlike a loss, forgets the id, the token and the password. The
        // third login proves it by matching the plain first login in all rows.
        f.service.disconnect();
        f.service.connect(f.server.address().toStdString(), "alice");
        QVERIFY(f.server.waitForConnections(3));
        QVERIFY(f.server.waitForFrames(1));
        QCOMPARE(f.server.frames[0], R"({"type":"login","username":"alice","reconnectId":null})");
        const QString log = f.log.lines.join('\n');
        // All captured lines are searched, not just the signaling ones: neither the token nor the
        // password may reach the log.
        QVERIFY(!log.contains("secret-1") && !log.contains("sesame"));
    }

    // A refused login ends the retries until the next join, which starts afresh.
    void loginErrorStopsTheRetries() {
        ServiceFixture f;
        std::vector<std::string> reasons;
        f.service.onLoginError = [&](const std::string& reason) { reasons.push_back(reason); };
        f.service.connect(f.server.address().toStdString(), "alice");
        QVERIFY(f.server.waitForFrames(1));
        f.server.send(Json{{"type", "login-error"}, {"reason", "room-full"}});
        QVERIFY(QTest::qWaitFor([&] { return reasons.size() == 1; }));
        QCOMPARE(reasons[0], "room-full");
        // The server hangs up after refusing. Normally a lost connection starts a reconnect cycle;
        // after a login error it must not.
        f.server.closeClient();
        QTest::qWait(500);  // five reconnect periods
        // The client list keeps closed connections, so a size of 1 means that no second attempt
        // ever arrived.
        QCOMPARE(f.server.clients.size(), 1);
        QVERIFY(!Access::reconnectTimerRunning(f.service));
        QCOMPARE(f.log.count("Login refused: room-full"), 1);
        QCOMPARE(f.log.count("Disconnected. Attempting reconnect..."), 0);

        // The refusal must not block a later join: calling connect() again opens a second
        // connection.
        f.service.connect(f.server.address().toStdString(), "alice");
        QVERIFY(f.server.waitForConnections(2));
    }

    // The server refuses handshakes that carry an Origin unless allowed: the service sends none.
    void handshakeCarriesNoOrigin() {
        ServiceFixture f;
        f.service.connect(f.server.address().toStdString(), "alice");
        // The service has to arrive before the page opens its socket, because the checks below
        // rely on index 0 being the service and index 1 the page.
        QVERIFY(f.server.waitForConnections(1));
        QWebSocket page("http://page.example");  // what the server would see from a web page
        page.open(QUrl("ws://" + f.server.address() + "/ws"));
        QVERIFY(f.server.waitForConnections(2));
        // This is the control: it shows that the server does report an Origin when one is sent, so
        // the empty one below means something.
        QCOMPARE(f.server.clients[1]->origin(), "http://page.example");
        QCOMPARE(f.server.clients[0]->origin(), QString());
    }

    // A join with the same address and name as the current one changes nothing but the log,
    // whether the first is still connecting or already logged in.
    void aRepeatedJoinLogsInOnce() {
        ServiceFixture f;
        const std::string address = f.server.address().toStdString();
        f.service.connect(address, "alice");
        f.service.connect(address, "alice");  // a double click, before the handshake
        QVERIFY(f.server.waitForFrames(1));
        f.server.send(Json{{"type", "login-success"}, {"id", "id-1"}});
        QVERIFY(QTest::qWaitFor([&] { return f.service.myId() == "id-1"; }));
        f.service.connect(address, "alice");  // after the login
        // Leaves time for an unwanted second connection or login to show up before the counts are
        // taken.
        QTest::qWait(200);
        QCOMPARE(f.server.clients.size(), 1);
        QCOMPARE(f.server.frames.size(), 1);
        // Three calls were made: the first connects, and the second and third are each answered
        // with this line.
        QCOMPARE(
            f.log.count(QString::fromStdString("Already connected to " + address + " as alice")),
            2);

        f.service.connect(address, "bob");  // another name is another join
        QVERIFY(f.server.waitForConnections(2));
    }

    void heartbeatSendsBarePings() {
        SignalingSettings settings = ServiceFixture::fastSettings();
        // The period is shortened before the fixture is built, since the service receives its
        // settings there.
        settings.heartbeatPeriod = std::chrono::milliseconds(50);
        ServiceFixture f(settings);
        f.service.connect(f.server.address().toStdString(), "alice");
        // Three frames are the login at index 0 and two pings after it. Two pings show that the
        // timer repeats, and the exact text shows that they carry nothing but their type.
        QVERIFY(f.server.waitForFrames(3));
        QCOMPARE(f.server.frames[1], R"({"type":"ping"})");
        QCOMPARE(f.server.frames[2], R"({"type":"ping"})");
    }

    void refusedConnectionRetriesWithOneNoticePerCycle() {
        ServiceFixture f;
        const std::string address = "127.0.0.1:" + std::to_string(closedPort());
        f.service.connect(address, "bob");
        QVERIFY(QTest::qWaitFor([&] { return f.log.count("Reconnecting...") >= 3; }, 5000));
        f.service.disconnect();

        const QStringList lines = f.log.signalingLines();
        QCOMPARE(lines[0], QString::fromStdString("Connecting to " + address + " as bob"));
        // This line appears although the port refuses the connection, so it is no sign that the
        // server was reached.
        QCOMPARE(lines[1], "Socket connected");
        QVERIFY(lines[2].startsWith("Socket error: "));
        QCOMPARE(lines[3], "Disconnected. Attempting reconnect...");
        for (int cycle = 0; cycle < 2; ++cycle) {
            const int at = 4 + cycle * 3;
            QCOMPARE(lines[at], "Reconnecting...");
            QCOMPARE(lines[at + 1], "Socket connected");
            QVERIFY(lines[at + 2].startsWith("Socket error: "));
        }
        // The loss is announced when the cycle begins and not again for the retries that fail
        // within it.
        QCOMPARE(f.log.count("Disconnected. Attempting reconnect..."), 1);
    }

    // A failed attempt's channel, already replaced, ends after its error: that end is not a
    // second problem, whose empty text would take the place of the error the person sees.
    void aFailedAttemptIsOneProblem() {
        ServiceFixture f;
        std::vector<std::string> problems;
        f.service.onConnectionProblem = [&](const std::string& error) {
            problems.push_back(error);
        };
        f.service.connect("127.0.0.1:" + std::to_string(closedPort()), "bob");
        // By the second notice two attempts have failed, the join and the first retry, which gives
        // the two problems required below.
        QVERIFY(QTest::qWaitFor([&] { return f.log.count("Reconnecting...") >= 2; }, 5000));
        f.service.disconnect();
        QVERIFY(problems.size() >= 2);
        for (const std::string& problem : problems) {
            QVERIFY2(!problem.empty(), "a problem without its error");
        }
    }

    // A server that speaks no TLS and hangs up on the handshake is told apart from a
    // network that failed: the person learns the address serves no wss://.
    void aServerWithoutTlsIsToldApart() {
        QTcpServer plain;  // reads what comes, and hangs up as a plain server does on TLS
        QVERIFY(plain.listen(QHostAddress::LocalHost, 0));
        // One signal can stand for several waiting connections, so the loop takes them until none
        // is left.
        connect(&plain, &QTcpServer::newConnection, this, [&] {
            while (QTcpSocket* socket = plain.nextPendingConnection()) {
                // The server hangs up only once bytes have arrived, so the client has already
                // begun its TLS handshake when the connection ends.
                connect(socket, &QTcpSocket::readyRead, socket, [socket] {
                    socket->readAll();
                    socket->disconnectFromHost();
                });
            }
        });
        ServiceFixture f;
        f.service.connect("wss://127.0.0.1:" + std::to_string(plain.serverPort()), "alice");
        const QString said =
            "Socket error: The server closed the connection before any TLS: it "
            "serves no wss:// at this address";
        QVERIFY2(QTest::qWaitFor([&] { return f.log.count(said) >= 1; }, 10000),
                 qPrintable(f.log.signalingLines().join('\n')));
        f.service.disconnect();
    }

    void disconnectClosesQuietly() {
        ServiceFixture f;
        f.join();
        f.service.disconnect();
        // The whole list is compared, so any extra line, such as a loss notice for a close that
        // was asked for, fails the test. The share is stopped even though none was started here.
        QCOMPARE(f.log.signalingLines(),
                 (QStringList{"Disconnecting service", "Socket closed", "Stopping screen share"}));
        QTest::qWait(300);  // past a reconnect period
        // Still three lines after the wait: no retry was left pending.
        QCOMPARE(f.log.signalingLines().size(), 3);
        QVERIFY(!Access::hasChannel(f.service) && !Access::isReconnecting(f.service));
        QVERIFY(!Access::heartbeatRunning(f.service) && !f.service.myId());
    }

    // An open connection does not end the cycle; the login answer does. After it the flag and the
    // timer are both cleared, so no further attempt disturbs the working connection.
    void loginSuccessEndsTheReconnectCycle() {
        ServiceFixture f;
        f.join("id-1");
        f.server.closeClient();
        QVERIFY(f.server.waitForConnections(2));
        QVERIFY(f.server.waitForFrames(1));
        f.server.send(Json{{"type", "login-success"}, {"id", "id-1"}});
        QVERIFY(QTest::qWaitFor([&] { return !Access::isReconnecting(f.service); }));
        QVERIFY(!Access::reconnectTimerRunning(f.service));
        QTest::qWait(300);
        // The two connections are the join and the one reconnect. A timer left running would have
        // added a third during the wait.
        QCOMPARE(f.server.clients.size(), 2);
        QCOMPARE(f.log.count("Reconnecting..."), 1);
    }

    // A login answer without a usable id is no login: the retries go on, and the id that the
    // next attempt asks back stays.
    void aLoginSuccessWithoutAnIdChangesNothing_data() {
        QTest::addColumn<QString>("answer");
        QTest::newRow("no id") << R"({"type":"login-success"})";
        QTest::newRow("null id") << R"({"type":"login-success","id":null})";
        // A number is not converted: 7 must not become the id "7".
        QTest::newRow("numeric id") << R"({"type":"login-success","id":7})";
    }
    void aLoginSuccessWithoutAnIdChangesNothing() {
        QFETCH(QString, answer);
        ServiceFixture f;
        f.join("id-1");
        f.server.closeClient();
        // The answer has to come while the service is reconnecting, otherwise there would be no
        // retry state for it to wrongly clear.
        QVERIFY(QTest::qWaitFor([&] { return Access::isReconnecting(f.service); }));
        f.receive(Json::parse(answer.toStdString()));
        QVERIFY(Access::isReconnecting(f.service));
        // The old id survives the loss, because the next login sends it as reconnectId.
        QCOMPARE(f.service.myId(), std::optional<std::string>("id-1"));
        f.service.disconnect();
    }

    // An attempt whose handshake outlasts a tick loses its timer; when it then fails, a new
    // cycle must begin, or the client would stay offline for good.
    void lateFailureOfAnAttemptStartsANewCycle() {
        // TCP connects but the WebSocket handshake gets no reply, so an attempt stays pending
        // until the test aborts its socket.
        QTcpServer silent;  // accepts, never answers the handshake
        QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
        QList<QTcpSocket*> held;
        connect(&silent, &QTcpServer::newConnection, this, [&] {
            while (QTcpSocket* socket = silent.nextPendingConnection()) {
                held.append(socket);
            }
        });
        ServiceFixture f;
        f.service.connect("127.0.0.1:" + std::to_string(silent.serverPort()), "carol");
        QVERIFY(QTest::qWaitFor([&] { return held.size() == 1; }));
        // Taking the socket out empties the list, so the next wait for a size of 1 can only be met
        // by a new attempt.
        held.takeFirst()->abort();  // the first channel fails: a cycle starts

        QVERIFY(QTest::qWaitFor([&] { return held.size() == 1; }));  // its attempt hangs
        QVERIFY(QTest::qWaitFor([&] { return !Access::reconnectTimerRunning(f.service); }));
        // This is the critical state: an attempt is pending, the cycle counts as open and no timer
        // runs. Only the failure of this channel can bring about another try.
        QVERIFY(Access::hasChannel(f.service) && Access::isReconnecting(f.service));
        held.takeFirst()->abort();

        QVERIFY(QTest::qWaitFor([&] { return held.size() == 1; }, 3000));
        // One notice for each cycle: the first abort began one and the second abort began another.
        QCOMPARE(f.log.count("Disconnected. Attempting reconnect..."), 2);
        f.service.disconnect();
    }

    // Sending before any join neither fails nor logs, with or without extra fields, so callers
    // need not check for a channel first.
    void sendWithoutAChannelDropsSilently() {
        ServiceFixture f;
        Access::send(f.service, "ping");
        Access::send(f.service, "offer", {{"targetId", "x"}});
        QVERIFY(f.log.lines.isEmpty());
    }

    // A restarted server gives returning clients their ids back, so the calls between them
    // carry on: nobody is offered anew and no connection is made twice.
    // Each login after a loss brings fresh TURN credentials, which connections made before
    // it take for their later gatherings, and finds a server that may have lost our share
    // (it restarted): the share is announced again.
    void aLoginAfterALossRenewsIceServersAndTheShare() {
        ServiceFixture f;
        f.join("me");
        QCoro::waitFor(f.service.startScreenShare("screen-1", {}));
        // The cast reaches the fake's record of configurations applied after creation, which
        // starts out empty.
        auto connection = std::static_pointer_cast<FakePeerConnection>(
            QCoro::waitFor(Access::createPeerConnection(f.service, "p", false)));
        QVERIFY(connection->configurations.empty());

        f.server.closeClient();
        QVERIFY(f.server.waitForConnections(2));
        QVERIFY(f.server.waitForFrames(1));
        // Drops the login frame, so that what is found below was sent in response to the login
        // answer.
        f.server.frames.clear();
        const Json servers = Json::parse(
            R"([{"urls":"turn:relay.example:3478","username":"1700000000:me","credential":"c2"}])");
        f.server.send(Json{{"type", "login-success"}, {"id", "me"}, {"iceServers", servers}});
        QCOMPARE(f.sentOfType("share-advertise", 1).size(), 1u);
        COMPARE_JSON(f.sentOfType("share-advertise")[0],
                     (Json{{"type", "share-advertise"}, {"isSharing", true}}));
        // The existing connection is reconfigured once, and the server's list is handed over
        // unchanged under iceServers.
        QCOMPARE(connection->configurations.size(), 1u);
        COMPARE_JSON(connection->configurations[0], (Json{{"iceServers", servers}}));

        f.service.stopScreenShare();
        f.server.closeClient();
        QVERIFY(f.server.waitForConnections(3));
        QVERIFY(f.server.waitForFrames(1));
        f.server.frames.clear();
        f.server.send(Json{{"type", "login-success"}, {"id", "me"}});
        // This answer has no iceServers, yet the connection is configured again. Waiting for that
        // also proves the answer was handled, so the empty share list below is not just an early
        // look.
        QTRY_COMPARE(connection->configurations.size(), 2u);
        QVERIFY(f.sentOfType("share-advertise").empty());  // nothing to announce now
    }

    void callSurvivesAServerRestart() {
        ServerProcess server({"--grace", "5"});
        ServiceFixture a;
        ServiceFixture b;
        a.service.connect(server.address().toStdString(), "alice");
        // Alice must be logged in before bob joins, because the newcomer makes the offer and the
        // wait below looks at bob's connection.
        QVERIFY(QTest::qWaitFor([&] { return a.service.myId().has_value(); }));
        b.service.connect(server.address().toStdString(), "bob");
        QVERIFY(QTest::qWaitFor([&] {
            return !b.engine.connections.empty() &&
                   b.engine.connections[0]->state == rtc::SignalingState::Stable;
        }));
        // The ids are copied before the server goes down, so that the later checks compare with
        // the ones from before the restart.
        const auto idA = a.service.myId();
        const auto idB = b.service.myId();

        server.kill();
        server.restart();
        // A fresh capture leaves out the first logins, which logged the same ids. If the restarted
        // server gave out new ids, the counts would stay at 0 and the wait would time out.
        LogCapture log;  // both services' lines
        QVERIFY(QTest::qWaitFor(
            [&] {
                return log.count("Logged in with ID: " + QString::fromStdString(*idA)) == 1 &&
                       log.count("Logged in with ID: " + QString::fromStdString(*idB)) == 1;
            },
            5000));
        QTest::qWait(300);
        // Still one connection on each side: the call from before the restart was kept. A new
        // offer would show up in the count or in the log lines.
        QCOMPARE(a.engine.connections.size(), 1u);
        QCOMPARE(b.engine.connections.size(), 1u);
        QVERIFY(!log.signalingLines().join('\n').contains("offer"));
        QVERIFY(Access::hasPeer(a.service, *idB));
        a.service.disconnect();
        b.service.disconnect();
    }

    void twoServicesMeetOnTheRealServer() {
        ServerProcess server({"--grace", "0.2"});
        ServiceFixture a;
        ServiceFixture b;
        std::vector<std::pair<std::string, std::string>> joined;
        std::vector<std::string> left;
        // Starts as a JSON null, so the wait below can tell that the user list has arrived even if
        // it were empty.
        Json listed;
        a.service.onUserJoined = [&](const std::string& id, const std::string& name) {
            joined.emplace_back(id, name);
        };
        a.service.onUserLeft = [&](const std::string& id) { left.push_back(id); };
        b.service.onExistingUsers = [&](const Json& users, const auto&) { listed = users; };

        a.service.connect(server.address().toStdString(), "alice");
        QVERIFY(QTest::qWaitFor([&] { return a.service.myId().has_value(); }));
        b.service.connect(server.address().toStdString(), "bob");
        // Both views of the join are awaited: alice is told of one newcomer, and bob receives the
        // list of those already there.
        QVERIFY(QTest::qWaitFor([&] { return joined.size() == 1 && !listed.is_null(); }));
        const std::string idB = *b.service.myId();
        QCOMPARE(joined[0].first, idB);
        QCOMPARE(joined[0].second, "bob");
        COMPARE_JSON(listed[0]["id"], *a.service.myId());

        // The newcomer offers; the answer comes back through the server.
        QVERIFY(QTest::qWaitFor([&] {
            return !b.engine.connections.empty() &&
                   b.engine.connections[0]->state == rtc::SignalingState::Stable;
        }));
        QCOMPARE(a.engine.connections.size(), 1u);
        // Alice's first remote description is an offer, so she only answered. If both sides had
        // offered, the two negotiations would have collided.
        QCOMPARE(a.engine.connections[0]->remoteDescriptions[0].type, "offer");
        // Once the answer has been applied neither side may still count as negotiating with the
        // other.
        QVERIFY(!Access::isNegotiating(a.service, idB));
        QVERIFY(!Access::isNegotiating(b.service, *a.service.myId()));

        b.service.disconnect();
        QVERIFY(QTest::qWaitFor([&] { return left.size() == 1; }, 3000));
        QCOMPARE(left[0], idB);
        // The peer's leaving closes alice's connection to it. The engine's list still holds the
        // object, so its closed flag can be read.
        QVERIFY(a.engine.connections[0]->closed);
        a.service.disconnect();
    }
};

// Runs the tests with an event loop but no GUI, which is enough for sockets and timers. The moc
// include below is needed because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(SignalingConnectionTest)
#include "signaling_connection_test.moc"
