// talvoro-server as clients see it: roster, relay, reconnection grace, bad input, abuse, TLS.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSslCipher>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>
#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <set>

#include "json_compare.h"
#include "recording_client.h"
#include "server/dispatcher.h"
#include "server_clients.h"
#include "server_process.h"

using namespace talvoro;
using namespace talvoro::testing;

namespace {

Json offer(const std::string& targetId, const std::string& sdp) {
    return Json{
        {"type", "offer"}, {"targetId", targetId}, {"payload", {{"sdp", sdp}, {"type", "offer"}}}};
}

// Logs in as `name` over a bare socket, without a WebSocket library: the test decides what
// the client reads (nothing, below the handshake's answer) and whether it answers pings.
void bareLogin(QTcpSocket& socket, const QString& address, const std::string& name) {
    const QStringList hostPort = address.split(':');
    socket.connectToHost(hostPort[0], hostPort[1].toUShort());
    const QByteArray login =
        QByteArray::fromStdString(Json{{"type", "login"}, {"username", name}}.dump());
    Q_ASSERT(login.size() < 126);
    socket.write(
        "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    if (!QTest::qWaitFor([&] { return socket.bytesAvailable() > 0; })) {  // the handshake's answer
        qFatal("no handshake answer");
    }
    // A final text frame, masked with a key of zeros, which leaves the text as it is.
    socket.write(QByteArray("\x81") + char(0x80 | login.size()) + QByteArray(4, '\0') + login);
}

// A self-signed RSA certificate for 127.0.0.1 and its key, made with openssl.
bool writeRsaCertificate(const QString& cert, const QString& key) {
    QProcess openssl;
    openssl.setProcessChannelMode(QProcess::MergedChannels);
    openssl.start("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                              "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                              "-keyout", key, "-out", cert});
    if (!openssl.waitForFinished(30000) || openssl.exitCode() != 0) {
        qWarning("openssl: %s", openssl.readAll().constData());
        return false;
    }
    return true;
}

// The server's peak resident memory, in MiB.
double peakMemoryMiB(qint64 pid) {
    QFile status(QString("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) {
        qFatal("cannot read the server's memory");
    }
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:")) {
            return line.mid(6).trimmed().split(' ')[0].toDouble() / 1024;
        }
    }
    qFatal("no VmHWM");
}

// What the process writes to stderr (the server's log) while the object lives.
class StderrCapture {
public:
    StderrCapture() : m_saved(::dup(STDERR_FILENO)) {
        m_file.open();
        std::fflush(stderr);
        ::dup2(m_file.handle(), STDERR_FILENO);
    }
    ~StderrCapture() {
        std::fflush(stderr);
        ::dup2(m_saved, STDERR_FILENO);
        ::close(m_saved);
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    [[nodiscard]] QString text() const {
        QFile file(m_file.fileName());  // its own offset: stderr's moves on as it writes
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

private:
    int m_saved;
    QTemporaryFile m_file;
};

}  // namespace

class ServerTest : public QObject, protected ServerClients {
    Q_OBJECT

private slots:
    void initTestCase() { raiseDescriptorLimit(); }
    void init() {
        m_server =
            std::make_unique<ServerProcess>(QStringList{"--grace", "0.5", "--login-timeout", "2"});
    }
    void cleanup() { dropServerAndClients(); }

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
        a.send(Json{{"type", "candidate"},
                    {"targetId", idB},
                    {"payload", {{"candidate", "c"}, {"sdpMid", "0"}, {"sdpMLineIndex", 0}}}});
        a.send(Json{{"type", "request-share"}, {"targetId", idB}});
        // Text as other writers may lay it out, naming a sender in escapes.
        a.sendText(QString(" { \"type\" : \"stop-watching\", \"targetId\":\"%1\", "
                           "\"sender\\u0049d\":\"x\" }\n")
                       .arg(QString::fromStdString(idB)));
        a.sendText(QString("{\"type\":\"request-share\",\"targetId\":\"%1\"}\t")
                       .arg(QString::fromStdString(idB)));

        const Json relayed = b.expect("offer");
        COMPARE_JSON(relayed["senderId"], idA);
        COMPARE_JSON(relayed["payload"], (Json{{"sdp", "sdp-1"}, {"type", "offer"}}));
        COMPARE_JSON(b.next()->at("type"), "candidate");
        COMPARE_JSON(b.next()->at("type"), "request-share");
        const std::optional<Json> unspoofed = b.next();
        QVERIFY(unspoofed);
        COMPARE_JSON(unspoofed->at("type"), "stop-watching");
        COMPARE_JSON(unspoofed->at("senderId"), idA);
        COMPARE_JSON(*b.next(),
                     (Json{{"type", "request-share"}, {"targetId", idB}, {"senderId", idA}}));
        QVERIFY(a.quietFor("offer", 100));

        // A refusal of an offer goes back to the offerer; without its object it goes nowhere.
        b.send(Json{{"type", "offer-refused"}, {"targetId", idA}, {"payload", "no"}});
        b.send(Json{{"type", "offer-refused"},
                    {"targetId", idA},
                    {"payload", {{"reason", "no rtcp-mux"}}}});
        COMPARE_JSON(a.expect("offer-refused"), (Json{{"type", "offer-refused"},
                                                      {"targetId", idA},
                                                      {"payload", {{"reason", "no rtcp-mux"}}},
                                                      {"senderId", idB}}));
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
        const std::string idN = newcomer.login("nina");
        COMPARE_JSON(a.expect("user-joined")["user"]["id"], idN);

        JsonClient& bAgain = client();
        COMPARE_JSON(bAgain.login("bob", idB, b.resumeToken), idB);
        QCOMPARE(bAgain.expect("existing-users")["users"].size(), 2u);
        QVERIFY(a.quietFor("user-left", 800));  // past the grace period
        QVERIFY(a.quietFor("user-joined", 0));  // alice knew bob all along
        // Nina never heard of bob, so she is told now.
        COMPARE_JSON(newcomer.expect("user-joined")["user"]["id"], idB);
    }

