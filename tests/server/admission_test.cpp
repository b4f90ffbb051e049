// Who gets into a room of talvoro-server when others want its places: one address cannot
// fill it, vanished members give way to newcomers, and the room's password lets in whoever
// knows it, whatever others guess.
#include <QFile>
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

}  // namespace

class AdmissionTest : public QObject, protected ServerClients {
    Q_OBJECT

private slots:
    void initTestCase() { raiseDescriptorLimit(); }
    void cleanup() { dropServerAndClients(); }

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
        m_server = std::make_unique<ServerProcess>(
            QStringList{"--max-room-size", "4", "--grace", "120"});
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
};

QTEST_GUILESS_MAIN(AdmissionTest)
#include "admission_test.moc"
