// The operator's kick and ban through talvoro-server's admin socket, end to end: the command
// line, what the member removed is told, what the room hears, and who may use the socket.
#include <sys/stat.h>
#include <unistd.h>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

#include "bare_websocket.h"
#include "json_compare.h"
#include "server_clients.h"
#include "server_process.h"

using namespace talvoro;
using namespace talvoro::testing;

namespace {

const QHostAddress kLoopback(QHostAddress::LocalHost);

struct Answer {
    int exitCode = -1;
    QString text;
};

// `talvoro-server admin PATH command...`, run as `prefix` says (another user, say).
Answer admin(const QString& path, const QStringList& command, const QStringList& prefix = {}) {
    QProcess process;
    const QStringList arguments = QStringList{"admin", path} + command;
    if (prefix.isEmpty()) {
        process.start(TALVORO_SERVER_PATH, arguments);
    } else {
        process.start(prefix[0], prefix.mid(1) + QStringList{TALVORO_SERVER_PATH} + arguments);
    }
    if (!process.waitForFinished(10000)) {
        return {};
    }
    return {process.exitCode(),
            QString::fromUtf8(process.readAllStandardOutput() + process.readAllStandardError())};
}

}  // namespace

class ModerationTest : public QObject, protected ServerClients {
    Q_OBJECT

private slots:
    void init() {
        QVERIFY(m_dir.isValid());
        m_socketPath = m_dir.filePath("admin.sock");
        m_server = std::make_unique<ServerProcess>(QStringList{"--admin-socket", m_socketPath});
        for (int i = 0; i < 3; ++i) {
            auto& member = m_members.emplace_back(std::make_unique<BareWebSocket>());
            QVERIFY(member->open(kLoopback, m_server->port(), loopback(2 + i)));
            m_ids.push_back(member->login(kNames[i]));
            QVERIFY(!m_ids.back().empty());
        }
    }
    void cleanup() {
        m_members.clear();
        m_ids.clear();
        dropServerAndClients();
    }

    void listsTheMembers() {
        const Answer answer = admin(m_socketPath, {"list"});
        QCOMPARE(answer.exitCode, 0);
        const QStringList lines = answer.text.trimmed().split('\n');
        QCOMPARE(lines.value(0), "ok: 3 members");
        QCOMPARE(lines.value(2),
                 QString("%1 127.0.0.3 connected bob").arg(QString::fromStdString(m_ids[1])));
    }

    // By id, by name, by address: the member is told why and closed, the others hear who
    // and why, then that it left.
    void kick_data() {
        QTest::addColumn<QString>("target");
        QTest::newRow("by name") << "bob";
        QTest::newRow("by id") << "ID";
        QTest::newRow("by address") << "127.0.0.3";
    }
    void kick() {
        QFETCH(QString, target);
        if (target == "ID") {
            target = QString::fromStdString(m_ids[1]);
        }
        const Answer answer = admin(m_socketPath, {"kick", target});
        QCOMPARE(answer.exitCode, 0);
        QCOMPARE(answer.text.trimmed(), "ok: kicked " + QString::fromStdString(m_ids[1]));
        expectRemoved(1, "kicked");
        // A kick is no ban: the person may come back, but its client does not come back by
        // itself with its token, within the grace period.
        BareWebSocket withToken;
        QVERIFY(withToken.open(kLoopback, m_server->port(), loopback(3)));
        withToken.sendJson(Json{{"type", "login"},
                                {"username", "bob"},
                                {"reconnectId", m_ids[1]},
                                {"resumeToken", m_members[1]->resumeToken}});
        const std::optional<Json> refusal = withToken.next();
        QVERIFY(refusal);
        COMPARE_JSON(*refusal, (Json{{"type", "login-error"}, {"reason", "kicked"}}));
        BareWebSocket again;
        QVERIFY(again.open(kLoopback, m_server->port(), loopback(3)));
        QVERIFY(!again.login("bob").empty());
    }

    // A member whose link is lost is kicked all the same: the others hear it at once, and its
    // client, coming back with its token, is told.
    void kickWhileLost() {
        m_members[1]->socket.abort();
        QVERIFY(QTest::qWaitFor([&] {
            return m_server->log().contains("connection closed " +
                                            QString::fromStdString(m_ids[1]));
        }));
        QCOMPARE(admin(m_socketPath, {"kick", "bob"}).exitCode, 0);
        expectHeardRemoved(1, "kicked");
        BareWebSocket back;
        QVERIFY(back.open(kLoopback, m_server->port(), loopback(3)));
        back.sendJson(Json{{"type", "login"},
                           {"username", "bob"},
                           {"reconnectId", m_ids[1]},
                           {"resumeToken", m_members[1]->resumeToken}});
        const std::optional<Json> refusal = back.next();
        QVERIFY(refusal);
        COMPARE_JSON(*refusal, (Json{{"type", "login-error"}, {"reason", "kicked"}}));
    }

