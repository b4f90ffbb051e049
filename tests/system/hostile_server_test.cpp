// The client against a signaling server that sends anything: malformed and deeply nested
// text, binary frames, thousands of made-up users, garbage descriptions and candidates, and a
// frame over the client's limit. The real client (a bot on libwebrtc) must keep running
// within bounded memory, take no more users than its mesh holds, and carry on as a client:
// when the server drops it, it logs in again.
#include <QFile>
#include <QTest>
#include <set>

#include "bot_process.h"
#include "scripted_server.h"

using namespace talvoro;
using namespace talvoro::testing;

namespace {

// Resident memory of a process, in MiB.
double residentMiB(qint64 pid) {
    QFile status(QString("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:")) {
            return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024;
        }
    }
    return -1;
}

std::string bogusId(int i) {
    return "bogus-" + std::to_string(i);
}

}  // namespace

class HostileServerTest : public QObject {
    Q_OBJECT

private slots:
    void clientSurvivesAHostileServer() {
        ScriptedServer server;
        BotProcess bot(server.address(), "target", {}, headlessEnvironment());
        QVERIFY(server.waitForFrames(1));
        server.send(Json{{"type", "login-success"}, {"id", "victim"}});
        QVERIFY(!bot.waitForEvent("login-success").is_null());
        const double rssBefore = residentMiB(bot.process.processId());

        // Text that is no message of the protocol.
        for (const char* text :
             {"", "{", "null", "[]", "42", "\"offer\"", R"({"type":null})", R"({"type":"offer"})",
              R"({"type":"existing-users","users":"all"})", R"({"type":"user-joined","user":[]})",
              R"({"type":"login-success","id":{"a":1}})", "\xff\xfe garbage"}) {
            server.sendText(QString::fromUtf8(text));
        }
        server.clients.last()->sendBinaryMessage(QByteArray(1000, '\0'));
        server.sendText(QString(R"({"type":"user-left","userId":%1%2})")
                            .arg(QString(200000, '['), QString(200000, ']')));

        // Thousands of users who are nobody; each one is offered a connection.
        Json users = Json::array();
        for (int i = 0; i < 2000; ++i) {
            users.push_back(Json{{"id", bogusId(i)},
                                 {"username", std::string(100, 'u')},
                                 {"isSharing", i % 2 == 0}});
        }
        server.send(Json{{"type", "existing-users"}, {"users", users}});
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         return bot.log().contains(
                             "Room is larger than 32 peers; not connecting to the rest");
                     },
                     30000),
                 "the mesh stops at 32 peers");
        for (int i = 2000; i < 3000; ++i) {
            server.send(Json{{"type", "user-joined"},
                             {"user", {{"id", bogusId(i)}, {"username", "joined"}}}});
        }

        // Garbage descriptions and candidates, from known and unknown senders.
        for (int i = 0; i < 200; ++i) {
            const std::string sender = bogusId(i * 13 % 4000);
            server.send(
                Json{{"type", "offer"},
                     {"senderId", sender},
                     {"payload",
                      {{"sdp", "v=0\r\nm=garbage " + std::to_string(i)}, {"type", "offer"}}}});
            server.send(Json{{"type", "answer"},
                             {"senderId", sender},
                             {"payload", {{"sdp", std::string(i, 'a')}, {"type", "pranswer"}}}});
            server.send(Json{{"type", "candidate"},
                             {"senderId", sender},
                             {"payload",
                              {{"candidate", "candidate:x 1 udp 1 999.1.1.1 99999 typ host"},
                               {"sdpMid", "7"},
                               {"sdpMLineIndex", 9}}}});
            server.send(Json{{"type", "request-share"}, {"senderId", sender}});
            server.send(Json{{"type", "stop-watching"}, {"senderId", sender}});
        }
        for (int i = 0; i < 3000; ++i) {
            server.send(Json{{"type", "user-left"}, {"userId", bogusId(i)}});
        }

        // Still a client: a frame over its limit drops the connection, and it logs in again
        // (once it has worked through all of the above: half a minute in a sanitized build).
        server.sendText(QString(9 * 1024 * 1024, 'x'));
        QVERIFY(server.waitForConnections(2, 90000));
        QVERIFY(server.waitForFrames(1, 10000));
        const Json login = Json::parse(server.frames.first().toStdString());
        QCOMPARE(QString::fromStdString(login.value("type", "")), QString("login"));
        QCOMPARE(QString::fromStdString(login.value("reconnectId", "")), QString("victim"));
        QCOMPARE(bot.process.state(), QProcess::Running);

        // Of the 3000 made-up users, no more were taken into the room than the mesh holds,
        // and the excess was said once.
        std::set<std::string> taken;
        for (const Json& roster : bot.events("existing-users")) {
            for (const Json& user : roster["users"]) {
                taken.insert(user["id"].get<std::string>());
            }
        }
        for (const Json& joined : bot.events("user-joined")) {
            taken.insert(joined["id"].get<std::string>());
        }
        QVERIFY2(taken.size() <= 32, qPrintable(QString::number(taken.size())));
        QCOMPARE(bot.log().count("The server announces more than 32 users; showing the first 32"),
                 1);

        const double rssAfter = residentMiB(bot.process.processId());
        qInfo("bot RSS %.0f MiB before, %.0f MiB after", rssBefore, rssAfter);
#ifndef __SANITIZE_ADDRESS__  // the sanitizer's quarantine holds freed memory on purpose
        QVERIFY2(rssAfter < rssBefore + 200, qPrintable(QString::number(rssAfter)));
#endif
    }
};

QTEST_GUILESS_MAIN(HostileServerTest)
#include "hostile_server_test.moc"
