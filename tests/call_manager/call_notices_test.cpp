// Desktop notifications of the call, received by a notification server of the test's own
// on a session bus it starts: what is noticed while the window is in the background, what
// is no news, the switch, and names with markup.
#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QTest>

#include "managers/call_manager/call_notices.h"
#include "service_fixture.h"
#include "session_bus.h"

using namespace talvoro;
using namespace talvoro::testing;

namespace {

struct Notice {
    QString appName;
    QString summary;
    QString body;
};

// org.freedesktop.Notifications as a desktop offers it: records every notice.
class NotificationServer : public QObject {
    Q_OBJECT
public:
    std::vector<Notice> notices;
    QStringList capabilities{"body", "body-markup"};
};

class NotificationsAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    explicit NotificationsAdaptor(NotificationServer* server)
        : QDBusAbstractAdaptor(server), m_server(server) {}

public Q_SLOTS:
    QStringList GetCapabilities() { return m_server->capabilities; }
    uint Notify(const QString& appName, uint, const QString&, const QString& summary,
                const QString& body, const QStringList&, const QVariantMap&, int) {
        m_server->notices.push_back({appName, summary, body});
        return static_cast<uint>(m_server->notices.size());
    }

private:
    NotificationServer* m_server;
};

// The call as the window has it, on a fake engine and a scripted server, with its notices.
struct Call {
    explicit Call(bool windowActive = false)
        : manager(engine, settings()), notices(manager, [this] { return active; }) {
        active = windowActive;
    }

    static CallManagerSettings settings() {
        CallManagerSettings settings;
        settings.signaling = ServiceFixture::fastSettings();
        settings.requestPermission = []() -> QCoro::Task<PermissionStatus> {
            co_return PermissionStatus::Granted;
        };
        return settings;
    }

    void join(const Json& existing = Json::array()) {
        QCoro::waitFor(manager.join(server.address().toStdString(), "me"));
        QVERIFY(server.waitForFrames(1));
        server.send(Json{{"type", "login-success"}, {"id", "me"}});
        server.send(Json{{"type", "existing-users"}, {"users", existing}});
        QVERIFY(QTest::qWaitFor([&] { return manager.isInRoom(); }));
    }

    void arrives(const std::string& id, const std::string& name) {
        server.send(Json{{"type", "user-joined"}, {"user", {{"id", id}, {"username", name}}}});
        QVERIFY(QTest::qWaitFor([&] { return manager.remoteUsers.contains(id); }));
    }

    LogCapture log;
    FakeEngine engine;
    ScriptedServer server;
    CallManager manager;
    bool active = false;
    CallNotices notices;
};

}  // namespace

class CallNoticesTest : public QObject {
    Q_OBJECT
private:
    SessionBus m_bus;  // before anything here opens the session bus
    NotificationServer m_server;
    std::optional<QDBusConnection> m_serverBus;

    // Waits for the notices to reach `count`, and a moment longer for none beyond: a last
    // join that is noticed comes after whatever an earlier step would have sent.
    bool noticesReach(std::size_t count) {
        return QTest::qWaitFor([&] { return m_server.notices.size() >= count; }, 10000) &&
               m_server.notices.size() == count;
    }

private slots:
    void initTestCase() {
        QVERIFY2(m_bus.isRunning(), "no dbus-daemon for the test's session bus");
        m_serverBus = QDBusConnection::connectToBus(QDBusConnection::SessionBus,
                                                    QStringLiteral("notification-server"));
        QVERIFY(m_serverBus->isConnected());
        new NotificationsAdaptor(&m_server);
        QVERIFY(m_serverBus->registerObject("/org/freedesktop/Notifications", &m_server,
                                            QDBusConnection::ExportAdaptors));
        QVERIFY(m_serverBus->registerService("org.freedesktop.Notifications"));
    }
    void init() {
        m_server.notices.clear();
        m_server.capabilities = {"body", "body-markup"};
    }

    // One notice for a join while the window is in the background and notices are on;
    // none otherwise. A last join, in the background with notices on, marks the end.
    void aJoinIsNoticedInTheBackground_data() {
        QTest::addColumn<bool>("windowActive");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<int>("noticed");
        QTest::newRow("background, on") << false << true << 1;
        QTest::newRow("window active") << true << true << 0;
        QTest::newRow("switched off") << false << false << 0;
        QTest::newRow("active and off") << true << false << 0;
    }
    void aJoinIsNoticedInTheBackground() {
        QFETCH(bool, windowActive);
        QFETCH(bool, enabled);
        QFETCH(int, noticed);
        Call call(windowActive);
        call.notices.setEnabled(enabled);
        call.join();
        call.arrives("b", "Bob");
        call.active = false;
        call.notices.setEnabled(true);
        call.arrives("z", "Zoe");
        QVERIFY(noticesReach(static_cast<std::size_t>(noticed) + 1));
        if (noticed == 1) {
            QCOMPARE(m_server.notices.front().appName, "Talvoro");
            QCOMPARE(m_server.notices.front().summary, "Someone joined");
            QCOMPARE(m_server.notices.front().body, "Bob joined the call.");
        }
        QCOMPARE(m_server.notices.back().body, "Zoe joined the call.");
    }

