// talvoro-server as clients see it: roster, relay, reconnection grace, bad input, abuse, TLS.
#include <QProcess>
#include <QSslConfiguration>
#include <QSslKey>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <memory>
#include <sys/resource.h>

#include "json_client.h"
#include "json_compare.h"
#include "server_process.h"

using namespace talvoro;
using namespace talvoro::testing;

namespace {

Json offer(const std::string& targetId, const std::string& sdp) {
    return Json{{"type", "offer"}, {"targetId", targetId}, {"payload", {{"sdp", sdp}, {"type", "offer"}}}};
}

}  // namespace

class ServerTest : public QObject {
    Q_OBJECT

    std::unique_ptr<ServerProcess> m_server;
    std::vector<std::unique_ptr<JsonClient>> m_clients;

    JsonClient& client() {
        auto& added = m_clients.emplace_back(std::make_unique<JsonClient>());
        if (!added->open(QUrl("ws://" + m_server->address() + "/ws"))) {
            qFatal("cannot connect to the server");
        }
        return *added;
    }

private slots:
    void initTestCase() {
        // The abuse cases hold well over a thousand sockets.
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    void init() {
        m_server = std::make_unique<ServerProcess>(QStringList{"--grace", "0.5", "--login-timeout", "2"});
    }
    void cleanup() {
        m_clients.clear();
        m_server.reset();
    }

    void rosterOfThreeClients() {
        JsonClient& a = client();
        const std::string idA = a.login("alice");
        QVERIFY(!idA.empty());
        COMPARE_JSON(a.expect("existing-users")["users"], Json::array());

        JsonClient& b = client();
        const std::string idB = b.login("bob");
        COMPARE_JSON(b.expect("existing-users")["users"],
                 Json::array({{{"id", idA}, {"username", "alice"}, {"isSharing", false}}}));
        COMPARE_JSON(a.expect("user-joined")["user"], (Json{{"id", idB}, {"username", "bob"}}));

        JsonClient& c = client();
        const std::string idC = c.login("carol");
        const Json users = c.expect("existing-users")["users"];
        QCOMPARE(users.size(), 2u);
        COMPARE_JSON(users[0]["id"], idA);  // in order of arrival
        COMPARE_JSON(users[1]["id"], idB);
        COMPARE_JSON(a.expect("user-joined")["user"]["id"], idC);
        COMPARE_JSON(b.expect("user-joined")["user"]["id"], idC);
        QVERIFY(c.quietFor("user-joined", 200));  // never told of itself

        c.socket.close();
        COMPARE_JSON(a.expect("user-left")["userId"], idC);
        COMPARE_JSON(b.expect("user-left")["userId"], idC);
        QVERIFY(idA != idB && idB != idC && idA.size() >= 32);
    }

    void relaysWithTheSendersIdInOrder() {
        JsonClient& a = client();
        const std::string idA = a.login("alice");
        JsonClient& b = client();
        const std::string idB = b.login("bob");
        b.expect("existing-users");

        Json spoofed = offer(idB, "sdp-1");
        spoofed["senderId"] = "somebody-else";
        a.send(spoofed);
        a.send(Json{{"type", "candidate"}, {"targetId", idB},
                    {"payload", {{"candidate", "c"}, {"sdpMid", "0"}, {"sdpMLineIndex", 0}}}});
        a.send(Json{{"type", "request-share"}, {"targetId", idB}});
        // Text as other writers may lay it out, naming a sender in escapes.
        a.sendText(QString(" { \"type\" : \"stop-watching\", \"targetId\":\"%1\", \"sender\\u0049d\":\"x\" }\n")
                       .arg(QString::fromStdString(idB)));
        a.sendText(QString("{\"type\":\"request-share\",\"targetId\":\"%1\"}\t").arg(QString::fromStdString(idB)));

        const Json relayed = b.expect("offer");
        COMPARE_JSON(relayed["senderId"], idA);
        COMPARE_JSON(relayed["payload"], (Json{{"sdp", "sdp-1"}, {"type", "offer"}}));
        COMPARE_JSON(b.next()->at("type"), "candidate");
        COMPARE_JSON(b.next()->at("type"), "request-share");
        const std::optional<Json> unspoofed = b.next();
        QVERIFY(unspoofed);
        COMPARE_JSON(unspoofed->at("type"), "stop-watching");
        COMPARE_JSON(unspoofed->at("senderId"), idA);
        COMPARE_JSON(*b.next(), (Json{{"type", "request-share"}, {"targetId", idB}, {"senderId", idA}}));
        QVERIFY(a.quietFor("offer", 100));
    }

    void shareAdvertiseReachesEveryoneElse() {
        JsonClient& a = client();
        const std::string idA = a.login("alice");
        JsonClient& b = client();
        b.login("bob");
        JsonClient& c = client();
        c.login("carol");

        a.send(Json{{"type", "share-advertise"}, {"isSharing", true}});
        for (JsonClient* other : {&b, &c}) {
            const Json advert = other->expect("share-advertise");
            COMPARE_JSON(advert["senderId"], idA);
            COMPARE_JSON(advert["isSharing"], true);
        }
        QVERIFY(a.quietFor("share-advertise", 100));

        JsonClient& d = client();
        d.login("dave");
        COMPARE_JSON(d.expect("existing-users")["users"][0]["isSharing"], true);
    }

    void reconnectWithinGraceKeepsTheId() {
        JsonClient& a = client();
        const std::string idA = a.login("alice");
        JsonClient& b = client();
        const std::string idB = b.login("bob");
        a.expect("user-joined");

        b.socket.abort();
        QTest::qWait(100);
        JsonClient& newcomer = client();  // joins during bob's outage
        newcomer.login("nina");

        JsonClient& bAgain = client();
        COMPARE_JSON(bAgain.login("bob", idB), idB);
        QCOMPARE(bAgain.expect("existing-users")["users"].size(), 2u);
        QVERIFY(a.quietFor("user-left", 800));  // past the grace period
        QVERIFY(a.quietFor("user-joined", 0) || a.expect("user-joined")["user"]["id"] != idB);
        // Nina never heard of bob, so she is told now.
        COMPARE_JSON(newcomer.expect("user-joined")["user"]["id"], idB);
    }

    void otherReconnectIdsGetFreshIds() {
        JsonClient& a = client();
        const std::string idA = a.login("alice");
        JsonClient& b = client();
        QVERIFY(b.login("bob", idA) != idA);  // alice is still connected
        JsonClient& c = client();
        const std::string idC = c.login("carol", "no-such-id");
        QVERIFY(!idC.empty() && idC != "no-such-id");

        c.socket.close();
        COMPARE_JSON(a.expect("user-left")["userId"], idC);  // grace over
        JsonClient& late = client();
        QVERIFY(late.login("carol", idC) != idC);
    }

    void restartedServerGivesReturningClientsTheirIds() {
        JsonClient& a = client();
        const std::string idA = a.login("alice");
        m_server->kill();
        m_server->restart();
        JsonClient& back = client();
        QCOMPARE(back.login("alice", idA), idA);
        JsonClient& madeUp = client();
        QVERIFY(madeUp.login("mallory", "not-one-of-ours") != "not-one-of-ours");
        QTest::qWait(600);  // past the grace period after the start
        JsonClient& late = client();
        const std::string unknownButWellFormed(32, 'a');
        QVERIFY(late.login("late", unknownButWellFormed) != unknownButWellFormed);
    }

    void badInputIsDroppedAndNeverRelayed() {
        JsonClient& a = client();
        const std::string idA = a.login("alice");
        JsonClient& b = client();
        const std::string idB = b.login("bob");
        a.expect("user-joined");
        b.expect("existing-users");

        JsonClient& stranger = client();
        stranger.send(offer(idB, "before-login"));
        a.sendText("{not json");
        a.sendText("[1,2,3]");
        a.sendText("\"text\"");
        a.send(Json{{"type", 42}});
        a.send(Json{{"type", "launch-missiles"}, {"targetId", idB}});
        a.send(Json{{"type", "offer"}, {"targetId", 7}, {"payload", {}}});
        a.send(Json{{"type", "offer"}, {"targetId", idB}, {"payload", "not an object"}});
        a.send(Json{{"type", "share-advertise"}, {"isSharing", "true"}});
        a.send(Json{{"type", "login"}, {"username", "again"}});
        a.socket.sendBinaryMessage(QByteArray("binary"));
        a.send(offer(idB, std::string(70 * 1024, 'x')));  // over 64 KiB
        a.sendText(QString("{\"type\":\"offer\",\"targetId\":\"%1\",\"payload\":{\"sdp\":%2%3}}")
                       .arg(QString::fromStdString(idB), QString(5000, '['), QString(5000, ']')));
        a.send(offer(idB, "valid"));

        const Json relayed = b.expect("offer");
        COMPARE_JSON(relayed["payload"]["sdp"], "valid");
        QVERIFY(b.quietFor("offer", 200));
        QVERIFY(b.received.empty());
        QVERIFY(a.connected());
        const QString log = m_server->log();
        for (const char* reason : {"invalid JSON", "not a JSON object", "unknown type", "before login",
                                   "over the limit", "binary frame", "second login", "nested too deeply"}) {
            QVERIFY2(log.contains(reason), reason);
        }
    }

    void floodIsCutOffWithoutHurtingOthers() {
        JsonClient& a = client();
        a.login("alice");
        JsonClient& b = client();
        const std::string idB = b.login("bob");
        JsonClient& flooder = client();
        flooder.login("flood");

        for (int i = 0; i < 2000; ++i) {
            flooder.send(offer(idB, "flood"));
        }
        QVERIFY(QTest::qWaitFor([&] { return !flooder.connected(); }, 5000));
        int relayed = 0;
        while (b.expect("offer", 300) != nullptr) {
            ++relayed;
        }
        QVERIFY2(relayed > 0 && relayed < 2000, qPrintable(QString::number(relayed)));
        QVERIFY(m_server->log().contains("flooding"));

        a.send(offer(idB, "after"));
        COMPARE_JSON(b.expect("offer")["payload"]["sdp"], "after");
    }

    void hugeFrameClosesOnlyItsConnection() {
        JsonClient& a = client();
        a.login("alice");
        JsonClient& b = client();
        const std::string idB = b.login("bob");
        JsonClient& hostile = client();
        hostile.login("hostile");

        hostile.sendText(QString(2 * 1024 * 1024, 'x'));
        QVERIFY(QTest::qWaitFor([&] { return !hostile.connected(); }, 5000));
        a.send(offer(idB, "after"));
        COMPARE_JSON(b.expect("offer")["payload"]["sdp"], "after");
    }

    // Half-open handshakes and connections that never log in: users still get in at once,
    // and the abandoned sockets are closed once their time is up.
    void abandonedConnectionsCrowdOutNobody() {
        const QStringList hostPort = m_server->address().split(':');
        std::vector<std::unique_ptr<QTcpSocket>> halfOpen;
        for (int i = 0; i < 1000; ++i) {
            auto& socket = halfOpen.emplace_back(std::make_unique<QTcpSocket>());
            socket->connectToHost(hostPort[0], hostPort[1].toUShort());
            socket->write("GET /ws HTTP/1.1\r\nHost: x\r\n");  // and never the rest
        }
        std::vector<JsonClient*> silent;
        for (int i = 0; i < 100; ++i) {
            silent.push_back(&client());
        }

        JsonClient& a = client();
        a.login("alice");
        JsonClient& b = client();
        const std::string idB = b.login("bob");
        a.send(offer(idB, "through"));
        COMPARE_JSON(b.expect("offer")["payload"]["sdp"], "through");

        const auto allClosed = [&] {
            return std::none_of(halfOpen.begin(), halfOpen.end(),
                                [](const auto& s) { return s->state() == QAbstractSocket::ConnectedState; }) &&
                   std::none_of(silent.begin(), silent.end(), [](JsonClient* c) { return c->connected(); });
        };
        QVERIFY(QTest::qWaitFor(allClosed, 15000));
        QVERIFY(a.connected() && b.connected());
        QVERIFY(m_server->log().contains("no login in time"));
    }

    // A client gone without closing (here: a bare socket that logs in, then neither sends
    // nor answers pings) is taken for lost; a quiet client, whose WebSocket answers the
    // server's pings, stays.
    void vanishedClientsLeaveQuietOnesStay() {
        m_server = std::make_unique<ServerProcess>(QStringList{"--grace", "0.5", "--silence-timeout", "1"});
        JsonClient& quiet = client();
        quiet.login("quiet");
        const QStringList hostPort = m_server->address().split(':');
        QTcpSocket vanished;
        vanished.connectToHost(hostPort[0], hostPort[1].toUShort());
        const QByteArray login = R"({"type":"login","username":"gone"})";
        vanished.write("GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        QVERIFY(QTest::qWaitFor([&] { return vanished.bytesAvailable() > 0; }));  // the handshake's answer
        // A final text frame, masked with a key of zeros, which leaves the text as it is.
        vanished.write(QByteArray("\x81") + char(0x80 | login.size()) + QByteArray(4, '\0') + login);

        const Json joined = quiet.expect("user-joined");
        QVERIFY(!joined.is_null());
        const std::string gone = joined["user"]["id"].get<std::string>();
        COMPARE_JSON(quiet.expect("user-left", 5000)["userId"], gone);
        QVERIFY(m_server->log().contains("silent for"));
        QTest::qWait(1500);  // past another silence
        QVERIFY(quiet.connected());
    }

    void servesTlsWithTheGivenCertificate() {
        QTemporaryDir dir;
        const QString cert = dir.filePath("cert.pem");
        const QString key = dir.filePath("key.pem");
        QProcess openssl;
        openssl.setProcessChannelMode(QProcess::MergedChannels);
        openssl.start("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                                  "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                                  "-keyout", key, "-out", cert});
        QVERIFY(openssl.waitForFinished(30000));
        QVERIFY2(openssl.exitCode() == 0, openssl.readAll().constData());
        ServerProcess tlsServer({"--cert", cert, "--key", key});

        JsonClient secure;
        QSslConfiguration trust = QSslConfiguration::defaultConfiguration();
        trust.setCaCertificates(QSslCertificate::fromPath(cert));
        secure.socket.setSslConfiguration(trust);
        QVERIFY(secure.open(QUrl("wss://" + tlsServer.address() + "/ws")));
        QVERIFY(!secure.login("alice").empty());

        JsonClient plain;
        QVERIFY(!plain.open(QUrl("ws://" + tlsServer.address() + "/ws"), 1000));
    }

    void badFlagsStopWithAReason() {
        QProcess process;
        for (const QStringList& flags : {QStringList{"--listen", "not-an-address"}, QStringList{"--silence-timeout", "0"}}) {
            process.start(TALVORO_SERVER_PATH, flags);
            QVERIFY(process.waitForFinished(5000));
            QVERIFY(process.exitCode() != 0);
            QVERIFY(process.readAllStandardError().contains(flags[0].toUtf8()));
        }
    }
};

QTEST_GUILESS_MAIN(ServerTest)
#include "server_test.moc"