    // Beside those connected, "existing-users" names whose places are held: a lost link in
    // its grace period, and after a restart those not back yet. A client knows from it
    // whose tiles to keep; those gone are in neither list.
    void existingUsersNameTheAwaited() {
        m_server = std::make_unique<ServerProcess>(QStringList{"--grace", "5"});
        const auto awaitedOf = [](const Json& list) {
            std::set<std::string> ids;
            for (const Json& id : list.at("awaited")) {
                ids.insert(id.get<std::string>());
            }
            return ids;
        };
        JsonClient& a = client();
        const std::string idA = a.login("alice");
        JsonClient& b = client();
        const std::string idB = b.login("bob");
        const std::string tokenB = b.resumeToken;
        JsonClient& c = client();
        const std::string idC = c.login("carol");
        JsonClient& leaving = client();
        leaving.login("leaving");
        leaving.socket.close();
        c.socket.abort();
        QVERIFY(QTest::qWaitFor([&] {
            return m_server->log().contains("connection closed " + QString::fromStdString(idC));
        }));
        JsonClient& newcomer = client();
        const std::string idN = newcomer.login("nina");
        const Json listed = newcomer.expect("existing-users");
        QCOMPARE(listed["users"].size(), 2u);
        QCOMPARE(awaitedOf(listed), (std::set<std::string>{idC}));

        m_server->kill();
        m_server->restart();
        JsonClient& bBack = client();
        QCOMPARE(bBack.login("bob", idB, tokenB), idB);
        const Json afterRestart = bBack.expect("existing-users");
        COMPARE_JSON(afterRestart["users"], Json::array());
        QCOMPARE(awaitedOf(afterRestart), (std::set<std::string>{idA, idC, idN}));
    }

    // A user who closes the connection has left: the others hear it at once. Only a lost
    // link waits out the grace period, in case the user comes back.
    void aClosedConnectionLeavesAtOnceALostOneWaits() {
        m_server = std::make_unique<ServerProcess>(QStringList{"--grace", "3"});
        JsonClient& watcher = client();
        watcher.login("watcher");
        JsonClient& leaving = client();
        const std::string leavingId = leaving.login("leaving");
        JsonClient& lost = client();
        const std::string lostId = lost.login("lost");

        leaving.socket.close();
        COMPARE_JSON(watcher.expect("user-left", 1000)["userId"], leavingId);

        // A close frame with the end of the stream right behind it, not waiting for the
        // server's answer: the server may see the end before it reads the frame.
        QTcpSocket abrupt;
        watcher.received.clear();  // the earlier arrivals
        bareLogin(abrupt, m_server->address(), "abrupt");
        const std::string abruptId = watcher.expect("user-joined")["user"]["id"].get<std::string>();
        abrupt.write(QByteArray("\x88\x80", 2) + QByteArray(4, '\0'));  // close, masked, no status
        abrupt.disconnectFromHost();
        COMPARE_JSON(watcher.expect("user-left", 1000)["userId"], abruptId);

        lost.socket.abort();
        QVERIFY(watcher.quietFor("user-left", 2000));
        COMPARE_JSON(watcher.expect("user-left", 3000)["userId"], lostId);
    }

    // Who gets an id back: only the holder of its token, whether the owner is still
    // connected (a connection the server has not seen fail yet is replaced), in its grace
    // period, or returning to a restarted server.
    void idReclaim_data() {
        QTest::addColumn<QString>("credential");
        QTest::addColumn<QString>("owner");
        QTest::addColumn<bool>("granted");
        const QMap<QString, bool> credentials{{"none", false},
                                              {"public id only", false},
                                              {"right token", true},
                                              {"another user's token", false},
                                              {"old token", false}};
        for (const QString owner : {"connected", "in grace", "after a server restart"}) {
            for (auto it = credentials.begin(); it != credentials.end(); ++it) {
                QTest::addRow("%s, owner %s", qPrintable(it.key()), qPrintable(owner))
                    << it.key() << owner << it.value();
            }
        }
    }
    void idReclaim() {
        QFETCH(QString, credential);
        QFETCH(QString, owner);
        QFETCH(bool, granted);
        m_server = std::make_unique<ServerProcess>(QStringList{"--grace", "5"});

        JsonClient& earlier = client();  // alice's previous join: its token is an old one
        earlier.login("alice");
        const std::string oldToken = earlier.resumeToken;
        earlier.socket.close();
        JsonClient& alice = client();
        const std::string id = alice.login("alice");
        const std::string token = alice.resumeToken;
        JsonClient& bob = client();
        bob.login("bob");
        const QRegularExpression hex128("^[0-9a-f]{32}$");
        QVERIFY(hex128.match(QString::fromStdString(token)).hasMatch());
        QVERIFY(token != oldToken && token != bob.resumeToken && token != id);

        if (owner == "in grace") {
            alice.socket.abort();
            QVERIFY(QTest::qWaitFor([&] {
                return m_server->log().contains("connection closed " + QString::fromStdString(id));
            }));
        } else if (owner == "after a server restart") {
            m_server->kill();
            m_server->restart();
        }
        const QMap<QString, Json> presented{{"none", nullptr},
                                            {"public id only", nullptr},
                                            {"right token", token},
                                            {"another user's token", bob.resumeToken},
                                            {"old token", oldToken}};
        JsonClient& claimant = client();
        const std::string given = claimant.login(
            "claimant", credential == "none" ? Json() : Json(id), presented[credential]);
        QVERIFY(!given.empty());
        QCOMPARE(given == id, granted);
        if (granted) {
            QCOMPARE(claimant.resumeToken, token);
        }
        if (granted && owner == "connected") {
            QVERIFY(QTest::qWaitFor([&] { return !alice.connected(); }));  // replaced
            bob.send(offer(id, "for alice"));
            COMPARE_JSON(claimant.expect("offer")["payload"]["sdp"], "for alice");
        }
        const QString log = m_server->log();
        QVERIFY(!log.contains(QString::fromStdString(token)) &&
                !log.contains(QString::fromStdString(oldToken)));
    }

    // Without a server restart, an id whose grace period is over is gone for good; after a
    // restart, a token is good for its id only during the grace period after the start.
    void reclaimEndsWithTheGracePeriod() {
        JsonClient& c = client();
        const std::string idC = c.login("carol");
        const std::string tokenC = c.resumeToken;
        JsonClient& d = client();
        const std::string idD = d.login("dave");
        const std::string tokenD = d.resumeToken;
        c.socket.abort();  // a lost link, which waits out the grace period
        COMPARE_JSON(d.expect("user-left")["userId"], idC);
        JsonClient& late = client();
        QVERIFY(late.login("carol", idC, tokenC) != idC);

        m_server->kill();
        m_server->restart();
        QTest::qWait(600);  // past the grace period after the start
        JsonClient& back = client();
        QVERIFY(back.login("dave", idD, tokenD) != idD);
    }

