// Who gets into a room of talvoro-server when others want its places: one address cannot
// fill it, vanished members give way to newcomers, and the room's password lets in whoever
// knows it, whatever others guess.
#include <unistd.h>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <memory>
#include <vector>

#include "bare_websocket.h"
#include "json_compare.h"
#include "server_clients.h"
#include "server_process.h"

using namespace talvoro;
using namespace talvoro::testing;

namespace {

const QHostAddress kLoopback(QHostAddress::LocalHost);

// The reason of the "login-error" a login from `source` gets, or the type of what else comes.
std::string loginAnswer(BareWebSocket& socket, quint16 port, const QHostAddress& source,
                        const Json& login) {
    if (!socket.open(kLoopback, port, source)) {
        return "no connection";
    }
    socket.sendJson(login);
    const std::optional<Json> answer = socket.next();
    if (!answer) {
        return "nothing";
    }
    return answer->value("reason", answer->value("type", std::string()));
}

// `count` sockets from loopback that finish the WebSocket handshake (as far as the server
// lets them) and never log in.
std::vector<std::unique_ptr<QTcpSocket>> idleConnections(quint16 port, int count) {
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    for (int i = 0; i < count; ++i) {
        auto& socket = *sockets.emplace_back(std::make_unique<QTcpSocket>());
        QObject::connect(&socket, &QTcpSocket::connected, &socket, [&socket] {
            socket.write(
                "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                "Sec-WebSocket-Version: 13\r\n\r\n");
        });
        socket.connectToHost(kLoopback, port);
    }
    return sockets;
}

// User and system time the process `pid` has used, in clock ticks.
qint64 cpuTicks(qint64 pid) {
    QFile stat(QString("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) {
        qFatal("cannot read the server's times");
    }
    const QList<QByteArray> fields = stat.readAll().split(')').last().trimmed().split(' ');
    return fields[11].toLongLong() + fields[12].toLongLong();  // utime, stime
}

// A room password file of `password` in `dir`, readable by its owner only.
QString passwordFile(const QTemporaryDir& dir, const QByteArray& password) {
    QFile file(dir.filePath("password"));
    if (!file.open(QIODevice::WriteOnly) || file.write(password + "\n") <= 0) {
        qFatal("cannot write the password file");
    }
    file.close();
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    return file.fileName();
}

Json loginWith(const std::string& name, const std::string& password) {
    return Json{{"type", "login"}, {"username", name}, {"password", password}};
}

}  // namespace

class AdmissionTest : public QObject, protected ServerClients {
    Q_OBJECT

private slots:
    void initTestCase() { raiseDescriptorLimit(); }
    void cleanup() {
        m_bare.clear();
        dropServerAndClients();
    }

    // Sixteen squatters from one address, in a room of sixteen: four get in, the others
    // are told that their address has its share, and a person from elsewhere gets in.
    void oneAddressCannotFillTheRoom() {
        m_server = std::make_unique<ServerProcess>(
            QStringList{"--max-room-size", "16", "--max-members-per-address", "4"});
        std::vector<std::unique_ptr<BareWebSocket>> squatters;
        QMap<std::string, int> answers;
        for (int i = 0; i < 16; ++i) {
            auto& squatter = *squatters.emplace_back(std::make_unique<BareWebSocket>());
            ++answers[loginAnswer(squatter, m_server->port(), loopback(1),
                                  Json{{"type", "login"}, {"username", "squatter"}})];
        }
        QCOMPARE(answers.value("login-success"), 4);
        QCOMPARE(answers.value("too-many-from-address"), 12);

        BareWebSocket person;
        QCOMPARE(loginAnswer(person, m_server->port(), loopback(2),
                             Json{{"type", "login"}, {"username", "person"}}),
                 "login-success");
    }

    // Members that vanish without a close frame hold their places for the grace period
    // against their own return, but a newcomer who needs a place takes that of the one gone
    // longest once it has been gone a few seconds; the others are told it left.
    void vanishedMembersGiveWayToNewcomers() {
        m_server =
            std::make_unique<ServerProcess>(QStringList{"--max-room-size", "4", "--grace", "120"});
        BareWebSocket observer;
        QVERIFY(observer.open(kLoopback, m_server->port(), loopback(1)));
        QVERIFY(!observer.login("observer").empty());
        std::vector<std::unique_ptr<BareWebSocket>> members;
        std::vector<std::string> ids;
        for (int i = 0; i < 3; ++i) {
            auto& member = *members.emplace_back(std::make_unique<BareWebSocket>());
            QVERIFY(member.open(kLoopback, m_server->port(), loopback(2 + i)));
            ids.push_back(member.login("member" + std::to_string(i)));
            QVERIFY(!ids.back().empty());
        }
        for (int i = 0; i < 2; ++i) {  // one after the other, as the server sees them go
            members[i]->socket.abort();
            QVERIFY(QTest::qWaitFor(
                [&] {
                    return m_server->log().contains(
                        QString("connection closed %1").arg(QString::fromStdString(ids[i])));
                },
                10000));
        }
        std::unique_ptr<BareWebSocket> newcomer;
        QVERIFY(QTest::qWaitFor(  // well within the grace period
            [&] {
                newcomer = std::make_unique<BareWebSocket>();
                return loginAnswer(*newcomer, m_server->port(), loopback(10),
                                   Json{{"type", "login"}, {"username", "newcomer"}}) ==
                       "login-success";
            },
            60000));
        const auto leftIds = [&] {
            std::vector<std::string> left;
            for (const Json& message : observer.messages) {
                if (message["type"] == "user-left") {
                    left.push_back(message["userId"]);
                }
            }
            return left;
        };
        QVERIFY(QTest::qWaitFor(
            [&] {
                observer.read();
                return !leftIds().empty();
            },
            10000));
        QCOMPARE(leftIds(), std::vector<std::string>{ids[0]});
    }

    // Eight addresses guess five times each, past the server's budget of thirty: whoever
    // comes with the right password from another address is let in, at once and again
    // while the guessing goes on; each guessing address is held to its own budget, and once
    // the server's is used up, a wrong guess takes all that its address had left.
    void theRightPasswordGetsInWhateverOthersGuess() {
        QTemporaryDir dir;
        const std::string password = "correct horse battery staple";
        m_server = std::make_unique<ServerProcess>(
            QStringList{"--password-file", passwordFile(dir, QByteArray::fromStdString(password))});
        QMap<std::string, int> answers;
        for (int round = 0; round < 5; ++round) {
            for (int guesser = 0; guesser < 8; ++guesser) {
                BareWebSocket guess;
                ++answers[loginAnswer(guess, m_server->port(), loopback(10 + guesser),
                                      loginWith("guesser", "guess " + std::to_string(round)))];
            }
            BareWebSocket& newcomer = *m_bare.emplace_back(std::make_unique<BareWebSocket>());
            QCOMPARE(loginAnswer(newcomer, m_server->port(), loopback(2 + round),
                                 loginWith("newcomer", password)),
                     "login-success");
        }
        QCOMPARE(answers.value("wrong-password") + answers.value("too-many-wrong-passwords"), 40);
        QVERIFY2(answers.value("wrong-password") >= 30,
                 qPrintable(QString::number(answers.value("wrong-password"))));
        QVERIFY(answers.value("too-many-wrong-passwords") > 0);
        BareWebSocket again;  // the last guesser's budget went with its last guess
        QCOMPARE(loginAnswer(again, m_server->port(), loopback(17), loginWith("guesser", password)),
                 "too-many-wrong-passwords");
    }

    // A weak password keeps the server from starting, a short one is warned about, and the
    // server makes strong ones.
    void passwordStrength() {
        QTemporaryDir dir;
        QProcess server;
        server.start(TALVORO_SERVER_PATH, {"--password-file", passwordFile(dir, "sesame")});
        QVERIFY(server.waitForFinished(10000));
        QVERIFY(server.exitCode() != 0);
        const QByteArray refusal = server.readAllStandardError();
        QVERIFY2(refusal.contains("--generate-password") && !refusal.contains("sesame"),
                 refusal.constData());

        // One that no client would send (over 1024 bytes) could never be typed in.
        QProcess tooLong;
        tooLong.start(TALVORO_SERVER_PATH,
                      {"--password-file", passwordFile(dir, QByteArray(1025, 'k'))});
        QVERIFY(tooLong.waitForFinished(10000));
        QVERIFY(tooLong.exitCode() != 0);
        const QByteArray tooLongRefusal = tooLong.readAllStandardError();
        QVERIFY2(tooLongRefusal.contains("longer than the 1024 bytes"), tooLongRefusal.constData());

        QTemporaryDir shortDir;
        m_server = std::make_unique<ServerProcess>(
            QStringList{"--password-file", passwordFile(shortDir, "open sesame")});
        QVERIFY(m_server->log().contains("warning: the room's password has fewer than 16"));
        QVERIFY(!m_server->log().contains("sesame"));

        QSet<QString> made;
        for (int i = 0; i < 3; ++i) {
            QProcess generate;
            generate.start(TALVORO_SERVER_PATH, {"--generate-password"});
            QVERIFY(generate.waitForFinished(10000) && generate.exitCode() == 0);
            const QString password = QString::fromUtf8(generate.readAllStandardOutput()).trimmed();
            QVERIFY2(
                QRegularExpression("^[a-z2-9]{4}(-[a-z2-9]{4}){5}$").match(password).hasMatch(),
                qPrintable(password));
            made.insert(password);
        }
        QCOMPARE(made.size(), 3);
    }

    // A server out of file descriptors, held by 300 connections that never log in: it does
    // not spin on its failing accepts, it logs it once, and a real login gets in long
    // before the idle ones' login time ends, as they make room.
    void outOfDescriptors() {
        m_server = std::make_unique<ServerProcess>(
            QStringList{"--max-connections-per-address", "1000", "--logins-per-minute", "1000",
                        "--login-timeout", "60", "--handshake-timeout", "60"});
        // It has served before it runs out, as a server does: a member came and left, and a
        // connection closed before its login. (Under the sanitizers this matters: their check
        // of an object's type needs a descriptor the first time it meets the type.)
        {
            BareWebSocket member;
            QVERIFY(member.open(kLoopback, m_server->port(), loopback(3)));
            QVERIFY(!member.login("member").empty());
            BareWebSocket idle;
            QVERIFY(idle.open(kLoopback, m_server->port(), loopback(4)));
        }
        QVERIFY(QTest::qWaitFor([&] { return m_server->log().count("connection closed") == 2; }));
        QProcess prlimit;  // after its start, which raised its own limit as far as it could
        prlimit.start("prlimit", {"--pid", QString::number(m_server->pid()), "--nofile=200:200"});
        QVERIFY(prlimit.waitForFinished(10000) && prlimit.exitCode() == 0);

        QElapsedTimer wall;
        wall.start();
        const qint64 ticksBefore = cpuTicks(m_server->pid());
        const auto idle = idleConnections(m_server->port(), 300);
        QVERIFY(QTest::qWaitFor([&] { return m_server->log().contains("out of file descriptors"); },
                                20000));
        std::unique_ptr<BareWebSocket> real;
        QVERIFY(QTest::qWaitFor(
            [&] {
                real = std::make_unique<BareWebSocket>();
                return loginAnswer(*real, m_server->port(), loopback(2),
                                   Json{{"type", "login"}, {"username", "real"}}) ==
                       "login-success";
            },
            20000));
        const double cpuShare = double(cpuTicks(m_server->pid()) - ticksBefore) /
                                double(sysconf(_SC_CLK_TCK)) / (double(wall.elapsed()) / 1000);
        qInfo("server CPU %.0f %% of a core while out of descriptors", cpuShare * 100);
        QVERIFY2(cpuShare < 0.5, qPrintable(QString::number(cpuShare)));
        QCOMPARE(m_server->log().count("out of file descriptors"), 1);
    }

    // At --max-connections the oldest connection that has not logged in makes room for a
    // new one; members are never closed for it, and once all are members, new sockets are
    // closed at once.
    void overallConnectionCap() {
        m_server = std::make_unique<ServerProcess>(
            QStringList{"--max-connections", "6", "--login-timeout", "60"});
        const auto idle = idleConnections(m_server->port(), 12);
        std::vector<std::unique_ptr<BareWebSocket>> members;
        for (int i = 0; i < 6; ++i) {
            auto& member = *members.emplace_back(std::make_unique<BareWebSocket>());
            QCOMPARE(loginAnswer(member, m_server->port(), loopback(2 + i),
                                 Json{{"type", "login"}, {"username", "member"}}),
                     "login-success");
        }
        QVERIFY(QTest::qWaitFor(
            [&] {
                return std::none_of(idle.begin(), idle.end(), [](const auto& socket) {
                    return socket->state() == QAbstractSocket::ConnectedState;
                });
            },
            20000));
        BareWebSocket oneMore;
        const std::string answer = loginAnswer(oneMore, m_server->port(), loopback(20),
                                               Json{{"type", "login"}, {"username", "one more"}});
        QVERIFY2(answer == "no connection" || answer == "nothing", answer.c_str());
        for (auto& member : members) {
            member->sendJson(Json{{"type", "ping"}});
            member->read();
            QVERIFY(member->connected());
        }
    }

private:
    std::vector<std::unique_ptr<BareWebSocket>> m_bare;  // logged in for the whole case
};

QTEST_GUILESS_MAIN(AdmissionTest)
#include "admission_test.moc"
