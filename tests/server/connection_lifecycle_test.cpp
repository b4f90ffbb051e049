// A connection's whole life against the real server, ended by the client at each point where
// it may end: during TLS, during the WebSocket handshake, in the same write as the upgrade,
// and with its login. Whenever it ends, the server cleans up after it once, gives its
// address its place back and goes on serving; its liveness checks and login deadlines, which
// walk every connection, pass an ended one by.
#include <sys/socket.h>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

#include "bare_websocket.h"
#include "server_clients.h"
#include "server_process.h"

using namespace talvoro;
using namespace talvoro::testing;

namespace {

const QHostAddress kLoopback(QHostAddress::LocalHost);

const QByteArray kUpgrade =
    "GET /ws HTTP/1.1\r\nHost: talvoro.test\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

// One masked client frame, with a key that is not zero, as a browser sends it.
QByteArray maskedFrame(quint8 opcode, const QByteArray& payload) {
    const QByteArray key = "\x5a\x13\xc4\x7e";
    QByteArray frame;
    frame += char(0x80 | opcode);
    if (payload.size() < 126) {
        frame += char(0x80 | payload.size());
    } else {
        frame += char(0x80 | 126);
        frame += char(payload.size() >> 8);
        frame += char(payload.size() & 0xff);
    }
    frame += key;
    for (qsizetype i = 0; i < payload.size(); ++i) {
        frame += char(payload[i] ^ key[i % 4]);
    }
    return frame;
}

const QByteArray kCloseFrame = maskedFrame(0x8, QByteArray("\x03\xe8", 2));  // 1000
const QByteArray kLoginFrame = maskedFrame(0x1, R"({"type":"login","username":"brief"})");
// The start of a TLS ClientHello: a record header, and less of its body than it announces.
const QByteArray kHalfClientHello = QByteArray::fromHex("160301020001000200");

enum class Ending { Fin, Reset };
enum class Transport { Plain, TlsRecordsOnly, Tls };

// Writes `bytes` in one write, after the upgrade's answer when `upgradeFirst`, and ends the
// connection as `ending` says.
bool sendAndEnd(quint16 port, Transport transport, bool upgradeFirst, const QByteArray& bytes,
                Ending ending) {
    QSslSocket socket;
    if (transport == Transport::Tls) {
        socket.setPeerVerifyMode(QSslSocket::VerifyNone);
        socket.connectToHostEncrypted(kLoopback.toString(), port);
        if (!socket.waitForEncrypted(10000)) {
            qWarning("no TLS: %s", qPrintable(socket.errorString()));
            return false;
        }
    } else {
        socket.connectToHost(kLoopback, port);
        if (!socket.waitForConnected(10000)) {
            return false;
        }
    }
    if (upgradeFirst) {
        socket.write(kUpgrade);
        QByteArray answer;
        while (!answer.contains("\r\n\r\n")) {
            if (!socket.waitForReadyRead(10000)) {
                return false;
            }
            answer += socket.readAll();
        }
    }
    socket.write(bytes);
    while (socket.bytesToWrite() > 0 || socket.encryptedBytesToWrite() > 0) {
        if (!socket.waitForBytesWritten(10000)) {
            return false;
        }
    }
    if (ending == Ending::Reset) {
        const linger immediately{1, 0};  // a close then sends RST instead of FIN
        ::setsockopt(int(socket.socketDescriptor()), SOL_SOCKET, SO_LINGER, &immediately,
                     sizeof immediately);
        socket.abort();
    } else {
        socket.disconnectFromHost();
        if (socket.state() != QAbstractSocket::UnconnectedState) {
            socket.waitForDisconnected(10000);
        }
    }
    return true;
}

}  // namespace

class ConnectionLifecycleTest : public QObject, protected ServerClients {
    Q_OBJECT

private slots:
    void cleanup() { dropServerAndClients(); }