    // A token is good as long as its id is in the room, connected or in its grace period,
    // a restart of the server between included; not once its member left or its grace ended.
    void aTokenLastsWhileItsIdIsInTheRoom_data() {
        QTest::addColumn<QString>("before");  // what became of the owner before the restart
        QTest::addColumn<bool>("granted");
        QTest::newRow("still connected") << "connected" << true;
        QTest::newRow("lost, in its grace period") << "lost" << true;
        QTest::newRow("left") << "left" << false;
        QTest::newRow("lost, grace period over") << "gone" << false;
    }
    void aTokenLastsWhileItsIdIsInTheRoom() {
        QFETCH(QString, before);
        QFETCH(bool, granted);
        m_server = std::make_unique<ServerProcess>(QStringList{"--grace", "2"});
        JsonClient& watcher = client();
        watcher.login("watcher");
        JsonClient& alice = client();
        const std::string id = alice.login("alice");
        const std::string token = alice.resumeToken;
        if (before == "left") {
            alice.socket.close();
            COMPARE_JSON(watcher.expect("user-left")["userId"], id);
        } else if (before == "gone") {
            alice.socket.abort();
            COMPARE_JSON(watcher.expect("user-left", 5000)["userId"], id);
        } else if (before == "lost") {
            alice.socket.abort();
            QVERIFY(QTest::qWaitFor([&] {
                return m_server->log().contains("connection closed " + QString::fromStdString(id));
            }));
        }
        m_server->kill();
        m_server->restart();
        JsonClient& claimant = client();
        QCOMPARE(claimant.login("alice", id, token) == id, granted);
    }

    // The record of who is in the room is the server's alone and holds no token; one that is
    // damaged gives nobody an id back and stops nothing.
    void theRoomsRecord() {
        QTemporaryDir state;
        m_server = std::make_unique<ServerProcess>(
            QStringList{"--grace", "5", "--state-directory", state.path()});
        JsonClient& alice = client();
        const std::string id = alice.login("alice");
        const QString path =
            state.filePath(QString("room-127.0.0.1-%1.json").arg(m_server->port()));
        struct stat status {};
        QVERIFY2(::stat(QFile::encodeName(path).constData(), &status) == 0, qPrintable(path));
        QCOMPARE(int(status.st_mode & 07777), 0600);
        QFile record(path);
        QVERIFY(record.open(QIODevice::ReadOnly));
        const QByteArray text = record.readAll();
        QVERIFY(text.contains(QByteArray::fromStdString(id)) &&
                !text.contains(QByteArray::fromStdString(alice.resumeToken)));
        record.close();

        m_server->kill();
        QVERIFY(record.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
                record.write(text.left(text.size() / 2)) > 0);
        record.close();
        m_server->restart();
        QVERIFY(m_server->log().contains("damaged"));
        JsonClient& back = client();
        QVERIFY(back.login("alice", id, alice.resumeToken) != id);
    }

    // An id given back keeps its name, so that nobody can pass for somebody else, or shed
    // the others' choices for it (muted, its volume), by coming back under another.
    void aResumeKeepsTheName_data() {
        QTest::addColumn<QString>("owner");
        QTest::newRow("connected") << "connected";
        QTest::newRow("in its grace period") << "lost";
        QTest::newRow("after a server restart") << "restart";
    }
    void aResumeKeepsTheName() {
        QFETCH(QString, owner);
        m_server = std::make_unique<ServerProcess>(QStringList{"--grace", "5"});
        JsonClient& watcher = client();
        watcher.login("watcher");
        JsonClient& alice = client();
        const std::string id = alice.login("alice");
        COMPARE_JSON(watcher.expect("user-joined")["user"]["username"], "alice");
        if (owner == "lost") {
            alice.socket.abort();
            QVERIFY(QTest::qWaitFor([&] {
                return m_server->log().contains("connection closed " + QString::fromStdString(id));
            }));
        } else if (owner == "restart") {
            m_server->kill();
            m_server->restart();
        }
        JsonClient& renamed = client();
        QCOMPARE(renamed.login("ALICE-EVIL", id, alice.resumeToken), id);
        JsonClient& newcomer = client();
        newcomer.login("newcomer");
        const Json users = newcomer.expect("existing-users")["users"];
        const auto entry = std::find_if(users.begin(), users.end(),
                                        [&](const Json& user) { return user["id"] == id; });
        QVERIFY2(entry != users.end(), users.dump().c_str());
        COMPARE_JSON((*entry)["username"], "alice");
        if (owner != "restart") {  // it knew alice all along: the next it hears of is the newcomer
            COMPARE_JSON(watcher.expect("user-joined")["user"]["username"], "newcomer");
        }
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
        QVERIFY(!relayed.is_null());
        COMPARE_JSON(relayed["payload"]["sdp"], "valid");
        QVERIFY(b.quietFor("offer", 200));
        QVERIFY(b.received.empty());
        QVERIFY(a.connected());
        const QString log = m_server->log();
        for (const char* reason :
             {"invalid JSON", "not a JSON object", "unknown type", "before login", "over the limit",
              "binary frame", "second login", "nested too deeply"}) {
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

    // The flood rule of docs/hosting.md, to the message: 100 a second sustained, bursts of 200, and
    // a connection closed once it has had a whole burst's worth dropped in a row. Each message is
    // given the moment it arrives, so that no refill happens while a slow build works through them.
    void rateLimitToTheMessage() {
        server::ServerSettings settings;
        // What one sender may relay to one receiver has a test of its own.
        settings.limits.pairMessagesPerSecond = 1000;
        settings.limits.pairMessageBurst = 1000;
        server::Room room(settings.grace, settings.limits);
        server::Dispatcher dispatcher(settings, room);
        RecordingClient bob;
        RecordingClient flooder;
        for (RecordingClient* client : {&bob, &flooder}) {
            client->address = "127.0.0.1";
            dispatcher.connectionOpened(*client);
        }
        dispatcher.handleText(bob, R"({"type":"login","username":"bob"})");
        dispatcher.handleText(flooder, R"({"type":"login","username":"flood"})");
        QVERIFY(!bob.id.empty() && !flooder.id.empty());
        bob.received.clear();

        StderrCapture log;
        const QByteArray message = QByteArray::fromStdString(offer(bob.id, "flood").dump());
        const auto sendAt = [&](std::chrono::steady_clock::time_point at, int count) {
            for (int i = 0; i < count; ++i) {
                dispatcher.handleText(flooder, message, at);
            }
        };
        const QString dropped =
            QString("dropped from %1: over the rate limit").arg(QString::fromStdString(flooder.id));
        // Long after the login, whose message counted: the allowance is whole again.
        const auto start = std::chrono::steady_clock::now() + std::chrono::seconds(10);

        sendAt(start, 200);
        QCOMPARE(bob.received.size(), 200u);
        QCOMPARE(log.text().count(dropped), 0);
        sendAt(start, 1);
        QCOMPARE(bob.received.size(), 200u);
        QCOMPARE(log.text().count(dropped), 1);

        const auto secondLater = start + std::chrono::seconds(1);
        sendAt(secondLater, 100);
        QCOMPARE(bob.received.size(), 300u);
        sendAt(secondLater, 1);
        QCOMPARE(bob.received.size(), 300u);
        QCOMPARE(log.text().count(dropped), 2);  // one line for each run of drops

        // 200 dropped in a row leave it open; the 201st closes it.
        sendAt(secondLater, 199);
        QVERIFY(!flooder.closed);
        QVERIFY(!log.text().contains("flooding"));
        sendAt(secondLater, 1);
        QVERIFY(flooder.closed);
        QCOMPARE(log.text().count(
                     QString("closing %1: flooding").arg(QString::fromStdString(flooder.id))),
                 1);
        QCOMPARE(log.text().count(dropped), 2);
        for (const Json& relayed : bob.received) {
            COMPARE_JSON(relayed["senderId"], flooder.id);
        }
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
        // All from one address, which counts every socket from its acceptance on: far more
        // than an address may open by default.
        m_server = std::make_unique<ServerProcess>(
            QStringList{"--grace", "0.5", "--login-timeout", "2", "--handshake-timeout", "2",
                        "--max-connections-per-address", "1200"});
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
                                [](const auto& s) {
                                    return s->state() == QAbstractSocket::ConnectedState;
                                }) &&
                   std::none_of(silent.begin(), silent.end(),
                                [](JsonClient* c) { return c->connected(); });
        };
        QVERIFY(QTest::qWaitFor(allClosed, 15000));
        QVERIFY(a.connected() && b.connected());
        QVERIFY(m_server->log().contains("no login in time"));
    }

