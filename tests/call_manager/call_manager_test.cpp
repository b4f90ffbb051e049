// The call manager on a fake engine, fed by a scripted server: room state, renderer
// lists, the screen-share event stream, leaving and disposing, and the statistics poll.
#include <qcoro/qcorotimer.h>
#include <QAbstractItemModelTester>
#include <QKeyEvent>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>

#include "json_compare.h"
#include "managers/call_manager/call_manager.h"
#include "service_fixture.h"

using namespace talvoro;
using namespace talvoro::testing;
using namespace std::chrono_literals;

Q_DECLARE_METATYPE(talvoro::PermissionStatus)

namespace talvoro {
class CallManagerTestAccess {
public:
    static SignalingService& signaling(CallManager& m) { return m._signaling; }
    static QTimer* statsTimer(CallManager& m) { return m._statsTimer.get(); }
};
}  // namespace talvoro

namespace {

// A renderer whose initialisation takes a while, or fails.
class SlowRenderer : public VideoRenderer {
public:
    static inline std::chrono::milliseconds delay{0};
    static inline bool failing = false;
    static inline int created = 0;
    static inline QPointer<VideoRenderer> latest;
    SlowRenderer() {
        ++created;
        latest = this;
    }
    QCoro::Task<> initialize() override {
        if (delay > 0ms) {
            co_await QCoro::sleepFor(delay);
        }
        if (failing) {
            throw std::runtime_error("renderer refused");
        }
    }
};

struct Fixture {
    Fixture(PermissionStatus permission = PermissionStatus::Granted, bool noticeSpeech = false)
        : manager(engine, settings(permission, noticeSpeech)),
          changes(&manager, &CallManager::changed) {
        QObject::connect(
            &manager, &CallManager::screenShareEvent, [this](const ScreenShareData& data) {
                events.push_back(toString(data.event).toStdString() + " " + data.userId);
            });
    }

    static CallManagerSettings settings(PermissionStatus permission, bool noticeSpeech) {
        SlowRenderer::delay = 0ms;
        SlowRenderer::failing = false;
        CallManagerSettings settings;
        settings.signaling = ServiceFixture::fastSettings();
        settings.requestPermission = [permission]() -> QCoro::Task<PermissionStatus> {
            co_return permission;
        };
        settings.createRenderer = [] { return new SlowRenderer; };
        settings.statsPeriod = 20ms;
        settings.noticeSpeechWhileMuted = noticeSpeech;
        return settings;
    }

    void join(const std::string& id = "me") {
        QCoro::waitFor(manager.join(server.address().toStdString(), "me"));
        QVERIFY(server.waitForFrames(1));
        server.send(Json{{"type", "login-success"}, {"id", id}});
        QVERIFY(QTest::qWaitFor([&] { return manager.isInRoom(); }));
    }

    void receive(const Json& message) {
        const int before = changes.count();
        server.send(message);
        (void)QTest::qWaitFor([&] { return changes.count() > before; },
                              1000);  // not every message notifies
    }

    // A stream arriving from `peer`, whose connection exists after existing-users. Video
    // comes only from a peer whose screen was asked for, so ask first.
    void stream(const std::string& peer, int audio, int video) {
        if (video > 0) {
            manager.requestShare(peer);
        }
        auto connection =
            SignalingTestAccess::connection(CallManagerTestAccess::signaling(manager), peer);
        QVERIFY(connection != nullptr);
        const int before = changes.count();
        static_cast<FakePeerConnection&>(*connection)
            .handlers.onTrack({{std::make_shared<FakeStream>(
                peer + "-s" + std::to_string(++streams), audio, video)}});
        QVERIFY(QTest::qWaitFor([&] { return changes.count() > before; }));
    }

    // The voice that `peer`'s connection receives (given it with `stream`), and the own
    // microphone.
    FakeTrack& voiceOf(const std::string& peer) {
        auto connection =
            SignalingTestAccess::connection(CallManagerTestAccess::signaling(manager), peer);
        return static_cast<FakeTrack&>(*connection->remoteStreams().front()->audioTracks()[0]);
    }
    void voice(const std::string& peer) {
        auto connection =
            SignalingTestAccess::connection(CallManagerTestAccess::signaling(manager), peer);
        QVERIFY(connection != nullptr);
        static_cast<FakePeerConnection&>(*connection).remote = {
            std::make_shared<FakeStream>(peer + "-voice")};
        stream(peer, 1, 0);
    }
    FakeTrack& microphone() {
        return static_cast<FakeTrack&>(*manager.localRenderer->stream()->audioTracks()[0]);
    }
    // What the client told the server of its microphone, in order.
    std::vector<Json> micStatusesSent(std::size_t atLeast) {
        std::vector<Json> found;
        (void)QTest::qWaitFor(
            [&] {
                found.clear();
                for (const QString& frame : server.frames) {
                    Json message = Json::parse(frame.toStdString());
                    if (message["type"] == "mic-status") {
                        message.erase("type");
                        found.push_back(message);
                    }
                }
                return found.size() >= atLeast;
            },
            2000);
        return found;
    }
    // The tile of `peer`'s role `role`.
    QVariant tileRole(const std::string& peer, const char* role) {
        QAbstractItemModel& tiles = *manager.property("tiles").value<QAbstractItemModel*>();
        QCoreApplication::processEvents();  // the tiles follow once per turn of the loop
        const int key = tiles.roleNames().key(role);
        for (int row = 0; row < tiles.rowCount(); ++row) {
            const QModelIndex index = tiles.index(row, 0);
            if (tiles.data(index, tiles.roleNames().key("userId")).toString().toStdString() ==
                    peer &&
                tiles.data(index, tiles.roleNames().key("kind")).toString() == "user") {
                return tiles.data(index, key);
            }
        }
        return {};
    }

    std::vector<VideoRenderer*> renderersOf(const std::string& peer) {
        const RemoteUser* user = manager.remoteUsers.get(peer);
        return user ? user->renderers : std::vector<VideoRenderer*>{};
    }

    LogCapture log;
    FakeEngine engine;
    ScriptedServer server;
    CallManager manager;
    QSignalSpy changes;
    std::vector<std::string> events;
    int streams = 0;
};

const Json twoUsers = Json::parse(
    R"({"type":"existing-users","users":[{"id":"a","username":"Ann","isSharing":true},{"id":"b","username":"Bob","isSharing":"true"}]})");

}  // namespace

class CallManagerTest : public QObject {
    Q_OBJECT
private slots:
    void joinRecordsTheRoom() {
        Fixture f;
        QVERIFY(f.manager.localRenderer != nullptr);
        f.join();
        QCOMPARE(f.manager.myId(), std::optional<std::string>("me"));
        QVERIFY(f.manager.localRenderer->hasStream());  // the microphone stream
        f.receive(twoUsers);
        f.receive(Json{{"type", "user-joined"}, {"user", {{"id", "c"}, {"username", "Cy"}}}});
        QCOMPARE(f.manager.remoteUsers.keys(), (std::vector<std::string>{"a", "b", "c"}));
        QCOMPARE(f.manager.remoteUsers.get("c")->name, "Cy");
        QVERIFY(f.manager.remoteUsers.get("a")->isSharing);
        QVERIFY(!f.manager.remoteUsers.get("b")->isSharing);  // only JSON true counts
    }

    // A leave while the join still waits for the microphone ends that join: nothing goes to
    // the server, and the microphone that opens afterwards closes again.
    void aLeaveWhileJoiningEndsTheJoin() {
        Fixture f;
        f.engine.hold("getUserMedia");
        auto joining = f.manager.join(f.server.address().toStdString(), "me");
        QVERIFY(QTest::qWaitFor([&] { return f.engine.userMediaRequests == 1; }));
        f.manager.leave();
        f.engine.release("getUserMedia");
        QCoro::waitFor(std::move(joining));
        QVERIFY(!SignalingTestAccess::hasChannel(CallManagerTestAccess::signaling(f.manager)));
        QCOMPARE(f.manager.property("connectionStatus").toString(), QString());
        QCOMPARE(f.engine.userMedia.size(), std::size_t{1});
        QVERIFY(static_cast<FakeTrack&>(*f.engine.userMedia[0]->audio[0]).stopped);
    }