    // A name is text: a server that reads markup gets it escaped, one that does not gets it
    // as it is; neither gets the invisible characters that would reorder or break the line.
    void namesArriveAsText_data() {
        QTest::addColumn<QStringList>("capabilities");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("body");
        const QStringList markup{"body", "body-markup"};
        const QStringList plain{"body"};
        QTest::newRow("markup read, tags")
            << markup << R"(<b>Eve</b> <a href="https://evil.example">x</a>)"
            << R"(&lt;b&gt;Eve&lt;/b&gt; &lt;a href=&quot;https://evil.example&quot;&gt;x&lt;/a&gt; joined the call.)";
        QTest::newRow("markup read, entity") << markup << "Eve &amp; Mallory"
                                             << "Eve &amp;amp; Mallory joined the call.";
        QTest::newRow("markup read, image")
            << markup << R"(<img src="file:///etc/passwd"/>)"
            << R"(&lt;img src=&quot;file:///etc/passwd&quot;/&gt; joined the call.)";
        QTest::newRow("plain text") << plain << "<b>Eve</b> & co"
                                    << "<b>Eve</b> & co joined the call.";
        QTest::newRow("line break and override")
            << markup << QString::fromUtf8("Eve\nAdmin\u202Egnp.exe")
            << QString::fromUtf8("Eve Admingnp.exe joined the call.");  // the break a blank
    }
    void namesArriveAsText() {
        QFETCH(QStringList, capabilities);
        QFETCH(QString, name);
        QFETCH(QString, body);
        m_server.capabilities = capabilities;
        Call call;
        call.join();
        call.arrives("e", name.toStdString());
        QVERIFY(noticesReach(1));
        QCOMPARE(m_server.notices.front().body, body);
        QCOMPARE(m_server.notices.front().summary, "Someone joined");
    }

    // A message in the background is noticed, its text escaped for a server that reads
    // markup; a flood of them makes one notice, and the window in view none.
    void aMessageIsNoticedOnceAWhile() {
        Call call;
        call.join(Json::parse(R"([{"id":"a","username":"Ann"}])"));
        QVERIFY(QTest::qWaitFor([&] {
            return !call.engine.connections.empty() &&
                   !call.engine.connections[0]->dataChannels.empty();
        }));
        const auto channel = call.engine.connections[0]->dataChannels[0];
        channel->openNow();
        for (int i = 0; i < 10; ++i) {
            channel->receive(R"({"type":"chat","text":"<i>look</i> at this"})");
        }
        QVERIFY(noticesReach(1));
        QCOMPARE(m_server.notices[0].summary, "Message from Ann");
        QCOMPARE(m_server.notices[0].body, "&lt;i&gt;look&lt;/i&gt; at this");

        Call inView(true);
        inView.join(Json::parse(R"([{"id":"b","username":"Ben"}])"));
        QVERIFY(QTest::qWaitFor([&] {
            return !inView.engine.connections.empty() &&
                   !inView.engine.connections[0]->dataChannels.empty();
        }));
        inView.engine.connections[0]->dataChannels[0]->openNow();
        inView.engine.connections[0]->dataChannels[0]->receive(R"({"type":"chat","text":"hi"})");
        QVERIFY(noticesReach(1));
    }

    // Those in the room when we come, and their shares, are no news; a share begun (however
    // often it is switched off and on again), a newcomer and the loss of the server are
    // noticed once each.
    void onlyNewsIsNoticed() {
        Call call;
        call.join(Json::parse(R"([{"id":"a","username":"Ann","isSharing":true},
                                  {"id":"c","username":"Cid"}])"));
        call.server.send(Json{{"type", "share-advertise"}, {"senderId", "a"}, {"isSharing", true}});
        call.server.send(Json{{"type", "share-advertise"}, {"senderId", "c"}, {"isSharing", true}});
        QVERIFY(noticesReach(1));
        QCOMPARE(m_server.notices[0].summary, "Screen shared");
        QCOMPARE(m_server.notices[0].body, "Cid started sharing a screen.");

        // Shares switched off and on again, and again: told once.
        for (int i = 0; i < 5; ++i) {
            call.server.send(
                Json{{"type", "share-advertise"}, {"senderId", "c"}, {"isSharing", i % 2 == 1}});
        }
        call.arrives("b", "Bob");
        QVERIFY(noticesReach(2));
        QCOMPARE(m_server.notices[1].body, "Bob joined the call.");

        call.server.closeClient();
        QVERIFY(noticesReach(3));
        QCOMPARE(m_server.notices[2].summary, "Connection lost");
        // The link comes back: those listed again and a share announced again are no news,
        // and the failed attempts before were one loss. A newcomer marks the end.
        QVERIFY(call.server.waitForConnections(2, 10000));
        QVERIFY(call.server.waitForFrames(1, 10000));
        call.server.send(Json{{"type", "login-success"}, {"id", "me"}});
        call.server.send(Json::parse(R"({"type":"existing-users","users":[
            {"id":"a","username":"Ann","isSharing":true},{"id":"b","username":"Bob"},
            {"id":"c","username":"Cid"}]})"));
        call.server.send(Json{{"type", "share-advertise"}, {"senderId", "c"}, {"isSharing", true}});
        call.arrives("b", "Bob");
        call.arrives("y", "Yan");
        QVERIFY(noticesReach(4));
        QCOMPARE(m_server.notices[3].body, "Yan joined the call.");
    }
};

QTEST_GUILESS_MAIN(CallNoticesTest)
#include "call_notices_test.moc"