    // A client gone without closing (here: a bare socket that logs in, then neither sends
    // nor answers pings) is taken for lost; a quiet client, whose WebSocket answers the
    // server's pings, stays.
    void vanishedClientsLeaveQuietOnesStay() {
        m_server = std::make_unique<ServerProcess>(
            QStringList{"--grace", "0.5", "--silence-timeout", "1"});
        JsonClient& quiet = client();
        quiet.login("quiet");
        QTcpSocket vanished;
        bareLogin(vanished, m_server->address(), "gone");

        const Json joined = quiet.expect("user-joined");
        QVERIFY(!joined.is_null());
        const std::string gone = joined["user"]["id"].get<std::string>();
        COMPARE_JSON(quiet.expect("user-left", 5000)["userId"], gone);
        QVERIFY(m_server->log().contains("silent for"));
        QTest::qWait(1500);  // past another silence
        QVERIFY(quiet.connected());
    }

    // Clients that never read, fed by relays and by a churn of logins with long names: what
    // the senders relay to them is dropped once each sender's share of their queues is full
    // (the senders are not cut off, nor are the slow ones for others' sending), the slow
    // ones, answering no pings, are taken for lost in the end, and the server's memory
    // stays a small multiple of the per-connection limit.
    void slowReceiversAreCutOffAndMemoryStaysBounded() {
        // The churn comes from one address, so its limits are raised here, and its long
        // names are let in.
        m_server = std::make_unique<ServerProcess>(
            QStringList{"--grace", "0.5", "--silence-timeout", "6", "--max-room-size", "1000",
                        "--max-connections-per-address", "1000", "--logins-per-minute", "100000",
                        "--max-name-length", "4096"});
        JsonClient& observer = client();
        observer.login("observer");
        std::vector<std::unique_ptr<QTcpSocket>> slow;
        std::vector<std::string> slowIds;
        for (int i = 0; i < 5; ++i) {
            auto& socket = slow.emplace_back(std::make_unique<QTcpSocket>());
            socket->setReadBufferSize(1);  // reads nothing past the first byte
            bareLogin(*socket, m_server->address(), "slow" + std::to_string(i));
            slowIds.push_back(observer.expect("user-joined")["user"]["id"].get<std::string>());
        }
        std::vector<JsonClient*> senders;
        for (int i = 0; i < 4; ++i) {
            senders.push_back(&client());
            senders.back()->login("sender" + std::to_string(i));
        }
        const std::string sdp(60 * 1024, 'v');
        for (int round = 0; round < 5; ++round) {
            for (JsonClient* sender : senders) {
                for (int i = 0; i < 150; ++i) {  // within what a sender may send at once
                    sender->send(offer(slowIds[i % slowIds.size()], sdp));
                }
            }
            std::vector<std::unique_ptr<JsonClient>> churn;
            for (int i = 0; i < 100; ++i) {
                auto& joiner = churn.emplace_back(std::make_unique<JsonClient>());
                QVERIFY(joiner->open(QUrl("ws://" + m_server->address() + "/ws")));
                joiner->send(Json{{"type", "login"},
                                  {"username", std::string(4 * 1024, 'n')},
                                  {"reconnectId", nullptr}});
            }
            QTest::qWait(1600);  // the senders' budgets fill again
        }

        std::set<std::string> left;
        QVERIFY(QTest::qWaitFor(
            [&] {
                while (const std::optional<Json> message = observer.next(0)) {
                    if ((*message)["type"] == "user-left") {
                        left.insert((*message)["userId"].get<std::string>());
                    }
                }
                return std::all_of(slowIds.begin(), slowIds.end(),
                                   [&](const std::string& id) { return left.contains(id); });
            },
            30000));
        const QString log = m_server->log();
        for (JsonClient* sender : senders) {
            QVERIFY(sender->connected());
        }
        QVERIFY(log.contains("dropped relays from"));
        QCOMPARE(log.count(QRegularExpression("closing [0-9a-f]{32}: silent")), 5);
        // Baseline near 20 MiB, five backlogs of at most 1 MiB, the churn's sockets; what
        // was sent towards the slow clients, 5 x 4 x 150 offers of 60 KiB (about 176 MiB),
        // must not have stayed.
        const double peak = peakMemoryMiB(m_server->pid());
        qInfo("server peak memory %.0f MiB", peak);
#ifndef __SANITIZE_ADDRESS__  // the sanitizer's quarantine holds freed memory on purpose
        QVERIFY2(peak < 100, qPrintable(QString("peak %1 MiB").arg(peak)));
#endif
    }