    // A call manager destroyed while it waits for the microphone or for the desktop's
    // chooser: what the engine grants afterwards is closed, and nothing of the manager or
    // its service is touched.
    void destroyedWhileWaitingForTheEngine_data() {
        QTest::addColumn<bool>("screen");
        QTest::newRow("joining") << false;
        QTest::newRow("choosing a screen") << true;
    }
    void destroyedWhileWaitingForTheEngine() {
        QFETCH(bool, screen);
        LogCapture log;
        FakeEngine engine;
        ScriptedServer server;
        engine.hold(screen ? "getDisplayMedia" : "getUserMedia");
        CallManagerSettings settings;
        settings.signaling = ServiceFixture::fastSettings();
        auto manager = std::make_unique<CallManager>(engine, settings);
        auto waiting = screen ? manager->startScreenShare("screen-1", ScreenConfig{}, std::nullopt)
                              : manager->join(server.address().toStdString(), "me");
        QVERIFY(QTest::qWaitFor([&] {
            return (screen ? engine.displayMediaRequests : engine.userMediaRequests) == 1;
        }));
        manager.reset();
        engine.release(screen ? "getDisplayMedia" : "getUserMedia");
        QCoro::waitFor(std::move(waiting));
        const auto& given = screen ? engine.displayMedia : engine.userMedia;
        QCOMPARE(given.size(), std::size_t{1});
        const auto tracks =
            given[0]->audioTracks().empty() ? given[0]->videoTracks() : given[0]->audioTracks();
        QVERIFY(static_cast<FakeTrack&>(*tracks[0]).stopped);
        QCOMPARE(server.clients.size(), 0);
    }

    // A join without a name, or whose microphone is denied, opens neither the microphone
    // nor the link to the server.
    void joinNeedsANameAndTheMicrophone_data() {
        QTest::addColumn<PermissionStatus>("permission");
        QTest::addColumn<QString>("username");
        QTest::addColumn<bool>("joins");
        QTest::newRow("empty name") << PermissionStatus::Granted << "" << false;
        QTest::newRow("permission denied") << PermissionStatus::Denied << "me" << false;
        QTest::newRow("permission granted") << PermissionStatus::Granted << "me" << true;
    }
    void joinNeedsANameAndTheMicrophone() {
        QFETCH(PermissionStatus, permission);
        QFETCH(QString, username);
        QFETCH(bool, joins);
        Fixture f(permission);
        QCoro::waitFor(f.manager.join(f.server.address().toStdString(), username.toStdString()));
        QCOMPARE(f.manager.localRenderer->hasStream(), joins);  // the microphone stream
        QCOMPARE(f.manager.property("connectionStatus").toString(),
                 joins ? "Connecting to " + f.server.address() + "\u2026" : "");
        if (joins) {
            QVERIFY(f.server.waitForFrames(1));
            const Json login = Json::parse(f.server.frames[0].toStdString());
            COMPARE_JSON(login["type"], "login");
            COMPARE_JSON(login["username"], username.toStdString());
        } else {
            QVERIFY(f.log.lines.isEmpty());  // the service logs a connection as it starts it
            QVERIFY(f.server.clients.isEmpty());
        }
    }

