// Who gets into a room of talvoro-server when others want its places: one address cannot
// fill it, vanished members give way to newcomers, and the room's password lets in whoever
// knows it, whatever others guess.
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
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

// A distinct address of the loopback network, 127.0.0.`n`.
QHostAddress loopback(int n) {
    return QHostAddress(QString("127.0.0.%1").arg(n));
}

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

private:
    std::vector<std::unique_ptr<BareWebSocket>> m_bare;  // logged in for the whole case
};

QTEST_GUILESS_MAIN(AdmissionTest)
#include "admission_test.moc"