    void fullRoomRefusesWithAReason() {
        m_server =
            std::make_unique<ServerProcess>(QStringList{"--grace", "5", "--max-room-size", "2"});
        JsonClient& a = client();
        a.login("alice");
        JsonClient& b = client();
        const std::string idB = b.login("bob");
        a.expect("user-joined");
        JsonClient& c = client();
        c.send(Json{{"type", "login"}, {"username", "carol"}, {"reconnectId", nullptr}});
        const std::optional<Json> refusal = c.next();
        QVERIFY(refusal);
        COMPARE_JSON(*refusal, (Json{{"type", "login-error"}, {"reason", "room-full"}}));
        QVERIFY(QTest::qWaitFor([&] { return !c.connected(); }));
        QVERIFY(c.received.empty());
        QVERIFY(a.quietFor("user-joined", 200));

        // A member in its grace period holds its place, and gets back in with its token.
        b.socket.abort();
        JsonClient& d = client();
        d.send(Json{{"type", "login"}, {"username", "dave"}, {"reconnectId", nullptr}});
        COMPARE_JSON(d.expect("login-error")["reason"], "room-full");
        JsonClient& bAgain = client();
        QCOMPARE(bAgain.login("bob", idB, b.resumeToken), idB);
    }

    // Each limit per remote address: the allowed number gets in, the next one is told why
    // and closed, and the refusals are logged once, not once each.
    void perAddressLimits_data() {
        QTest::addColumn<QStringList>("flags");
        QTest::addColumn<bool>("keepOpen");
        QTest::newRow("connections at once")
            << QStringList{"--max-connections-per-address", "3"} << true;
        QTest::newRow("logins per minute") << QStringList{"--logins-per-minute", "3"} << false;
    }
    void perAddressLimits() {
        QFETCH(QStringList, flags);
        QFETCH(bool, keepOpen);
        m_server = std::make_unique<ServerProcess>(flags);
        for (int i = 0; i < 3; ++i) {
            JsonClient& allowed = client();
            QVERIFY(!allowed.login("user" + std::to_string(i)).empty());
            if (!keepOpen) {
                allowed.socket.close();
                QVERIFY(QTest::qWaitFor([&] { return !allowed.connected(); }));
            }
        }
        for (int i = 0; i < 3; ++i) {
            JsonClient refused;
            if (refused.open(QUrl("ws://" + m_server->address() + "/ws"))) {
                refused.send(Json{
                    {"type", "login"}, {"username", "one too many"}, {"reconnectId", nullptr}});
            }
            const std::optional<Json> refusal = refused.next();
            QVERIFY(refusal);
            COMPARE_JSON(*refusal,
                         (Json{{"type", "login-error"}, {"reason", "too-many-connections"}}));
            QVERIFY(QTest::qWaitFor([&] { return !refused.connected(); }));
        }
        QCOMPARE(m_server->log().count(": too-many-connections"), 1);
    }

    // Names made to deceive, as others are shown them, or refused with the reason.
    void hostileNames_data() {
        QTest::addColumn<QString>("sent");
        QTest::addColumn<QString>("shown");  // empty: refused
        QTest::addColumn<QString>("refusal");
        QTest::newRow("plain") << "alice"
                               << "alice"
                               << "";
        QTest::newRow("trimmed") << "  alice \t"
                                 << "alice"
                                 << "";
        QTest::newRow("control characters") << QString(
                                                   "al\x01"
                                                   "i\x7f"
                                                   "ce\n")
                                            << "alice"
                                            << "";
        QTest::newRow("bidirectional override") << QString("\u202Eecila\u202C") << "ecila"
                                                << "";
        QTest::newRow("bidirectional isolate") << QString("\u2066alice\u2069") << "alice"
                                               << "";
        QTest::newRow("markup stays text") << "<b>bob</b>"
                                           << "<b>bob</b>"
                                           << "";
        QTest::newRow("zero-width inside") << QString("ali\u200Bce\u2060") << "alice"
                                           << "";
        QTest::newRow("decomposed becomes composed") << QString("Zoe\u0301") << "Zo\u00E9"
                                                     << "";
        QTest::newRow("separators and blanks become one space")
            << QString("ann\u2028\u00A0\u2029lee") << "ann lee"
            << "";
        QTest::newRow("a stack of marks keeps three")
            << QString("a") + QString(30, QChar(0x0315)) << "a\u0315\u0315\u0315"
            << "";
        QTest::newRow("64 four-byte characters")
            << QString("\U0001F600").repeated(64) << QString("\U0001F600").repeated(64) << "";
        QTest::newRow("nothing left") << QString(
                                             "\x01"
                                             "\u202E ")
                                      << ""
                                      << "invalid-name";
        QTest::newRow("zero-width only") << QString("\u200B\u200C\u200D\uFEFF") << ""
                                         << "invalid-name";
        QTest::newRow("Hangul fillers") << QString("\u3164\u115F\u1160\uFFA0") << ""
                                        << "invalid-name";
        QTest::newRow("all blanks") << QString("   \u3000\u00A0 ") << ""
                                    << "invalid-name";
        QTest::newRow("marks only") << QString(20, QChar(0x0301)) << ""
                                    << "invalid-name";
        QTest::newRow("65 characters") << QString(65, 'a') << ""
                                       << "name-too-long";
        QTest::newRow("65 four-byte characters") << QString("\U0001F600").repeated(65) << ""
                                                 << "name-too-long";
        // Within the frame a connection may send before its login: told, not cut off.
        QTest::newRow("7 KiB") << QString(3500, QChar(0xE9)) << ""
                               << "name-too-long";
    }
    void hostileNames() {
        QFETCH(QString, sent);
        QFETCH(QString, shown);
        QFETCH(QString, refusal);
        JsonClient& observer = client();
        observer.login("observer");
        JsonClient& named = client();
        if (!refusal.isEmpty()) {
            named.send(Json{{"type", "login"}, {"username", sent.toStdString()}});
            const std::optional<Json> answer = named.next();
            QVERIFY(answer);
            COMPARE_JSON(*answer,
                         (Json{{"type", "login-error"}, {"reason", refusal.toStdString()}}));
            QVERIFY(QTest::qWaitFor([&] { return !named.connected(); }));
            QCOMPARE(named.socket.closeCode(), QWebSocketProtocol::CloseCodePolicyViolated);
            QVERIFY(observer.quietFor("user-joined", 200));
            return;
        }
        named.login(sent.toStdString());
        COMPARE_JSON(observer.expect("user-joined")["user"]["username"], shown.toStdString());
        JsonClient& newcomer = client();
        newcomer.login("newcomer");
        COMPARE_JSON(newcomer.expect("existing-users")["users"][1]["username"],
                     shown.toStdString());
    }

    // The limit is the operator's, and a name is refused before a password is asked for.
    void nameLimitIsTheOperators() {
        QTemporaryDir dir;
        QFile file(dir.filePath("password"));
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("open sesame\n") > 0);
        file.close();
        QVERIFY(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        m_server = std::make_unique<ServerProcess>(
            QStringList{"--max-name-length", "5", "--password-file", file.fileName()});
        JsonClient& fits = client();
        fits.send(Json{{"type", "login"}, {"username", "alice"}, {"password", "open sesame"}});
        QVERIFY(!fits.expect("login-success").is_null());
        JsonClient& longer = client();
        longer.send(Json{{"type", "login"}, {"username", "alice!"}});
        COMPARE_JSON(longer.expect("login-error")["reason"], "name-too-long");
    }