    // A name that the server would refuse is refused here, with the server's reason and
    // without a connection; one it would take goes out as the room will show it.
    void joinHoldsTheNameToTheServersRule_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("refusal");
        QTest::addColumn<QString>("sent");
        QTest::newRow("invisible") << QString("\u200B\u3164 ") << "invalid-name"
                                   << "";
        QTest::newRow("65 characters") << QString(65, 'm') << "name-too-long"
                                       << "";
        QTest::newRow("a megabyte") << QString(1024 * 1024, 'm') << "name-too-long"
                                    << "";
        QTest::newRow("normalised") << QString(" me\u200B\u2028too ") << ""
                                    << "me too";
    }
    void joinHoldsTheNameToTheServersRule() {
        QFETCH(QString, typed);
        QFETCH(QString, refusal);
        QFETCH(QString, sent);
        Fixture f;
        QCoro::waitFor(f.manager.join(f.server.address().toStdString(), typed.toStdString()));
        QCOMPARE(f.manager.property("loginError").toString(), refusal);
        QCOMPARE(CallManager::nameProblem(typed), refusal);
        if (!refusal.isEmpty()) {
            QVERIFY(!f.manager.localRenderer->hasStream());  // the microphone stays closed
            QVERIFY(f.server.clients.isEmpty());
            return;
        }
        QVERIFY(f.server.waitForFrames(1));
        COMPARE_JSON(Json::parse(f.server.frames[0].toStdString())["username"], sent.toStdString());
        QCOMPARE(f.manager.myName, sent.toStdString());
    }

    // A password the server would hang up on unread is refused here, without a connection,
    // instead of a join that retries in silence; the longest one goes out.
    void joinRefusesAPasswordTooLongToSend_data() {
        QTest::addColumn<QByteArray>("password");
        QTest::addColumn<QString>("refusal");
        QTest::newRow("1024 bytes") << QByteArray(1024, 'p') << "";
        QTest::newRow("1025 bytes") << QByteArray(1025, 'p') << "password-too-long";
        QTest::newRow("9000 bytes") << QByteArray(9000, 'p') << "password-too-long";
        QTest::newRow("1026 bytes in 513 characters")
            << QString(513, QChar(0xe9)).toUtf8() << "password-too-long";
    }
    void joinRefusesAPasswordTooLongToSend() {
        QFETCH(QByteArray, password);
        QFETCH(QString, refusal);
        Fixture f;
        QCoro::waitFor(
            f.manager.join(f.server.address().toStdString(), "me", password.toStdString()));
        QCOMPARE(f.manager.property("loginError").toString(), refusal);
        if (!refusal.isEmpty()) {
            QVERIFY(f.server.clients.isEmpty());
            return;
        }
        QVERIFY(f.server.waitForFrames(1));
        COMPARE_JSON(Json::parse(f.server.frames[0].toStdString())["password"],
                     password.toStdString());
    }

    // Tiles never show two people under one name, the own one included: a later one gets
    // " (2)", " (3)", and keeps it while it stays.
    void sameNamesAreToldApart() {
        Fixture f;
        f.join();
        f.receive(Json::parse(R"json({"type":"existing-users","users":[
            {"id":"a","username":"Ann"},
            {"id":"b","username":"Ann\u200b"},
            {"id":"c","username":"me"},
            {"id":"d","username":"me (You)"},
            {"id":"e","username":"Ann (2)"},
            {"id":"f","username":"\u3164"},
            {"id":"g","username":"\u200b"}]})json"));
        f.receive(Json{{"type", "user-joined"}, {"user", {{"id", "h"}, {"username", "Ann"}}}});
        const auto names = [&] {
            QStringList shown;
            for (const char* id : {"a", "b", "c", "d", "e", "f", "g", "h"}) {
                shown << f.tileRole(id, "name").toString();
            }
            return shown;
        };
        QTRY_COMPARE(names(), (QStringList{"Ann", "Ann (2)", "me (2)", "me (You) (2)",
                                           "Ann (2) (2)", "Unnamed", "Unnamed (2)", "Ann (3)"}));
        QCOMPARE(f.manager.remoteUsers.get("b")->name, "Ann");
        auto* tiles =
            static_cast<RoomTiles*>(f.manager.property("tiles").value<QAbstractItemModel*>());
        QCOMPARE(tiles->tiles().front().name, "me");  // the own tile

        // Ann leaves: the next Ann takes her name, and nobody else's changes.
        f.receive(Json{{"type", "user-left"}, {"userId", "a"}});
        f.receive(Json{{"type", "user-joined"}, {"user", {{"id", "i"}, {"username", "Ann"}}}});
        QTRY_COMPARE(f.tileRole("i", "name").toString(), "Ann");
        QCOMPARE(f.tileRole("b", "name").toString(), "Ann (2)");
        QCOMPARE(f.tileRole("h", "name").toString(), "Ann (3)");
    }

    // A server that announces more users than the mesh connects to gets no more tiles than
    // that, and one line in the log, however many it makes up.
    void tilesAreCappedAtTheMesh() {
        Fixture f;
        f.join();
        Json users = Json::array();
        for (int i = 0; i < 1000; ++i) {
            users.push_back({{"id", "u" + std::to_string(i)}, {"username", "made up"}});
        }
        f.receive(Json{{"type", "existing-users"}, {"users", users}});
        for (int i = 0; i < 100; ++i) {
            f.server.send(Json{{"type", "user-joined"},
                               {"user", {{"id", "j" + std::to_string(i)}, {"username", "more"}}}});
        }
        f.receive(Json{{"type", "user-joined"}, {"user", {{"id", "last"}, {"username", "last"}}}});
        QAbstractItemModel& tiles = *f.manager.property("tiles").value<QAbstractItemModel*>();
        QTRY_COMPARE(tiles.rowCount(), 33);  // the own tile and 32 others
        QCOMPARE(f.manager.remoteUsers.size(), 32U);
        QCOMPARE(f.manager.remoteUsers.keys().back(), "u31");
        QCOMPARE(f.log.lines.count(
                     "[CallManager] The server announces more than 32 users; showing the first 32"),
                 1);
        // A place freed is taken by the next to come.
        f.receive(Json{{"type", "user-left"}, {"userId", "u0"}});
        f.receive(Json{{"type", "user-joined"}, {"user", {{"id", "next"}, {"username", "next"}}}});
        QVERIFY(f.manager.remoteUsers.contains("next"));
        QCOMPARE(f.manager.remoteUsers.size(), 32U);
    }

    // A refusal in the middle of a call (a reconnect into a full room) leaves the room, keeps
    // the reason for the window, and the next join clears it.
    void loginErrorLeavesTheRoomWithItsReason() {
        Fixture f;
        f.join();
        f.receive(twoUsers);
        f.receive(Json{{"type", "login-error"}, {"reason", "room-full"}});
        QCOMPARE(f.manager.loginError, "room-full");
        QCOMPARE(f.manager.property("loginError").toString(), "room-full");
        QVERIFY(!f.manager.isInRoom());
        QVERIFY(f.manager.remoteUsers.empty());
        QVERIFY(!f.manager.myId());
        f.server.closeClient();
        QTest::qWait(300);  // three reconnect periods
        QCOMPARE(f.server.clients.size(), 1);

        QCoro::waitFor(f.manager.join(f.server.address().toStdString(), "me"));
        QCOMPARE(f.manager.loginError, "");
        QVERIFY(f.server.waitForConnections(2));
    }

    // The grid's tiles change in place: a tile that stays keeps its row object (a held
    // slider and a video survive), moves only when the order asks, and a change to one
    // user's tile touches that row alone.
    void tilesChangeInPlace() {
        Fixture f;
        QAbstractItemModel& tiles = *f.manager.property("tiles").value<QAbstractItemModel*>();
        QAbstractItemModelTester tester(&tiles,
                                        QAbstractItemModelTester::FailureReportingMode::QtTest);
        const auto shown = [&] {
            QStringList rows;
            for (int row = 0; row < tiles.rowCount(); ++row) {
                const QModelIndex index = tiles.index(row, 0);
                rows << index.data(RoomTiles::KindRole).toString() + ":" +
                            index.data(RoomTiles::UserIdRole).toString();
            }
            return rows.join(' ');
        };
        QTRY_COMPARE(shown(), "");
        f.join();
        f.receive(twoUsers);
        QTRY_COMPARE(shown(), "local: user:a user:b");
        const QPersistentModelIndex bob = tiles.index(2, 0);
        QSignalSpy resets(&tiles, &QAbstractItemModel::modelReset);
        QSignalSpy changed(&tiles, &QAbstractItemModel::dataChanged);

        f.stream("a", 1, 0);
        f.stream("a", 0, 1);  // Ann's screen, watched: its tile follows hers
        f.receive(Json{{"type", "user-joined"}, {"user", {{"id", "c"}, {"username", "Cy"}}}});
        QTRY_COMPARE(shown(), "local: user:a screen:a user:b user:c");
        QCOMPARE(bob.row(), 3);
        changed.clear();
        f.manager.setVolume("b", 0.25);
        QTRY_COMPARE(changed.size(), 1);
        QCOMPARE(changed[0][0].value<QModelIndex>().row(), 3);
        QCOMPARE(bob.data(RoomTiles::VolumeRole).toDouble(), 0.25);

        f.receive(Json{{"type", "user-left"}, {"userId", "a"}});
        QTRY_COMPARE(shown(), "local: user:b user:c");
        QCOMPARE(bob.row(), 1);
        QCOMPARE(bob.data(RoomTiles::NameRole).toString(), "Bob");
        QCOMPARE(resets.size(), 0);

        QCoro::waitFor(f.manager.leaveRoom());
        QTRY_COMPARE(shown(), "");
        QVERIFY(!bob.isValid());
    }

    // One line about the link to the server: while joining, while the server cannot be
    // reached (the retries go on), while reconnecting in a call; gone once logged in, and
    // gone when the user gives up.
    void connectionStatusSaysWhatIsGoingOn() {
        Fixture f;
        const auto status = [&] { return f.manager.property("connectionStatus").toString(); };
        QCOMPARE(status(), "");

        QTcpServer closed;  // a port nobody listens on
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        const QString nowhere = QString("127.0.0.1:%1").arg(closed.serverPort());
        closed.close();
        QCoro::waitFor(f.manager.join(nowhere.toStdString(), "me"));
        QVERIFY(status() == "Connecting to " + nowhere + "\u2026" ||
                status() == "Cannot reach " + nowhere + ": connection refused");
        QTRY_COMPARE(status(), "Cannot reach " + nowhere + ": connection refused");
        QCoro::waitFor(f.manager.leaveRoom());  // the user gives up
        QCOMPARE(status(), "");

        QCoro::waitFor(f.manager.join(f.server.address().toStdString(), "me"));
        QCOMPARE(status(), "Connecting to " + f.server.address() + "\u2026");
        QVERIFY(f.server.waitForFrames(1));
        f.server.send(Json{{"type", "login-success"}, {"id", "me"}});
        QTRY_COMPARE(status(), "");

        f.server.closeClient();
        QTRY_COMPARE(status(), "Reconnecting\u2026");
        QVERIFY(f.server.waitForConnections(2));
        f.server.send(Json{{"type", "login-success"}, {"id", "me"}});
        QTRY_COMPARE(status(), "");

        QCoro::waitFor(f.manager.leaveRoom());
        QCoro::waitFor(f.manager.join("bad host", "me"));
        QCOMPARE(f.manager.loginError, "invalid-address");
        QCOMPARE(status(), "");
        QVERIFY(!f.manager.isInRoom());
    }

    // Checked before anything connects: what the form says of an address, and the server's
    // name for the title.
    void addressProblemsAndServerNames_data() {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("problem");
        QTest::addColumn<QString>("server");
        QTest::newRow("host") << "talk.example.org"
                              << ""
                              << "talk.example.org";
        QTest::newRow("host, port, path") << "wss://talk.example.org:8443/ws"
                                          << ""
                                          << "talk.example.org:8443";
        QTest::newRow("loopback") << "ws://localhost:8080/"
                                  << ""
                                  << "localhost:8080";
        QTest::newRow("ws elsewhere") << "ws://talk.example.org"
                                      << "insecure-address"
                                      << "";
        QTest::newRow("two schemes") << "wss://ws://localhost"
                                     << "invalid-address"
                                     << "";
        QTest::newRow("empty") << ""
                               << "invalid-address"
                               << "";
    }
    void addressProblemsAndServerNames() {
        QFETCH(QString, address);
        QFETCH(QString, problem);
        QFETCH(QString, server);
        QCOMPARE(CallManager::addressProblem(address), problem);
        QCOMPARE(CallManager::serverName(address), server);
    }

    // After a login again, the room is who the list names: those listed, and those the
    // server awaits back. Whoever else was shown left while we were away, and goes.
    void theListAfterAReconnectIsTheRoom_data() {
        QTest::addColumn<QString>("listed");
        QTest::addColumn<QStringList>("room");
        QTest::newRow("all there")
            << R"("users":[{"id":"a","username":"Ann"},{"id":"b","username":"Bob"},{"id":"c","username":"Cy"}])"
            << QStringList{"a", "b", "c"};
        QTest::newRow("two left") << R"("users":[{"id":"a","username":"Ann"}])" << QStringList{"a"};
        QTest::newRow("two left, server awaits nobody")
            << R"("users":[{"id":"a","username":"Ann"}],"awaited":[])" << QStringList{"a"};
        QTest::newRow("two awaited back")
            << R"("users":[{"id":"a","username":"Ann"}],"awaited":["b","c"])"
            << QStringList{"a", "b", "c"};
        QTest::newRow("one awaited, one left")
            << R"("users":[{"id":"a","username":"Ann"}],"awaited":["c","stranger"])"
            << QStringList{"a", "c"};
        QTest::newRow("awaited not a list")
            << R"("users":[{"id":"a","username":"Ann"}],"awaited":"b")" << QStringList{"a"};
        QTest::newRow("everybody left") << R"("users":[])" << QStringList{};
    }
    void theListAfterAReconnectIsTheRoom() {
        QFETCH(QString, listed);
        QFETCH(QStringList, room);
        Fixture f;
        f.join();
        f.receive(Json::parse(
            R"({"type":"existing-users","users":[{"id":"a","username":"Ann"},{"id":"b","username":"Bob"}]})"));
        f.receive(Json{{"type", "user-joined"}, {"user", {{"id", "c"}, {"username", "Cy"}}}});
        f.server.closeClient();
        QVERIFY(f.server.waitForConnections(2));
        f.server.send(Json{{"type", "login-success"}, {"id", "me"}});
        f.receive(Json::parse(("{\"type\":\"existing-users\"," + listed + "}").toStdString()));
        QStringList shown;
        for (const auto& [id, user] : f.manager.remoteUsers) {
            shown.append(QString::fromStdString(id));
        }
        QCOMPARE(shown, room);
        SignalingService& service = CallManagerTestAccess::signaling(f.manager);
        for (const std::string gone : {"a", "b"}) {  // the offering side of these two
            QCOMPARE(SignalingTestAccess::connection(service, gone) != nullptr,
                     room.contains(QString::fromStdString(gone)));
        }
        QAbstractItemModel& tiles = *f.manager.property("tiles").value<QAbstractItemModel*>();
        QTRY_COMPARE(tiles.rowCount(), room.size() + 1);  // the own tile too
    }

    // The notice of a link back: after a loss mid-call, not at the first login.
    void aLinkBackAfterALossIsAnnounced() {
        Fixture f;
        QSignalSpy restored(&f.manager, &CallManager::connectionRestored);
        f.join();
        QCOMPARE(restored.count(), 0);
        f.server.closeClient();
        QTRY_COMPARE(f.manager.property("connectionStatus").toString(), "Reconnecting\u2026");
        QVERIFY(f.server.waitForConnections(2));
        f.server.send(Json{{"type", "login-success"}, {"id", "me"}});
        QVERIFY(restored.wait(5000));
        QCOMPARE(f.manager.property("connectionStatus").toString(), "");
    }

    // A server that hangs up at a typed path before any login will at every retry: the
    // join ends with the reason. One that hangs up without a path may be starting: retried.
    void aServerThatHangsUpAtATypedPathIsNotRetried_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<bool>("retried");
        QTest::newRow("a room's name") << "/room42"
                                       << "no-server-at-path" << false;
        QTest::newRow("the server's own path") << "/ws"
                                               << "" << true;
        QTest::newRow("no path") << ""
                                 << "" << true;
    }
    void aServerThatHangsUpAtATypedPathIsNotRetried() {
        QFETCH(QString, path);
        QFETCH(QString, reason);
        QFETCH(bool, retried);
        Fixture f;
        QSignalSpy refused(&f.manager, &CallManager::loginRefused);
        QCoro::waitFor(f.manager.join((f.server.address() + path).toStdString(), "me"));
        QVERIFY(f.server.waitForFrames(1));
        f.server.closeClient();
        if (retried) {
            QVERIFY(f.server.waitForConnections(2));
            QCOMPARE(refused.count(), 0);
            return;
        }
        QVERIFY(refused.wait(5000));
        QCOMPARE(refused.first().first().toString(), reason);
        QCOMPARE(QString::fromStdString(f.manager.loginError), reason);
        QCOMPARE(f.manager.property("connectionStatus").toString(), "");
        QVERIFY(!f.server.waitForConnections(2, 1000));  // ten retry periods
    }

    // Whoever typed no port is told which one was tried.
    void theStatusNamesThePortTakenWhenNoneIsTyped() {
        Fixture f;
        QCoro::waitFor(f.manager.join("localhost", "me"));
        QTRY_COMPARE(f.manager.property("connectionStatus").toString(),
                     "Cannot reach localhost at port 80, the port taken when none is typed: "
                     "connection refused");
    }

    // A join that gets past the form with "ws://" to another host says why, and is left
    // before any connection (the address is refused before a socket exists).
    void insecureAddressIsRefusedWithItsReason() {
        Fixture f;
        QCoro::waitFor(f.manager.join("ws://talk.example.org", "me"));
        QCOMPARE(f.manager.loginError, "insecure-address");
        QVERIFY(!f.manager.isInRoom());
        QCOMPARE(f.manager.property("connectionStatus").toString(), "");
    }

    void rendererIndexRules() {
        Fixture f;
        f.join();
        f.receive(twoUsers);
        f.stream("a", 1, 0);
        f.stream("a", 0, 1);  // a screen for a user with a renderer: index 1, then a start event
        QCOMPARE(f.renderersOf("a").size(), 2u);
        QVERIFY(f.events.empty());  // the event comes after the notification
        QVERIFY(QTest::qWaitFor([&] { return f.events.size() == 1; }));
        QCOMPARE(f.events[0], "ScreenShareEvent.start a");

        QPointer<VideoRenderer> firstScreen = f.renderersOf("a")[1];
        f.stream("a", 0, 1);  // the screen sent again replaces the one shown
        QCOMPARE(f.renderersOf("a").size(), 2u);
        QVERIFY(QTest::qWaitFor([&] { return firstScreen.isNull(); }));
        QVERIFY(QTest::qWaitFor([&] { return f.events.size() == 2; }));

        f.stream("b", 0, 1);  // video first: index 0, no event
        VideoRenderer* video = f.renderersOf("b")[0];
        f.stream("b", 1, 0);  // audio after it goes in front
        QCOMPARE(f.renderersOf("b")[1], video);
        QTest::qWait(50);
        QCOMPARE(f.events.size(), 2u);
    }

    void shareEndingReleasesTheScreen() {
        Fixture f;
        f.join();
        f.receive(twoUsers);
        f.stream("a", 1, 0);
        f.stream("a", 0, 1);
        QPointer<VideoRenderer> screen = f.renderersOf("a")[1];
        QVERIFY(QTest::qWaitFor([&] { return f.events.size() == 1; }));
        f.receive(Json{{"type", "share-advertise"}, {"senderId", "a"}, {"isSharing", false}});
        QCOMPARE(f.renderersOf("a").size(), 1u);
        QVERIFY(QTest::qWaitFor([&] { return screen.isNull(); }));
        QVERIFY(QTest::qWaitFor([&] { return f.events.size() == 2; }));
        QCOMPARE(f.events[1], "ScreenShareEvent.stop a");

        f.stream("b", 1, 0);
        const int before = f.changes.count();
        f.receive(Json{{"type", "share-advertise"}, {"senderId", "b"}, {"isSharing", false}});
        QCOMPARE(f.changes.count(), before + 1);
        QCOMPARE(f.renderersOf("b").size(), 1u);
        QTest::qWait(50);
        QCOMPARE(f.events.size(), 2u);
    }

    void stopWatchingNeedsAWatchedScreen() {
        Fixture f;
        f.join();
        f.receive(twoUsers);
        f.stream("a", 1, 0);
        f.manager.stopWatching("a");
        QTest::qWait(50);
        QVERIFY(f.server.frames.filter("stop-watching").isEmpty());
        f.stream("a", 0, 1);
        f.manager.stopWatching("a");
        QCOMPARE(f.renderersOf("a").size(), 1u);
        QVERIFY(f.server.waitForFrames(f.server.frames.size()) && QTest::qWaitFor([&] {
                    return !f.server.frames.filter("stop-watching").isEmpty();
                }));
    }

    void userLeftForgetsEverything() {
        Fixture f;
        f.join();
        f.receive(twoUsers);
        f.stream("a", 1, 0);
        f.manager.setMute("a", true);
        QPointer<ObservableValue> level = f.manager.getAudioNotifier("a");
        f.receive(Json{{"type", "user-left"}, {"userId", "a"}});
        QVERIFY(!f.manager.remoteUsers.contains("a"));
        QVERIFY(QTest::qWaitFor([&] { return level.isNull(); }));

        f.receive(Json{{"type", "user-left"}, {"userId", "stranger"}});  // never known
        QVERIFY(QTest::qWaitFor([&] { return f.events.size() == 2; }));
        QCOMPARE(f.events[1], "ScreenShareEvent.stop stranger");
    }

    void storedChoicesAreReappliedOnArrival() {
        Fixture f;
        f.join();
        f.receive(twoUsers);
        auto& connections = f.engine.connections;
        f.manager.setVolume("a", 0.4);
        f.manager.setMute("a", true);
        f.manager.setVolume("b", 0.6);
        connections[0]->remote = {std::make_shared<FakeStream>("a-voice")};
        connections[1]->remote = {std::make_shared<FakeStream>("b-voice")};
        f.stream("a", 1, 0);
        f.stream("b", 1, 0);
        auto aTrack =
            std::static_pointer_cast<FakeTrack>(connections[0]->remote[0]->audioTracks()[0]);
        auto bTrack =
            std::static_pointer_cast<FakeTrack>(connections[1]->remote[0]->audioTracks()[0]);
        QVERIFY(!aTrack->enabled());
        QVERIFY(aTrack->volumes.empty());  // muted: the volume waits
        QCOMPARE(bTrack->volumes, std::vector<double>{0.6});
    }

    // What others say of their microphone reaches their record and their tile; a user who
    // never said (the browser page, an older client) shows nothing.
    void othersMicrophoneOnTheirTiles_data() {
        QTest::addColumn<QString>(
            "entry");  // the members of an existing-users entry beside id and name
        QTest::addColumn<int>("state");
        QTest::addColumn<bool>("mutedIcon");
        QTest::addColumn<bool>("deafenedIcon");
        QTest::newRow("never said") << "" << int(MicState::Unknown) << false << false;
        QTest::newRow("open") << R"("isMuted":false)" << int(MicState::Open) << false << false;
        QTest::newRow("muted") << R"("isMuted":true)" << int(MicState::Muted) << true << false;
        QTest::newRow("deafened") << R"("isMuted":true,"isDeafened":true)"
                                  << int(MicState::Deafened) << true << true;
        QTest::newRow("muted as text")
            << R"("isMuted":"true")" << int(MicState::Unknown) << false << false;
        QTest::newRow("deafened alone")
            << R"("isDeafened":true)" << int(MicState::Unknown) << false << false;
    }
    void othersMicrophoneOnTheirTiles() {
        QFETCH(QString, entry);
        QFETCH(int, state);
        QFETCH(bool, mutedIcon);
        QFETCH(bool, deafenedIcon);
        Fixture f;
        f.join();
        const QString users =
            QString(R"({"type":"existing-users","users":[{"id":"a","username":"Ann"%1%2}]})")
                .arg(entry.isEmpty() ? "" : ",", entry);
        f.receive(Json::parse(users.toStdString()));
        QCOMPARE(int(f.manager.remoteUsers.get("a")->mic), state);
        QCOMPARE(f.tileRole("a", "isMicMuted").toBool(), mutedIcon);
        QCOMPARE(f.tileRole("a", "isDeafened").toBool(), deafenedIcon);
    }

    void micStatusFollowsWhatIsRelayed() {
        Fixture f;
        f.join();
        f.receive(twoUsers);
        const auto relay = [&](const Json& muted, const Json& deafened) {
            Json message{{"type", "mic-status"}, {"muted", muted}};
            if (!deafened.is_null()) {
                message["deafened"] = deafened;
            }
            message["senderId"] = "a";
            f.receive(message);
            return f.manager.remoteUsers.get("a")->mic;
        };
        QCOMPARE(relay(true, nullptr), MicState::Muted);
        QCOMPARE(f.tileRole("a", "isMicMuted").toBool(), true);
        QCOMPARE(relay(true, true), MicState::Deafened);
        QCOMPARE(f.tileRole("a", "isDeafened").toBool(), true);
        QCOMPARE(relay(false, false), MicState::Open);
        QCOMPARE(f.tileRole("a", "isMicMuted").toBool(), false);
        QCOMPARE(relay("yes", nullptr), MicState::Open);  // refused, and logged
        QVERIFY(f.log.lines.filter("Error handling message").size() == 1);
        QCOMPARE(f.manager.remoteUsers.get("b")->mic, MicState::Unknown);

        // Of somebody not in the room: no record, no tile.
        f.server.send(Json{{"type", "mic-status"}, {"muted", true}, {"senderId", "stranger"}});
        f.receive(Json{{"type", "user-joined"}, {"user", {{"id", "c"}, {"username", "Cy"}}}});
        QVERIFY(!f.manager.remoteUsers.contains("stranger"));
        // A list given again after a reconnect: one from a server that has not heard yet
        // leaves what we knew; one that has heard says it.
        f.receive(
            Json::parse(R"({"type":"existing-users","users":[{"id":"a","username":"Ann"}]})"));
        QCOMPARE(f.manager.remoteUsers.get("a")->mic, MicState::Open);
        f.receive(Json::parse(
            R"({"type":"existing-users","users":[{"id":"a","username":"Ann","isMuted":true}]})"));
        QCOMPARE(f.manager.remoteUsers.get("a")->mic, MicState::Muted);
    }

    // A state relayed again unchanged (as it comes now and then, to make up for one lost)
    // redraws nothing; a changed one does.
    void aRepeatedMicStatusIsNoNews() {
        Fixture f;
        f.join();
        f.receive(twoUsers);
        const Json muted{{"type", "mic-status"}, {"muted", true}, {"senderId", "a"}};
        f.receive(muted);
        QCOMPARE(f.manager.remoteUsers.get("a")->mic, MicState::Muted);
        const int before = f.changes.count();
        f.server.send(muted);
        f.receive(Json{{"type", "mic-status"}, {"muted", true}, {"senderId", "b"}});
        QCOMPARE(f.manager.remoteUsers.get("b")->mic, MicState::Muted);
        QCOMPARE(f.changes.count(), before + 1);  // b's, not a's again
    }

    // The own microphone as the others are told of it: once after the login, then at each
    // change of mute or deafen; push-to-talk's key is no change of mind and goes unsaid.
    void ownMicrophoneIsAnnounced() {
        Fixture f;
        f.manager.pushToTalk().chooseKey(Qt::Key_F8);
        f.join();
        const auto status = [](bool muted, bool deafened) {
            return Json{{"muted", muted}, {"deafened", deafened}};
        };
        QCOMPARE(f.micStatusesSent(1), (std::vector<Json>{status(false, false)}));
        f.manager.toggleMic();
        f.manager.pushToTalk().setEnabled(true);
        f.manager.toggleDeafen();
        f.manager.toggleDeafen();
        f.manager.toggleMic();
        const std::vector<Json> expected{status(false, false), status(true, false),
                                         status(true, true), status(true, false),
                                         status(false, false)};
        QCOMPARE(f.micStatusesSent(expected.size()), expected);
    }

    // Deafening silences every voice and the microphone; undoing it gives back the microphone
    // and each user's own local mute as they were.
    void deafenIsUndoneAsOne_data() {
        QTest::addColumn<bool>("micMuted");
        QTest::addColumn<bool>("annMuted");  // by the listener
        QTest::newRow("nothing muted") << false << false;
        QTest::newRow("microphone muted") << true << false;
        QTest::newRow("Ann muted locally") << false << true;
        QTest::newRow("both") << true << true;
    }
    void deafenIsUndoneAsOne() {
        QFETCH(bool, micMuted);
        QFETCH(bool, annMuted);
        Fixture f;
        f.join();
        f.receive(twoUsers);
        f.voice("a");
        f.voice("b");
        f.manager.setVolume("b", 0.5);
        if (micMuted) {
            f.manager.toggleMic();
        }
        f.manager.setMute("a", annMuted);

        f.manager.toggleDeafen();
        QVERIFY(f.manager.isDeafened() && !f.manager.isTalking());
        QVERIFY(!f.voiceOf("a").enabled() && !f.voiceOf("b").enabled());
        QVERIFY(!f.microphone().enabled());
        QCOMPARE(f.manager.remoteUsers.get("a")->localMute, annMuted);  // the choice stays
        f.manager.setMute("a", annMuted);  // tapped again while deafened: still silent
        QVERIFY(!f.voiceOf("a").enabled());

        f.manager.toggleDeafen();
        QVERIFY(!f.manager.isDeafened());
        QCOMPARE(f.manager.isMuted(), micMuted);
        QCOMPARE(f.microphone().enabled(), !micMuted);
        QCOMPARE(f.voiceOf("a").enabled(), !annMuted);
        QVERIFY(f.voiceOf("b").enabled());
        QCOMPARE(f.voiceOf("b").volumes.back(), 0.5);
    }

    // A voice that arrives while deafened, a newcomer's, is silent from the start and heard
    // once undeafened.
    void aNewcomerIsSilentWhileDeafened() {
        Fixture f;
        f.join();
        f.manager.toggleDeafen();
        f.receive(Json{{"type", "user-joined"}, {"user", {{"id", "c"}, {"username", "Cy"}}}});
        f.server.send(Json{{"type", "offer"},
                           {"senderId", "c"},
                           {"payload", {{"sdp", "remote-offer"}, {"type", "offer"}}}});
        QVERIFY(QTest::qWaitFor([&] {
            return SignalingTestAccess::connection(CallManagerTestAccess::signaling(f.manager),
                                                   "c") != nullptr;
        }));
        f.voice("c");
        QVERIFY(!f.voiceOf("c").enabled());
        f.manager.toggleDeafen();
        QVERIFY(f.voiceOf("c").enabled());
    }

    // Unmuting while deafened means to talk, and to hear the answer.
    void unmutingUndeafens() {
        Fixture f;
        f.join();
        f.receive(twoUsers);
        f.voice("a");
        f.manager.toggleDeafen();
        f.manager.toggleMic();
        QVERIFY(!f.manager.isDeafened() && !f.manager.isMuted() && f.manager.isTalking());
        QVERIFY(f.voiceOf("a").enabled() && f.microphone().enabled());
    }

    // Talking into a muted microphone for about a second raises the notice; quiet, or
    // unmuting, takes it down. The meter runs only while muted.
    void speechWhileMutedIsNoticed() {
        Fixture f(PermissionStatus::Granted, true);
        f.join();
        QSignalSpy notices(&f.manager, &CallManager::speakingWhileMutedChanged);
        QVERIFY(f.engine.deviceList.metered.empty());
        f.engine.deviceList.currentPeak = 0.5;  // -6 dBFS: a voice at the microphone
        f.manager.toggleMic();
        QVERIFY(QTest::qWaitFor([&] { return f.manager.property("speakingWhileMuted").toBool(); },
                                5000));
        f.engine.deviceList.currentPeak = 0.001;  // -60 dBFS: a quiet room
        QVERIFY(QTest::qWaitFor([&] { return !f.manager.property("speakingWhileMuted").toBool(); },
                                5000));
        f.engine.deviceList.currentPeak = 0.5;
        QVERIFY(QTest::qWaitFor([&] { return f.manager.property("speakingWhileMuted").toBool(); },
                                5000));
        f.manager.toggleMic();
        QVERIFY(!f.manager.property("speakingWhileMuted").toBool());  // at once
        QCOMPARE(notices.count(), 4);
        QCOMPARE(f.engine.deviceList.metered.back(), std::nullopt);  // the meter stopped
    }

    // Counted in the meter's readings: speech raises the notice after a second of them
    // (short gaps between words included), and a second of quiet takes it down.
    void mutedSpeechHoldsForASecond() {
        const std::vector<double> loud(100, 0.9);  // a second of readings, 10 ms apart
        std::vector<double> levels;
        std::size_t read = 0;
        std::vector<bool> meterRequests;
        MutedSpeech speech([&] { return read < levels.size() ? levels[read++] : 0.0; },
                           [&](bool on) { meterRequests.push_back(on); }, 10ms);
        const auto readingsUntil = [&](bool active) {
            const std::size_t from = read;
            (void)QTest::qWaitFor(
                [&] { return speech.active() == active || read >= levels.size(); }, 20000);
            return read - from;
        };
        // 60 loud, a gap of 2, 40 loud: the notice with the last of them.
        levels = std::vector<double>(60, 0.9);
        levels.insert(levels.end(), {0.1, 0.1});
        levels.insert(levels.end(), 40, 0.9);
        levels.insert(levels.end(), 200, 0.0);
        speech.setMuted(true);
        QCOMPARE(readingsUntil(true), 102u);
        QCOMPARE(readingsUntil(false), 100u);
        // Loud again, then unmuted: down at once, and the meter stops.
        levels.insert(levels.begin() + static_cast<std::ptrdiff_t>(read), loud.begin(), loud.end());
        QCOMPARE(readingsUntil(true), 100u);
        speech.setMuted(false);
        QVERIFY(!speech.active());
        QCOMPARE(meterRequests, (std::vector<bool>{true, false}));
    }

    // The boost multiplies the slider's volume, and both, with the local mute, come back
    // when someone of the same name joins again under a new id.
    void boostAndChoicesComeBackUnderTheName() {
        Fixture f;
        f.join();
        f.receive(twoUsers);
        auto& connections = f.engine.connections;
        connections[0]->remote = {std::make_shared<FakeStream>("a-voice")};
        f.stream("a", 1, 0);
        auto annTrack =
            std::static_pointer_cast<FakeTrack>(connections[0]->remote[0]->audioTracks()[0]);
        f.manager.setVolume("a", 0.5);
        f.manager.setBoost("a", 2.0);
        f.manager.setBoost("a", 1.5);
        QCOMPARE(annTrack->volumes, (std::vector<double>{0.5, 1.0, 0.75}));
        f.manager.setMute("b", true);

        f.receive(Json{{"type", "user-left"}, {"userId", "a"}});
        f.receive(Json{{"type", "user-left"}, {"userId", "b"}});
        f.receive(Json{{"type", "user-joined"}, {"user", {{"id", "a2"}, {"username", "Ann"}}}});
        f.receive(Json{{"type", "user-joined"}, {"user", {{"id", "b2"}, {"username", "Bob"}}}});
        f.receive(Json{{"type", "user-joined"}, {"user", {{"id", "c"}, {"username", "Cid"}}}});
        const auto tileOf = [&](const char* id) -> std::optional<Tile> {
            auto* tiles = f.manager.property("tiles").value<QAbstractItemModel*>();
            for (const Tile& tile : static_cast<RoomTiles*>(tiles)->tiles()) {
                if (tile.userId == id) {
                    return tile;
                }
            }
            return std::nullopt;
        };
        QVERIFY(QTest::qWaitFor([&] { return tileOf("c").has_value(); }));
        QCOMPARE(tileOf("a2")->volume, 0.5);
        QCOMPARE(tileOf("a2")->boost, 1.5);
        QVERIFY(!tileOf("a2")->isAudioMuted);
        QCOMPARE(tileOf("b2")->volume, 1.0);
        QCOMPARE(tileOf("b2")->boost, 1.0);
        QVERIFY(tileOf("b2")->isAudioMuted);
        QCOMPARE(tileOf("c")->boost, 1.0);

        // Ann's new voice plays at what was chosen, from its first moment.
        f.receive(Json{{"type", "offer"},
                       {"senderId", "a2"},
                       {"payload", {{"sdp", "remote-offer"}, {"type", "offer"}}}});
        auto connection = std::static_pointer_cast<FakePeerConnection>(
            SignalingTestAccess::connection(CallManagerTestAccess::signaling(f.manager), "a2"));
        QVERIFY(connection != nullptr);
        connection->remote = {std::make_shared<FakeStream>("a2-voice")};
        f.stream("a2", 1, 0);
        auto newTrack =
            std::static_pointer_cast<FakeTrack>(connection->remote[0]->audioTracks()[0]);
        QCOMPARE(newTrack->volumes, std::vector<double>{0.75});
    }

    // Who watches the own screen, by the names on their tiles, as they come and go.
    void theWatchersAreNamed() {
        Fixture f;
        f.join();
        f.receive(twoUsers);
        const auto answer = [](const std::string& peer) {
            return Json{{"type", "answer"},
                        {"senderId", peer},
                        {"payload", {{"sdp", "remote-answer"}, {"type", "answer"}}}};
        };
        f.receive(answer("a"));
        f.receive(answer("b"));
        QCoro::waitFor(f.manager.startScreenShare("screen-1", {}));
        const auto names = [&] { return f.manager.property("screenWatcherNames").toStringList(); };
        QCOMPARE(names(), QStringList{});
        f.receive(Json{{"type", "request-share"}, {"senderId", "b"}});
        QVERIFY(QTest::qWaitFor([&] { return names() == QStringList{"Bob"}; }, 5000));
        f.receive(answer("b"));
        f.receive(Json{{"type", "request-share"}, {"senderId", "a"}});
        QVERIFY(QTest::qWaitFor([&] { return names() == (QStringList{"Ann", "Bob"}); }, 5000));
        QCOMPARE(f.manager.screenWatchers(), 2);
        f.receive(answer("a"));
        f.receive(Json{{"type", "stop-watching"}, {"senderId", "a"}});
        QVERIFY(QTest::qWaitFor([&] { return names() == QStringList{"Bob"}; }, 5000));
        f.manager.stopScreenShare();
        QCOMPARE(names(), QStringList{});
    }

    // Which cues a call plays: one for one's own join, none for those already there, one
    // for each arrival and departure, the microphone's, and the link's loss once.
    void cuesFollowTheCall() {
        Fixture f;
        std::vector<audio::Cue> cues;
        std::chrono::milliseconds now{0};
        f.manager.sounds().setClock([&] { return now; });
        f.manager.sounds().setPlayer([&](audio::Cue cue) { cues.push_back(cue); });
        using enum audio::Cue;
        f.join();
        f.receive(twoUsers);
        QCOMPARE(cues, std::vector<audio::Cue>{Joined});
        now += 2s;
        f.receive(Json{{"type", "user-joined"}, {"user", {{"id", "c"}, {"username", "Cid"}}}});
        f.receive(Json{{"type", "user-joined"}, {"user", {{"id", "d"}, {"username", "Dee"}}}});
        now += 2s;
        f.receive(Json{{"type", "user-left"}, {"userId", "a"}});
        now += 2s;
        f.receive(Json{{"type", "user-left"}, {"userId", "stranger"}});  // never known
        f.manager.toggleMic();
        f.manager.toggleMic();
        QCOMPARE(cues, (std::vector<audio::Cue>{Joined, Joined, Left, Muted, Unmuted}));

        cues.clear();
        f.manager.sounds().setEnabled(false);
        f.receive(Json{{"type", "user-left"}, {"userId", "b"}});
        f.manager.toggleMic();
        QVERIFY(cues.empty());
        // The settings' test sound, asked for, plays with the call's sounds off, and twice
        // within the second that would hold back a cue.
        f.manager.sounds().playTest();
        f.manager.sounds().playTest();
        QCOMPARE(cues, (std::vector<audio::Cue>{Test, Test}));
        cues.clear();
        f.manager.sounds().setEnabled(true);

        // The server goes: the loss once, however often reconnecting fails.
        f.server.closeClient();
        QVERIFY(QTest::qWaitFor(
            [&] { return !f.manager.property("connectionStatus").toString().isEmpty(); }));
        QCOMPARE(cues, std::vector<audio::Cue>{ConnectionLost});
    }

    void toggleMicTwice() {
        Fixture f;
        f.join();
        const int before = f.changes.count();
        f.manager.toggleMic();
        QVERIFY(f.manager.isMuted());
        f.manager.toggleMic();
        QVERIFY(!f.manager.isMuted());
        QCOMPARE(f.changes.count(), before + 2);
    }

    // Under push-to-talk the microphone opens only while the key is held (here, where no X11
    // desktop is, as the window's key events report it), and muting still wins.
    void pushToTalk_data() {
        QTest::addColumn<bool>("muted");
        QTest::addColumn<bool>("pushToTalk");
        QTest::addColumn<int>("pressed");  // a Qt::Key held down, 0 for none
        QTest::addColumn<bool>("open");
        QTest::newRow("plain") << false << false << 0 << true;
        QTest::newRow("muted") << true << false << 0 << false;
        QTest::newRow("key not held") << false << true << 0 << false;
        QTest::newRow("key held") << false << true << int(Qt::Key_F8) << true;
        QTest::newRow("key held, muted") << true << true << int(Qt::Key_F8) << false;
        QTest::newRow("another key held") << false << true << int(Qt::Key_F9) << false;
    }
    void pushToTalk() {
        QFETCH(bool, muted);
        QFETCH(bool, pushToTalk);
        QFETCH(int, pressed);
        QFETCH(bool, open);
        Fixture f;
        f.manager.pushToTalk().chooseKey(Qt::Key_F8);
        f.manager.pushToTalk().setEnabled(pushToTalk);
        f.join();
        if (muted) {
            f.manager.toggleMic();
        }
        const auto microphone = f.manager.localRenderer->stream()->audioTracks().front();
        QObject window;
        if (pressed != 0) {
            QKeyEvent press(QEvent::KeyPress, pressed, Qt::NoModifier);
            QCoreApplication::sendEvent(&window, &press);
        }
        QCOMPARE(f.manager.isTalking(), open);
        QCOMPARE(microphone->enabled(), open);

        if (pressed != 0) {  // let go
            QKeyEvent release(QEvent::KeyRelease, pressed, Qt::NoModifier);
            QCoreApplication::sendEvent(&window, &release);
            QCOMPARE(microphone->enabled(), !pushToTalk && !muted);
        }
    }

    // The desktop's chooser dismissed: nothing is shared or advertised, the window hears of
    // it as a cancel, and the call goes on.
    void aDismissedChooserSharesNothing() {
        Fixture f;
        f.join();
        f.engine.failing.insert("getDisplayMedia:cancelled");
        QSignalSpy cancelled(&f.manager, &CallManager::screenShareCancelled);
        f.manager.startSharing("portal:screen", 1920, 1080, 30);
        QVERIFY(QTest::qWaitFor([&] { return cancelled.count() == 1; }, 5000));
        QVERIFY(!f.manager.isScreenSharing());
        QVERIFY(f.manager.isInRoom());
        for (const QString& frame : f.server.frames) {
            QVERIFY(!frame.contains("share-advertise"));
        }
    }

    // A capture that fails for another reason than a cancel reaches the person with the
    // engine's reason, and the share stays what it was: none, or the capture running before.
    void aFailedCaptureChangesNoShare_data() {
        QTest::addColumn<bool>("sharingBefore");
        QTest::newRow("first capture") << false;
        QTest::newRow("replacing a running capture") << true;
    }
    void aFailedCaptureChangesNoShare() {
        QFETCH(bool, sharingBefore);
        Fixture f;
        f.join();
        if (sharingBefore) {
            QCoro::waitFor(f.manager.startScreenShare("screen-1", {}));
            QVERIFY(f.manager.isScreenSharing());
        }
        f.engine.failing.insert("getDisplayMedia");
        QSignalSpy failed(&f.manager, &CallManager::screenShareFailed);
        QSignalSpy cancelled(&f.manager, &CallManager::screenShareCancelled);
        f.manager.startSharing("screen-2", 1920, 1080, 30);
        QTRY_COMPARE_WITH_TIMEOUT(failed.count(), 1, 5000);
        QCOMPARE(failed.takeFirst().at(0).toString(), "capture refused");
        QCOMPARE(cancelled.count(), 0);
        QCOMPARE(f.manager.isScreenSharing(), sharingBefore);
        QCOMPARE(f.manager.property("isScreenSharing").toBool(), sharingBefore);
        QVERIFY(f.manager.isInRoom());
        if (!sharingBefore) {
            for (const QString& frame : f.server.frames) {
                QVERIFY(!frame.contains("share-advertise"));
            }
        } else {
            QVERIFY(!static_cast<FakeTrack&>(*f.engine.displayMedia[0]->videoTracks()[0]).stopped);
        }
    }

    // A capture that ends by itself (the desktop's "stop sharing", the shared window closed)
    // stops the share as the person's stop would: the flag goes off, the room hears
    // "share-advertise" false, the watcher's section sends nothing more, and the person is
    // told once. One that ends after the share is over, or after another replaced it, is no
    // news.
    void aCaptureEndingByItselfStopsTheShare_data() {
        QTest::addColumn<QString>("before");  // what happened to the share before the end
        QTest::newRow("shared and watched") << "";
        QTest::newRow("stopped by the person") << "stop";
        QTest::newRow("after leaving") << "leave";
        QTest::newRow("replaced by another capture") << "replace";
    }
    void aCaptureEndingByItselfStopsTheShare() {
        QFETCH(QString, before);
        Fixture f;
        f.join();
        f.receive(twoUsers);
        const Json answer{{"type", "answer"},
                          {"senderId", "b"},
                          {"payload", {{"sdp", "remote-answer"}, {"type", "answer"}}}};
        f.receive(answer);
        QCoro::waitFor(f.manager.startScreenShare("screen-1", {}));
        f.receive(Json{{"type", "request-share"}, {"senderId", "b"}});
        QTRY_COMPARE_WITH_TIMEOUT(f.manager.screenWatchers(), 1, 5000);
        f.receive(answer);  // to the offer that brought the screen
        QCOMPARE(f.manager.property("screenWatchers").toInt(), 1);
        auto connection =
            SignalingTestAccess::connection(CallManagerTestAccess::signaling(f.manager), "b");
        const auto sendsScreen = [&] {
            for (const auto& section : connection->transceivers()) {
                if (section->kind() == "video" && section->track()) {
                    return true;
                }
            }
            return false;
        };
        QVERIFY(sendsScreen());
        const auto advertised = [&] {
            std::vector<bool> shares;
            for (const QString& frame : f.server.frames) {
                const Json message = Json::parse(frame.toStdString());
                if (message["type"] == "share-advertise") {
                    shares.push_back(message["isSharing"].get<bool>());
                }
            }
            return shares;
        };
        QCOMPARE(advertised(), std::vector<bool>{true});

        if (before == "stop") {
            f.manager.stopSharing();
        } else if (before == "leave") {
            QCoro::waitFor(f.manager.leaveRoom());
        } else if (before == "replace") {
            QCoro::waitFor(f.manager.startScreenShare("screen-2", {}));
        }
        const bool sharingBefore = f.manager.isScreenSharing();
        QCOMPARE(sharingBefore, before.isEmpty() || before == "replace");

        QSignalSpy ended(&f.manager, &CallManager::screenShareEnded);
        auto& first = static_cast<FakeTrack&>(*f.engine.displayMedia[0]->videoTracks()[0]);
        first.endByItself();
        first.endByItself();  // told once, however often the engine says it
        // Whatever the ends bring has run once this comes back through the same queue.
        bool handedOver = false;
        postToUiThread([&] { handedOver = true; });
        QTRY_VERIFY_WITH_TIMEOUT(handedOver, 5000);

        if (!before.isEmpty()) {
            QCOMPARE(ended.count(), 0);
            QCOMPARE(f.manager.isScreenSharing(), sharingBefore);
            if (before != "leave") {
                // Everything sent before this status has reached the server with it.
                const std::size_t statuses = f.micStatusesSent(1).size();
                f.manager.toggleMicrophone();
                QCOMPARE(f.micStatusesSent(statuses + 1).size(), statuses + 1);
                QCOMPARE(advertised(), (std::vector<bool>{true, before == "replace"}));
            }
            if (before == "replace") {
                QVERIFY(
                    !static_cast<FakeTrack&>(*f.engine.displayMedia[1]->videoTracks()[0]).stopped);
            }
            return;
        }
        QCOMPARE(ended.count(), 1);
        QVERIFY(!f.manager.isScreenSharing());
        QVERIFY(!f.manager.property("isScreenSharing").toBool());
        QVERIFY(f.manager.isInRoom());
        QTRY_COMPARE_WITH_TIMEOUT(advertised(), (std::vector<bool>{true, false}), 5000);
        QCOMPARE(f.manager.screenWatchers(), 0);
        QCOMPARE(f.manager.property("screenWatcherNames").toStringList(), QStringList{});
        QTRY_VERIFY_WITH_TIMEOUT(!sendsScreen(), 5000);
        QVERIFY(first.stopped);
    }

    // Leaving while the desktop's chooser is open: a capture it grants afterwards stops at
    // once, one it refuses or that is dismissed is no news, nothing shows as shared, and the
    // next join advertises no screen.
    void aCaptureAnsweredAfterLeavingSharesNothing_data() {
        QTest::addColumn<QString>("answer");  // what the engine does with the request
        QTest::newRow("granted") << "";
        QTest::newRow("refused") << "getDisplayMedia";
        QTest::newRow("dismissed") << "getDisplayMedia:cancelled";
    }
    void aCaptureAnsweredAfterLeavingSharesNothing() {
        QFETCH(QString, answer);
        Fixture f;
        f.join();
        QSignalSpy failed(&f.manager, &CallManager::screenShareFailed);
        QSignalSpy cancelled(&f.manager, &CallManager::screenShareCancelled);
        f.engine.hold("getDisplayMedia");
        f.manager.startSharing("portal:screen", 1920, 1080, 30);
        QVERIFY(QTest::qWaitFor([&] { return f.engine.displayMediaRequests == 1; }));
        f.manager.leave();
        if (!answer.isEmpty()) {
            f.engine.failing.insert(answer.toStdString());
        }
        f.engine.release("getDisplayMedia");
        QVERIFY(QTest::qWaitFor([&] { return f.engine.displayMediaAnswered == 1; }));
        if (answer.isEmpty()) {
            QCOMPARE(f.engine.displayMedia.size(), std::size_t{1});
            auto& track = static_cast<FakeTrack&>(*f.engine.displayMedia[0]->videoTracks()[0]);
            QTRY_VERIFY_WITH_TIMEOUT(track.stopped, 5000);
        }
        QVERIFY(!f.manager.isScreenSharing());
        QCOMPARE(failed.count() + cancelled.count(), 0);

        QCoro::waitFor(f.manager.join(f.server.address().toStdString(), "me"));
        QVERIFY(f.server.waitForConnections(2));
        QVERIFY(f.server.waitForFrames(1));
        f.server.send(Json{{"type", "login-success"}, {"id", "me"}});
        QVERIFY(!f.micStatusesSent(1).empty());  // sent after anything the login re-announces
        for (const QString& frame : f.server.frames) {
            QVERIFY(!frame.contains("share-advertise"));
        }
        QVERIFY(!f.manager.isScreenSharing());
    }

    // Held from outside the window (a desktop shortcut over the session bus): it opens the
    // microphone only under push-to-talk, and a hold from before push-to-talk was switched
    // off does not open it once it is on again.
    void pushToTalkHeldFromOutside() {
        Fixture f;
        f.join();
        const auto microphone = f.manager.localRenderer->stream()->audioTracks().front();
        PushToTalk& talk = f.manager.pushToTalk();
        talk.holdFromOutside(true);  // push-to-talk is off: the microphone stays as it is
        QVERIFY(microphone->enabled());
        talk.setEnabled(true);
        QVERIFY(!microphone->enabled());
        talk.holdFromOutside(true);
        QVERIFY(microphone->enabled());
        QVERIFY(f.manager.isTalking());
        talk.holdFromOutside(false);
        QVERIFY(!microphone->enabled());

        talk.holdFromOutside(true);
        talk.setEnabled(false);
        talk.setEnabled(true);
        QVERIFY(!microphone->enabled());
        f.manager.toggleMic();  // muting still wins
        talk.holdFromOutside(true);
        QVERIFY(!microphone->enabled());
    }

    void leaveRoomEndsWithOneNotificationOnceTheNewRendererIsReady() {
        Fixture f;
        f.join();
        f.receive(twoUsers);
        f.stream("a", 1, 0);
        f.manager.toggleMic();
        VideoRenderer* oldLocal = f.manager.localRenderer;
        SlowRenderer::delay = 100ms;
        const int before = f.changes.count();
        auto leaving = f.manager.leaveRoom();
        QCOMPARE(f.changes.count(), before);
        QCoro::waitFor(leaving);
        QCOMPARE(f.changes.count(), before + 1);
        QVERIFY(!f.manager.isInRoom() && !f.manager.isMuted() && !f.manager.isScreenSharing() &&
                !f.manager.myId());
        QVERIFY(f.manager.remoteUsers.empty());
        QVERIFY(f.manager.localRenderer != oldLocal);
    }

    void nothingHappensAfterDispose() {
        Fixture f;
        f.join();
        f.receive(twoUsers);
        SlowRenderer::delay = 100ms;
        f.manager.requestShare("a");
        auto connection =
            SignalingTestAccess::connection(CallManagerTestAccess::signaling(f.manager), "a");
        static_cast<FakePeerConnection&>(*connection)
            .handlers.onTrack({{std::make_shared<FakeStream>("late", 0, 1)}});
        f.manager.dispose();
        const int before = f.changes.count();
        QTest::qWait(200);  // the late renderer finishes initialising
        QCOMPARE(f.changes.count(), before);
        QVERIFY(f.renderersOf("a").empty());
    }

    void failedRendererRecordsNothing() {
        Fixture f;
        f.join();
        f.receive(twoUsers);
        SlowRenderer::failing = true;
        const int made = SlowRenderer::created;
        const int before = f.changes.count();
        auto connection =
            SignalingTestAccess::connection(CallManagerTestAccess::signaling(f.manager), "a");
        static_cast<FakePeerConnection&>(*connection)
            .handlers.onTrack({{std::make_shared<FakeStream>("s")}});
        QVERIFY(QTest::qWaitFor(
            [&] { return SlowRenderer::created == made + 1; }));  // the stream got a renderer
        QVERIFY(QTest::qWaitFor(
            [&] { return SlowRenderer::latest.isNull(); }));  // failed, and released
        QVERIFY(f.renderersOf("a").empty());
        QCOMPARE(f.changes.count(), before);
    }
};

QTEST_GUILESS_MAIN(CallManagerTest)
#include "call_manager_test.moc"