    // A ban removes everybody from the address and refuses its logins, told "banned", until
    // it ends or is lifted; other addresses are not touched.
    void ban() {
        Answer answer = admin(m_socketPath, {"ban", "carol", "for", "2h"});
        QCOMPARE(answer.exitCode, 0);
        QCOMPARE(answer.text.trimmed(),
                 "ok: banned 127.0.0.4 for 7200 s, removed " + QString::fromStdString(m_ids[2]));
        expectRemoved(2, "banned");
        QCOMPARE(login(4), "banned");
        QCOMPARE(login(5), "login-success");

        answer = admin(m_socketPath, {"bans"});
        QVERIFY2(answer.text.startsWith("ok: 1 bans\n127.0.0.4 7"), qPrintable(answer.text));
        QCOMPARE(admin(m_socketPath, {"unban", "127.0.0.4"}).exitCode, 0);
        QCOMPARE(login(4), "login-success");

        QCOMPARE(admin(m_socketPath, {"ban", "127.0.0.9", "for", "90s"}).text.trimmed(),
                 "ok: banned 127.0.0.9 for 90 s");
        QCOMPARE(login(9), "banned");
        QVERIFY(QTest::qWaitFor([&] { return m_server->log().contains("refused 127.0.0.9"); }));
    }

    void mistakesAreAnsweredAndChangeNothing() {
        for (const QStringList& command :
             {QStringList{"kick", "nobody"}, QStringList{"ban", "carol", "for", "ever"},
              QStringList{"unban", "127.0.0.99"}, QStringList{"shutdown"}}) {
            const Answer answer = admin(m_socketPath, command);
            QCOMPARE(answer.exitCode, 1);
            QVERIFY2(answer.text.startsWith("error: "), qPrintable(answer.text));
        }
        QVERIFY(admin(m_socketPath, {"list"}).text.startsWith("ok: 3 members"));
    }

    // The socket is the operator's secret: only its owner may open the file, and a process
    // of another user that reaches it all the same is refused.
    void onlyTheOperatorGetsIn() {
        struct stat status {};
        QCOMPARE(::stat(m_socketPath.toLocal8Bit().constData(), &status), 0);
        QVERIFY(S_ISSOCK(status.st_mode));
        QCOMPARE(status.st_mode & 077, 0u);
        QVERIFY2(::geteuid() == 0, "needs root to run a command as another user");
        QVERIFY(::chmod(m_dir.path().toLocal8Bit().constData(), 0755) == 0);
        QVERIFY(::chmod(m_socketPath.toLocal8Bit().constData(), 0777) == 0);  // a careless host
        const Answer answer =
            admin(m_socketPath, {"kick", "bob"},
                  {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
        QVERIFY2(answer.exitCode != 0 && !answer.text.startsWith("ok"), qPrintable(answer.text));
        QVERIFY(QTest::qWaitFor([&] {
            return m_server->log().contains("admin socket: refused a connection from another user");
        }));
        QVERIFY(admin(m_socketPath, {"list"}).text.startsWith("ok: 3 members"));
    }

private:
    static constexpr const char* kNames[] = {"alice", "bob", "carol"};

    // Member `index` was told `reason` and closed, and the others heard of it.
    void expectRemoved(std::size_t index, const std::string& reason) {
        BareWebSocket& removed = *m_members[index];
        const std::optional<Json> told = nextBesidesTheRoster(removed);
        QVERIFY(told);
        COMPARE_JSON(*told, (Json{{"type", "login-error"}, {"reason", reason}}));
        QVERIFY(QTest::qWaitFor([&] {
            removed.read();
            return !removed.connected();
        }));
        expectHeardRemoved(index, reason);
    }

    // The others heard "member-removed" and then "user-left" for member `index`.
    void expectHeardRemoved(std::size_t index, const std::string& reason) {
        for (std::size_t i = 0; i < m_members.size(); ++i) {
            if (i == index) {
                continue;
            }
            const std::optional<Json> heard = nextBesidesTheRoster(*m_members[i]);
            QVERIFY(heard);
            COMPARE_JSON(
                *heard,
                (Json{{"type", "member-removed"}, {"userId", m_ids[index]}, {"reason", reason}}));
            const std::optional<Json> left = m_members[i]->next();
            QVERIFY(left);
            COMPARE_JSON(*left, (Json{{"type", "user-left"}, {"userId", m_ids[index]}}));
        }
    }

    // The next message after those of the room's roster as it was before.
    static std::optional<Json> nextBesidesTheRoster(BareWebSocket& socket) {
        std::optional<Json> message = socket.next();
        while (message &&
               ((*message)["type"] == "existing-users" || (*message)["type"] == "user-joined")) {
            message = socket.next();
        }
        return message;
    }

    // What a login from 127.0.0.`n` is answered: its reason, or the type of the answer.
    std::string login(int n) {
        BareWebSocket& socket = *m_members.emplace_back(std::make_unique<BareWebSocket>());
        if (!socket.open(kLoopback, m_server->port(), loopback(n))) {
            return "no connection";
        }
        socket.sendJson(Json{{"type", "login"}, {"username", "someone"}});
        const std::optional<Json> answer = socket.next();
        return answer ? answer->value("reason", answer->value("type", std::string()))
                      : std::string("nothing");
    }

    QTemporaryDir m_dir;
    QString m_socketPath;
    std::vector<std::unique_ptr<BareWebSocket>> m_members;
    std::vector<std::string> m_ids;
};

QTEST_GUILESS_MAIN(ModerationTest)
#include "moderation_test.moc"