    void aConnectionEndedAtAnyPointIsCleanedUpOnce_data() {
        QTest::addColumn<int>("transport");
        QTest::addColumn<bool>("upgradeFirst");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("ending");
        QTest::addColumn<bool>("logsIn");
        const auto plain = int(Transport::Plain);
        const auto tls = int(Transport::Tls);
        const auto fin = int(Ending::Fin);
        const auto reset = int(Ending::Reset);
        // What a client sends with its upgrade is not read (it should have waited for the
        // answer): the close frame in the same write is a close that never comes.
        QTest::newRow("upgrade and close in one write, then FIN")
            << plain << false << kUpgrade + kCloseFrame << fin << false;
        QTest::newRow("upgrade and close in one write, then RST")
            << plain << false << kUpgrade + kCloseFrame << reset << false;
        QTest::newRow("upgrade and login in one write, then FIN")
            << plain << false << kUpgrade + kLoginFrame << fin << false;
        QTest::newRow("upgrade, then FIN") << plain << false << kUpgrade << fin << false;
        QTest::newRow("half an upgrade, then FIN")
            << plain << false << kUpgrade.left(40) << fin << false;
        QTest::newRow("half an upgrade, then RST")
            << plain << false << kUpgrade.left(40) << reset << false;
        QTest::newRow("login and close in one write")
            << plain << true << kLoginFrame + kCloseFrame << fin << true;
        QTest::newRow("login, then RST") << plain << true << kLoginFrame << reset << true;
        QTest::newRow("half a TLS handshake, then FIN")
            << int(Transport::TlsRecordsOnly) << false << kHalfClientHello << fin << false;
        QTest::newRow("half a TLS handshake, then RST")
            << int(Transport::TlsRecordsOnly) << false << kHalfClientHello << reset << false;
        QTest::newRow("TLS, then upgrade and close in one write, then FIN")
            << tls << false << kUpgrade + kCloseFrame << fin << false;
        QTest::newRow("TLS, then upgrade and close in one write, then RST")
            << tls << false << kUpgrade + kCloseFrame << reset << false;
        QTest::newRow("TLS, then login and close in one write")
            << tls << true << kLoginFrame + kCloseFrame << fin << true;
    }
    void aConnectionEndedAtAnyPointIsCleanedUpOnce() {
        QFETCH(int, transport);
        QFETCH(bool, upgradeFirst);
        QFETCH(QByteArray, bytes);
        QFETCH(int, ending);
        QFETCH(bool, logsIn);
        const bool secure = Transport(transport) != Transport::Plain;
        // Liveness checks twice a second, login deadlines of a second; three places an address,
        // so that one connection whose place is not given back shows.
        QStringList flags{"--grace",
                          "1",
                          "--silence-timeout",
                          "1.5",
                          "--login-timeout",
                          "1",
                          "--handshake-timeout",
                          "2",
                          "--max-connections-per-address",
                          "3"};
        QTemporaryDir certificateDir;
        if (secure) {
            const QStringList certificate = certificateFlags(certificateDir);
            QVERIFY(!certificate.isEmpty());
            flags << certificate;
        }
        m_server = std::make_unique<ServerProcess>(flags);

        BareWebSocket observer;
        observer.answerPings = true;
        QVERIFY(observer.open(kLoopback, m_server->port(), {}, secure));
        const std::string observerId = observer.login("observer");
        QVERIFY(!observerId.empty());

        constexpr int kTimes = 5;  // each at its own moment of the server's timers
        for (int i = 0; i < kTimes; ++i) {
            QVERIFY(sendAndEnd(m_server->port(), Transport(transport), upgradeFirst, bytes,
                               Ending(ending)));
            if (logsIn) {
                // The member that came and went is heard of, and heard to go.
                Json joined;
                QVERIFY(QTest::qWaitFor(
                    [&] {
                        const std::optional<Json> message = observer.next(100);
                        if (message && message->value("type", "") == "user-joined") {
                            joined = *message;
                        }
                        return !joined.is_null();
                    },
                    10000));
                const std::string id = joined["user"]["id"];
                QVERIFY(QTest::qWaitFor(
                    [&] {
                        const std::optional<Json> message = observer.next(100);
                        return message && message->value("type", "") == "user-left" &&
                               message->value("userId", "") == id;
                    },
                    20000));
            }
        }
        // Three liveness checks after the last of them, the login deadlines all past.
        const int pings = observer.pingsRead;
        QVERIFY(QTest::qWaitFor(
            [&] {
                observer.read();
                return observer.pingsRead >= pings + 3 || !m_server->running();
            },
            20000));
        QVERIFY2(m_server->running(), "the server died");
        QVERIFY(observer.connected());

        // Every place is back (of the three, the observer holds one), and nobody is left
        // over in the room.
        BareWebSocket later;
        QVERIFY(later.open(kLoopback, m_server->port(), {}, secure));
        QVERIFY(!later.login("later").empty());
        const std::optional<Json> existing = later.next();
        QVERIFY(existing && existing->value("type", "") == "existing-users");
        QCOMPARE((*existing)["users"].size(), 1u);
        QCOMPARE((*existing)["users"][0]["id"].get<std::string>(), observerId);
        BareWebSocket another;
        QVERIFY(another.open(kLoopback, m_server->port(), {}, secure));
        QVERIFY(!another.login("another").empty());

        // Each connection that was opened was closed once: all but the three still open.
        const QString log = m_server->log();
        QCOMPARE(log.count("connection from"), log.count("connection closed") + 3);
    }
};

QTEST_GUILESS_MAIN(ConnectionLifecycleTest)
#include "connection_lifecycle_test.moc"