    void shareAdvertiseOnlyWhenTheStateChanges() {
        JsonClient& a = client();
        const std::string idA = a.login("alice");
        JsonClient& b = client();
        const std::string idB = b.login("bob");
        for (const bool sharing : {false, true, true, false, false, true}) {
            a.send(Json{{"type", "share-advertise"}, {"isSharing", sharing}});
        }
        a.send(Json{{"type", "request-share"}, {"targetId", idB}});  // relayed in order, after them
        std::vector<bool> relayed;
        for (std::optional<Json> message = b.next();
             message && (*message)["type"] != "request-share"; message = b.next()) {
            if ((*message)["type"] == "share-advertise") {
                COMPARE_JSON((*message)["senderId"], idA);
                relayed.push_back((*message)["isSharing"].get<bool>());
            }
        }
        QCOMPARE(relayed, (std::vector<bool>{true, false, true}));
    }

    // A handshake that names a web page's origin is refused unless that origin is allowed;
    // one without an Origin header, as native clients make, is not.
    void originCheck_data() {
        QTest::addColumn<QString>("origin");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("none") << "" << true;
        QTest::newRow("allowed") << "http://page.example:8000" << true;
        QTest::newRow("another port") << "http://page.example:8001" << false;
        QTest::newRow("another site") << "http://evil.example" << false;
        QTest::newRow("opaque") << "null" << false;
    }
    void originCheck() {
        QFETCH(QString, origin);
        QFETCH(bool, accepted);
        m_server = std::make_unique<ServerProcess>(
            QStringList{"--allow-origin", "http://page.example:8000"});
        JsonClient page(origin);
        QCOMPARE(page.open(QUrl("ws://" + m_server->address() + "/ws"), 3000), accepted);
        if (accepted) {
            QVERIFY(!page.login("page").empty());
        } else {
            QVERIFY(page.received.empty());
            QVERIFY(m_server->log().contains("refused a handshake from origin \"" + origin + "\""));
        }
    }

    void networkValuesAreEscapedAndShortenedInTheLog() {
        JsonClient& a = client();
        a.login("line\nbreak \"quoted\"");
        a.send(Json{{"type", "x\ny\u202e\\"}});
        a.send(Json{{"type", std::string(1000, 't')}});
        const QString shortened = "unknown type \"" + QString(64, 't') + "... (1000 bytes)\"";
        QVERIFY(QTest::qWaitFor([&] { return m_server->log().contains(shortened); }));
        const QString log = m_server->log();
        QVERIFY(log.contains("as \"line break \\\"quoted\\\"\""));  // a line break is a blank
        QVERIFY2(log.contains("unknown type \"x\\u000ay\\u202e\\\\\""), qPrintable(log));
    }

    void servesTlsWithTheGivenCertificate() {
        QTemporaryDir dir;
        const QString cert = dir.filePath("cert.pem");
        const QString key = dir.filePath("key.pem");
        QVERIFY(writeRsaCertificate(cert, key));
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

    // TLS 1.2 only with an ephemeral elliptic-curve exchange and an AEAD cipher; TLS 1.3 as
    // OpenSSL offers it.
    void tlsHandshakes_data() {
        QTest::addColumn<int>("protocol");
        QTest::addColumn<QString>("cipher");  // the one the client offers; empty: its defaults
        QTest::addColumn<bool>("accepted");
        const int v12 = QSsl::TlsV1_2;
        QTest::newRow("TLS 1.3") << int(QSsl::TlsV1_3) << "" << true;
        QTest::newRow("1.2 ECDHE, AES-128-GCM") << v12 << "ECDHE-RSA-AES128-GCM-SHA256" << true;
        QTest::newRow("1.2 ECDHE, AES-256-GCM") << v12 << "ECDHE-RSA-AES256-GCM-SHA384" << true;
        QTest::newRow("1.2 ECDHE, ChaCha20-Poly1305")
            << v12 << "ECDHE-RSA-CHACHA20-POLY1305" << true;
        QTest::newRow("1.2 static RSA, AES-GCM") << v12 << "AES128-GCM-SHA256" << false;
        QTest::newRow("1.2 static RSA, CBC-SHA1") << v12 << "AES256-SHA" << false;
        QTest::newRow("1.2 ECDHE, CBC-SHA1") << v12 << "ECDHE-RSA-AES128-SHA" << false;
        QTest::newRow("1.2 ECDHE, CBC-SHA256") << v12 << "ECDHE-RSA-AES128-SHA256" << false;
    }
    void tlsHandshakes() {
        QFETCH(int, protocol);
        QFETCH(QString, cipher);
        QFETCH(bool, accepted);
        QTemporaryDir dir;
        const QString cert = dir.filePath("cert.pem");
        const QString key = dir.filePath("key.pem");
        QVERIFY(writeRsaCertificate(cert, key));
        ServerProcess tlsServer({"--cert", cert, "--key", key});
        QSslConfiguration offer = QSslConfiguration::defaultConfiguration();
        offer.setProtocol(static_cast<QSsl::SslProtocol>(protocol));
        offer.setPeerVerifyMode(QSslSocket::VerifyNone);
        if (!cipher.isEmpty()) {
            const QSslCipher offered(cipher);
            QVERIFY2(!offered.isNull(), "the client's OpenSSL must offer the case's cipher");
            offer.setCiphers({offered});
        }
        QSslSocket socket;
        socket.setSslConfiguration(offer);
        socket.connectToHostEncrypted("127.0.0.1", tlsServer.port());
        QCOMPARE(socket.waitForEncrypted(5000), accepted);
        if (accepted && !cipher.isEmpty()) {
            QCOMPARE(socket.sessionCipher().name(), cipher);
        }
    }

    // The certificate is for everybody to read and nobody else to change, the key for the
    // server alone, whatever the umask of whoever makes them. A directory that is missing is
    // made, its parents too, each for its owner alone; one that is there keeps its mode.
    void generatedCertificateModes_data() {
        QTest::addColumn<int>("umask");
        QTest::addColumn<QString>("directory");  // under a directory of mode 755
        QTest::addColumn<QStringList>("made");   // the directories that must be mode 700
        QTest::newRow("umask 000") << 0 << "." << QStringList{};
        QTest::newRow("umask 022") << 022 << "." << QStringList{};
        QTest::newRow("umask 077") << 077 << "." << QStringList{};
        QTest::newRow("missing directory, umask 022") << 022 << "tls" << QStringList{"tls"};
        QTest::newRow("missing parents, umask 000")
            << 0 << "a/b/tls" << QStringList{"a", "a/b", "a/b/tls"};
        QTest::newRow("missing parents, umask 077")
            << 077 << "a/b/tls/" << QStringList{"a", "a/b", "a/b/tls"};
        QTest::newRow("missing, written with ..")
            << 022 << "a/../b//tls" << QStringList{"a", "b", "b/tls"};
    }
    void generatedCertificateModes() {
        QFETCH(int, umask);
        QFETCH(QString, directory);
        QFETCH(QStringList, made);
        QTemporaryDir dir;
        QVERIFY(QFile::setPermissions(
            dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                            QFileDevice::ReadGroup | QFileDevice::ExeGroup |
                            QFileDevice::ReadOther | QFileDevice::ExeOther));
        QProcess process;
        process.setChildProcessModifier([umask] { ::umask(static_cast<mode_t>(umask)); });
        process.start(TALVORO_SERVER_PATH, {"--generate-certificate", dir.filePath(directory)});
        QVERIFY(process.waitForFinished(60000));
        QVERIFY2(process.exitCode() == 0, process.readAllStandardError().constData());
        const auto mode = [&](const QString& name) {
            struct stat status {};
            return ::stat(QFile::encodeName(dir.filePath(name)).constData(), &status) == 0
                       ? int(status.st_mode & 07777)
                       : -1;
        };
        QCOMPARE(mode(directory + "/cert.pem"), 0644);
        QCOMPARE(mode(directory + "/key.pem"), 0600);
        for (const QString& made : made) {
            QCOMPARE(mode(made), 0700);
        }
        QCOMPARE(mode("."), 0755);
    }

    // What is there and no directory is not made into one, and nothing is written.
    void generatedCertificateNeedsADirectory_data() {
        QTest::addColumn<QString>("directory");  // under a directory holding the file "file"
        QTest::addColumn<QString>("culprit");    // what the error names
        QTest::newRow("a file") << "file"
                                << "file";
        QTest::newRow("under a file") << "file/tls"
                                      << "file";
        QTest::newRow("under a file, deeper") << "file/a/tls"
                                              << "file";
        QTest::newRow("a link to nothing") << "dangling"
                                           << "dangling";
    }
    void generatedCertificateNeedsADirectory() {
        QFETCH(QString, directory);
        QFETCH(QString, culprit);
        QTemporaryDir dir;
        QFile file(dir.filePath("file"));
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("not a directory\n") > 0);
        file.close();
        QVERIFY(QFile::link(dir.filePath("nowhere"), dir.filePath("dangling")));
        QProcess process;
        process.start(TALVORO_SERVER_PATH, {"--generate-certificate", dir.filePath(directory)});
        QVERIFY(process.waitForFinished(60000));
        QCOMPARE(process.exitCode(), 2);
        QCOMPARE(QString::fromUtf8(process.readAllStandardError()),
                 "talvoro-server: --generate-certificate: " + dir.filePath(culprit) +
                     " exists and is not a directory\n");
        QCOMPARE(
            QDir(dir.path())
                .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System),
            (QStringList{"dangling", "file"}));
    }

    // A room with a password: each login must carry it. The file's first line is the
    // password, spaces inside it included.
    void roomPasswordKeepsStrangersOut_data() {
        QTest::addColumn<QString>("login");  // the login's members besides type and name
        QTest::addColumn<QString>("answer");
        QTest::newRow("no password") << R"("reconnectId":null)"
                                     << "password-required";
        QTest::newRow("null password") << R"("reconnectId":null,"password":null)"
                                       << "password-required";
        QTest::newRow("wrong password") << R"("reconnectId":null,"password":"secret")"
                                        << "wrong-password";
        QTest::newRow("with the line's end") << R"("reconnectId":null,"password":"open sesame\n")"
                                             << "wrong-password";
        QTest::newRow("right password") << R"("reconnectId":null,"password":"open sesame")"
                                        << "login-success";
    }
    void roomPasswordKeepsStrangersOut() {
        QFETCH(QString, login);
        QFETCH(QString, answer);
        QTemporaryDir dir;
        QFile file(dir.filePath("password"));
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("open sesame\nsecond line\n") > 0);
        file.close();
        QVERIFY(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        m_server = std::make_unique<ServerProcess>(QStringList{"--password-file", file.fileName()});
        JsonClient& member = client();
        member.sendText(
            R"({"type":"login","username":"member","reconnectId":null,"password":"open sesame"})");
        QVERIFY(!member.expect("login-success").is_null());

        JsonClient& joining = client();
        joining.sendText(QString(R"({"type":"login","username":"joining",%1})").arg(login));
        const std::optional<Json> reply = joining.next();
        QVERIFY(reply);
        if (answer == "login-success") {
            COMPARE_JSON((*reply)["type"], "login-success");
            QVERIFY(!member.expect("user-joined").is_null());
        } else {
            COMPARE_JSON(*reply, (Json{{"type", "login-error"}, {"reason", answer.toStdString()}}));
            QVERIFY(QTest::qWaitFor([&] { return !joining.connected(); }));
            QVERIFY(member.quietFor("user-joined", 200));
        }
        QVERIFY(!m_server->log().contains("sesame"));
    }

    // Five wrong passwords from one address, then nothing is compared for a while: the
    // right one is turned away too, as too many wrong passwords from there.
    void passwordGuessingIsSlowed() {
        QTemporaryDir dir;
        QFile file(dir.filePath("password"));
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("open sesame") > 0);
        file.close();
        QVERIFY(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        m_server = std::make_unique<ServerProcess>(QStringList{"--password-file", file.fileName()});
        const auto attempt = [&](const std::string& password) {
            JsonClient& guesser = client();
            guesser.send(Json{{"type", "login"},
                              {"username", "guesser"},
                              {"reconnectId", nullptr},
                              {"password", password}});
            const std::optional<Json> reply = guesser.next();
            return reply ? reply->value("reason", std::string(reply->value("type", "")))
                         : std::string("nothing");
        };
        for (int i = 0; i < 5; ++i) {
            QCOMPARE(attempt("guess" + std::to_string(i)), "wrong-password");
        }
        QCOMPARE(attempt("open sesame"), "too-many-wrong-passwords");
        QCOMPARE(attempt("guess6"), "too-many-wrong-passwords");
    }

    // Each login is told of the operator's STUN and TURN servers, with TURN credentials that
    // name the user and expire an hour later; the secret and the credentials stay out of the
    // log. A server without them sends the documented login-success only.
    void loginsAreToldOfTheIceServers() {
        JsonClient& plain = client();
        plain.send(Json{{"type", "login"}, {"username", "plain"}});
        const Json plainSuccess = plain.expect("login-success");
        QVERIFY(!plainSuccess.is_null() && !plainSuccess.contains("iceServers"));

        QTemporaryDir dir;
        QFile secret(dir.filePath("turn-secret"));
        QVERIFY(secret.open(QIODevice::WriteOnly) && secret.write("north-wind-7\n") > 0);
        secret.close();
        QVERIFY(secret.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        m_server = std::make_unique<ServerProcess>(QStringList{
            "--ice-server", "stun:relay.example:3478", "--ice-server", "turn:relay.example:3478",
            "--ice-server", "turn:relay.example:3478?transport=tcp", "--turn-secret-file",
            secret.fileName()});
        JsonClient& member = client();
        const qint64 before = QDateTime::currentSecsSinceEpoch();
        member.send(Json{{"type", "login"}, {"username", "member"}});
        const Json success = member.expect("login-success");
        const Json servers = success.value("iceServers", Json());
        QVERIFY2(servers.is_array() && servers.size() == 2, success.dump().c_str());
        COMPARE_JSON(servers[0], (Json{{"urls", Json::array({"stun:relay.example:3478"})}}));
        COMPARE_JSON(servers[1]["urls"], Json::array({"turn:relay.example:3478",
                                                      "turn:relay.example:3478?transport=tcp"}));
        const QString username = QString::fromStdString(servers[1].value("username", ""));
        const qint64 expiry = username.section(':', 0, 0).toLongLong();
        QCOMPARE(username.section(':', 1),
                 QString::fromStdString(success["id"].get<std::string>()));
        QVERIFY2(expiry >= before + 3600 && expiry <= QDateTime::currentSecsSinceEpoch() + 3600,
                 qPrintable(username));
        const QString credential = QString::fromStdString(servers[1].value("credential", ""));
        QCOMPARE(QByteArray::fromBase64(credential.toLatin1()).size(), 20);  // an HMAC-SHA1
        QVERIFY(!m_server->log().contains("north-wind") && !m_server->log().contains(credential));
    }

    // A member who stays is sent fresh TURN credentials before its last ones expire; one
    // whose connection ended, lost or closed, is sent none.
    void turnCredentialsRenewedWhileAMemberStays() {
        QString error;
        auto iceServers =
            server::IceServers::make({"turn:relay.example:3478"}, QByteArray("north-wind-7"),
                                     std::chrono::seconds(3), error);
        QVERIFY2(iceServers, qPrintable(error));
        server::ServerSettings settings;
        server::Room room(settings.grace, settings.limits, std::move(*iceServers));
        server::Dispatcher dispatcher(settings, room);
        std::array<RecordingClient, 3> members;  // stays, is lost, leaves
        for (std::size_t i = 0; i < members.size(); ++i) {
            members[i].address = "127.0.0.1";
            dispatcher.connectionOpened(members[i]);
            dispatcher.handleText(
                members[i],
                QByteArray::fromStdString(Json{{"type", "login"}, {"username", "m"}}.dump()));
            QVERIFY(!members[i].id.empty());
        }
        const auto expiryOf = [](const Json& servers) {
            return std::stoll(servers[0]["username"].get<std::string>());
        };
        RecordingClient& stays = members[0];
        const qint64 firstExpiry = expiryOf(stays.received.front()["iceServers"]);
        dispatcher.connectionEnded(members[1]);
        members[2].closedOnPurpose = true;
        dispatcher.connectionEnded(members[2]);
        const auto renewals = [](const RecordingClient& member) {
            std::vector<Json> found;
            for (const Json& message : member.received) {
                if (message["type"] == "ice-servers") {
                    found.push_back(message["iceServers"]);
                }
            }
            return found;
        };
        QTRY_VERIFY_WITH_TIMEOUT(renewals(stays).size() >= 2, 10000);
        const std::vector<Json> renewed = renewals(stays);
        QVERIFY(expiryOf(renewed[0]) > firstExpiry);
        QVERIFY(expiryOf(renewed[1]) > expiryOf(renewed[0]));
        QCOMPARE(renewed[0][0]["username"].get<std::string>().substr(11), stays.id);
        QVERIFY(renewed[0][0]["credential"] !=
                stays.received.front()["iceServers"][0]["credential"]);
        QVERIFY(renewals(members[1]).empty());
        QVERIFY(renewals(members[2]).empty());
    }

    void badFlagsStopWithAReason() {
        QTemporaryFile worldReadable;
        QVERIFY(worldReadable.open() && worldReadable.write("north-wind-7\n") > 0);
        worldReadable.close();
        QVERIFY(worldReadable.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                             QFileDevice::ReadOther));
        QTemporaryFile worldWritable;
        QVERIFY(worldWritable.open() && worldWritable.write("north-wind-7\n") > 0);
        worldWritable.close();
        QVERIFY(worldWritable.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                             QFileDevice::WriteOther));
        QProcess process;
        for (const QStringList& flags :
             {QStringList{"--listen", "not-an-address"}, QStringList{"--silence-timeout", "0"},
              QStringList{"--max-room-size", "0"}, QStringList{"--max-queued-bytes", "lots"},
              QStringList{"--logins-per-minute", "-1"},
              QStringList{"--password-file", "/nonexistent/password"},
              QStringList{"--password-file", "/dev/null"},
              QStringList{"--ice-server", "https://relay.example"},
              QStringList{"--ice-server", "turn:relay.example:3478"},
              QStringList{"--turn-secret-file", worldReadable.fileName(), "--ice-server",
                          "turn:relay.example"},
              QStringList{"--turn-credential-lifetime", "0"},
              QStringList{"--password-file", worldReadable.fileName()},
              QStringList{"--password-file", worldWritable.fileName()},
              QStringList{"--handshake-timeout", "0"}, QStringList{"--ipv6-prefix-length", "129"},
              QStringList{"--wrong-passwords-per-minute", "0"},
              QStringList{"--generate-certificate", "/dev/null"},
              QStringList{"--no-tls", "--cert", "/nonexistent/cert", "--key", "/nonexistent/key"},
              QStringList{"--listen", "0.0.0.0:0", "--state-directory", "/dev/null/state"}}) {
            process.start(TALVORO_SERVER_PATH, flags);
            QVERIFY(process.waitForFinished(5000));
            QVERIFY(process.exitCode() != 0);
            const QByteArray reason = process.readAllStandardError();
            QVERIFY2(reason.contains(flags[0].toUtf8()), reason.constData());
            QVERIFY(!reason.contains("north-wind"));
        }
    }
};

QTEST_GUILESS_MAIN(ServerTest)
#include "server_test.moc"
