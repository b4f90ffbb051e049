// Recovery of a broken path by ICE restart, on a fake engine: which side restarts, after
// how long, through the peer's queue without piling up, and at once, with every peer, when
// this machine's addresses change (as the system tells of it, or found at a reconnect).
#include <QElapsedTimer>
#include <QTest>

#include "service_fixture.h"

using namespace talvoro;
using namespace talvoro::testing;
using Access = SignalingTestAccess;
using State = rtc::IceConnectionState;
using namespace std::chrono_literals;

Q_DECLARE_METATYPE(talvoro::rtc::IceConnectionState)

namespace {

SignalingSettings settingsWithDelay(std::chrono::milliseconds delay) {
    SignalingSettings settings = ServiceFixture::fastSettings();
    settings.iceRecoveryDelay = delay;
    settings.localAddresses = {};
    return settings;
}

Json answerFrom(const std::string& peerId) {
    return Json{{"type", "answer"},
                {"senderId", peerId},
                {"payload", {{"sdp", "remote-answer"}, {"type", "answer"}}}};
}

// The ICE restart offers made on `connection` so far.
int restartOffers(const FakePeerConnection& connection) {
    return static_cast<int>(
        std::count_if(connection.offerOptions.begin(), connection.offerOptions.end(),
                      [](const rtc::OfferOptions& options) { return options.iceRestart; }));
}

}  // namespace

class IceRecoveryTest : public QObject {
    Q_OBJECT
private slots:
    // The connection's states as the engine reports them, a pause after each; the restart
    // offers sent 100 ms after the last. The delay before a restart is 300 ms.
    void aBrokenPathIsRestartedByTheLowerId_data() {
        QTest::addColumn<QString>("myId");
        QTest::addColumn<QList<State>>("states");
        QTest::addColumn<int>("pauseMs");
        QTest::addColumn<int>("restarts");
        QTest::newRow("failed: at once") << "a" << QList{State::Connected, State::Failed} << 0 << 1;
        QTest::newRow("failed, the higher id: left to the peer")
            << "c" << QList{State::Connected, State::Failed} << 0 << 0;
        QTest::newRow("disconnected for a moment")
            << "a" << QList{State::Connected, State::Disconnected} << 0 << 0;
        QTest::newRow("disconnected for a while")
            << "a" << QList{State::Connected, State::Disconnected} << 400 << 1;
        QTest::newRow("disconnected, then back")
            << "a" << QList{State::Disconnected, State::Connected} << 250 << 0;
        QTest::newRow("disconnected, the higher id")
            << "c" << QList{State::Connected, State::Disconnected} << 400 << 0;
    }
    void aBrokenPathIsRestartedByTheLowerId() {
        QFETCH(QString, myId);
        QFETCH(QList<State>, states);
        QFETCH(int, pauseMs);
        QFETCH(int, restarts);
        ServiceFixture f(settingsWithDelay(300ms));
        f.join(myId.toStdString());
        auto connection = f.answeredConnection("b");
        for (const State state : states) {
            connection->handlers.onIceConnectionStateChange(state);
            QTest::qWait(pauseMs);
        }
        QTest::qWait(100);
        QCOMPARE(restartOffers(*connection), restarts);
        const auto offers = f.sentOfType("offer");
        QCOMPARE(int(offers.size()), restarts);
        if (restarts > 0) {
            QVERIFY(offers[0]["targetId"] == "b");
            QVERIFY(offers[0]["payload"]["sdp"] ==
                    connection->localDescriptions.back().sdp.value());
            QVERIFY(f.log.signalingLines().contains("Restarting ICE with b"));
        }
    }

    // A restart waits while an offer is out, and however often the timer ticks meanwhile,
    // one restart goes once the answer is in; restarts go on until
    // a path works, and stop then.
    void restartsWaitTheirTurnAndStopOnceConnected() {
        ServiceFixture f(settingsWithDelay(100ms));
        f.join("a");
        auto connection = std::static_pointer_cast<FakePeerConnection>(
            QCoro::waitFor(Access::createPeerConnection(f.service, "b", true)));
        QCOMPARE(f.sentOfType("offer", 1).size(), 1u);
        connection->handlers.onIceConnectionStateChange(State::Failed);
        QTest::qWait(450);  // four ticks
        QCOMPARE(f.sentOfType("offer").size(), 1u);
        QCOMPARE(restartOffers(*connection), 0);

        f.receive(answerFrom("b"));
        QCOMPARE(f.sentOfType("offer", 2).size(), 2u);
        QCOMPARE(restartOffers(*connection), 1);
        f.receive(answerFrom("b"));
        connection->handlers.onIceConnectionStateChange(State::Checking);
        QTRY_COMPARE(restartOffers(*connection), 2);  // no path yet: the next tick restarts again
        f.receive(answerFrom("b"));
        connection->handlers.onIceConnectionStateChange(State::Connected);
        QTest::qWait(350);
        QCOMPARE(restartOffers(*connection), 2);

        connection->handlers.onIceConnectionStateChange(State::Disconnected);
        QVERIFY(Access::recoversIce(f.service, "b"));
        connection->handlers.onIceConnectionStateChange(State::Connected);
        QVERIFY(!Access::recoversIce(f.service, "b"));
    }

    // While no path comes back, each restart waits twice as long as the one before: with a
    // first delay of 100 ms, restarts at about 100, 300 and 700 ms within the first second.
    void restartsBackOff() {
        ServiceFixture f(settingsWithDelay(100ms));
        f.join("a");
        auto connection = f.answeredConnection("b");
        connection->handlers.onIceConnectionStateChange(State::Disconnected);
        QElapsedTimer clock;
        clock.start();
        int answered = 0;
        while (clock.elapsed() < 1000) {
            QTest::qWait(10);
            if (restartOffers(*connection) > answered) {
                f.receive(answerFrom("b"));
                connection->handlers.onIceConnectionStateChange(State::Checking);
                ++answered;
            }
        }
        QCOMPARE(restartOffers(*connection), 3);
    }

    // A restart offer that gets no answer (lost with the link that broke) is rolled back
    // and made again, as a restart, until one reaches the peer over the new link.
    void anUnansweredRestartIsOfferedAgain() {
        SignalingSettings settings = settingsWithDelay(200ms);
        settings.negotiation.answerTimeout = 300ms;
        ServiceFixture f(settings);
        f.join("a");
        auto connection = f.answeredConnection("b");
        connection->handlers.onIceConnectionStateChange(State::Failed);
        QTRY_COMPARE(restartOffers(*connection), 1);
        f.server.closeClient();  // the offer is lost with the old connection
        QVERIFY(f.server.waitForConnections(2));
        QVERIFY(f.server.waitForFrames(1));
        f.server.frames.clear();
        f.server.send(Json{{"type", "login-success"}, {"id", "a"}});
        QTRY_VERIFY_WITH_TIMEOUT(!f.sentOfType("offer").empty(), 10000);
        QVERIFY(f.log.signalingLines().contains("No answer from b: offering again"));
        QCOMPARE(restartOffers(*connection), int(connection->offerOptions.size()));
        QCOMPARE(connection->localDescriptions.back().sdp,
                 f.sentOfType("offer").back()["payload"]["sdp"].get<std::string>());
        f.receive(answerFrom("b"));
        connection->handlers.onIceConnectionStateChange(State::Connected);
        QVERIFY(!Access::isNegotiating(f.service, "b"));
    }

    // A path that comes back by itself while its restart waits in the queue is left alone,
    // and the queue goes on to what waits behind.
    void aPathThatComesBackIsNotRestarted() {
        ServiceFixture f(settingsWithDelay(60s));
        f.join("a");
        auto connection = std::static_pointer_cast<FakePeerConnection>(QCoro::waitFor(
            Access::createPeerConnection(f.service, "b", true)));  // its offer is out
        connection->handlers.onIceConnectionStateChange(State::Failed);
        bool nextRan = false;
        Access::enqueue(f.service, "b", [&nextRan]() -> QCoro::Task<> {
            nextRan = true;
            co_return;
        });
        connection->handlers.onIceConnectionStateChange(State::Connected);
        f.receive(answerFrom("b"));
        QTRY_VERIFY(nextRan);
        QCOMPARE(restartOffers(*connection), 0);
    }

    // An offer sent while the server is out of reach would be lost: the restart waits for
    // the login that follows, and the next tick sends it.
    void aRestartWaitsForTheServer() {
        ServiceFixture f(settingsWithDelay(200ms));
        f.join("a");
        auto connection = f.answeredConnection("b");
        f.server.closeClient();
        QVERIFY(QTest::qWaitFor([&] { return Access::isReconnecting(f.service); }));
        connection->handlers.onIceConnectionStateChange(State::Failed);
        QVERIFY(f.server.waitForConnections(2));
        QVERIFY(f.server.waitForFrames(1));
        QTest::qWait(300);
        QCOMPARE(restartOffers(*connection), 0);
        f.server.send(Json{{"type", "login-success"}, {"id", "a"}});
        QTRY_COMPARE(restartOffers(*connection), 1);
        QCOMPARE(f.sentOfType("offer", 1).size(), 1u);
    }

    // After a reconnect, a changed set of this machine's addresses restarts ICE with every
    // peer at once, whichever id is lower (only this side knows of the change); the same
    // addresses restart nothing.
    void aReconnectFromNewAddressesRestartsAtOnce_data() {
        QTest::addColumn<QStringList>("addressesAfter");
        QTest::addColumn<int>("restarts");
        QTest::newRow("the same addresses") << QStringList{"192.0.2.10"} << 0;
        QTest::newRow("another address") << QStringList{"198.51.100.7"} << 1;
        QTest::newRow("an address more") << QStringList{"192.0.2.10", "198.51.100.7"} << 1;
    }
    void aReconnectFromNewAddressesRestartsAtOnce() {
        QFETCH(QStringList, addressesAfter);
        QFETCH(int, restarts);
        std::vector<std::string> addresses{"192.0.2.10"};
        SignalingSettings settings = settingsWithDelay(60s);
        settings.localAddresses = [&addresses] { return addresses; };
        ServiceFixture f(settings);
        f.join("m");
        auto higher = f.answeredConnection("x");
        auto lower = f.answeredConnection("d");

        addresses.clear();
        for (const QString& address : addressesAfter) {
            addresses.push_back(address.toStdString());
        }
        f.server.closeClient();
        QVERIFY(f.server.waitForConnections(2));
        QVERIFY(f.server.waitForFrames(1));
        f.server.send(Json{{"type", "login-success"}, {"id", "m"}});
        QTest::qWait(200);
        QCOMPARE(restartOffers(*higher), restarts);
        QCOMPARE(restartOffers(*lower), restarts);
        QCOMPARE(f.log.signalingLines().contains("This machine's addresses changed"), restarts > 0);
        QCOMPARE(f.engine.networkChanges, restarts);
    }

    // The system tells of a change of addresses: ICE restarts with every peer there and then,
    // without waiting for the old path to time out, after the engine was told to look at its
    // networks again; a notice that finds the same addresses does nothing.
    void aNetworkChangeRestartsEveryPeerAtOnce_data() {
        QTest::addColumn<QStringList>("addressesAfter");
        QTest::addColumn<int>("restarts");
        QTest::newRow("the same addresses") << QStringList{"192.0.2.10"} << 0;
        QTest::newRow("another address") << QStringList{"198.51.100.7"} << 1;
        QTest::newRow("an address more") << QStringList{"192.0.2.10", "198.51.100.7"} << 1;
        QTest::newRow("no address left") << QStringList{} << 1;
    }
    void aNetworkChangeRestartsEveryPeerAtOnce() {
        QFETCH(QStringList, addressesAfter);
        QFETCH(int, restarts);
        std::vector<std::string> addresses{"192.0.2.10"};
        SignalingSettings settings = settingsWithDelay(60s);
        settings.localAddresses = [&addresses] { return addresses; };
        ServiceFixture f(settings);
        f.join("m");
        auto higher = f.answeredConnection("x");
        auto lower = f.answeredConnection("d");

        addresses.clear();
        for (const QString& address : addressesAfter) {
            addresses.push_back(address.toStdString());
        }
        Access::networkChanged(f.service);
        QCOMPARE(restartOffers(*higher), restarts);
        QCOMPARE(restartOffers(*lower), restarts);
        QCOMPARE(int(f.sentOfType("offer", 2 * restarts).size()), 2 * restarts);
        QCOMPARE(f.engine.networkChanges, restarts);
        QCOMPARE(f.log.signalingLines().contains("This machine's addresses changed"), restarts > 0);

        Access::networkChanged(f.service);  // nothing new since
        QCOMPARE(restartOffers(*higher), restarts);
        QCOMPARE(f.engine.networkChanges, restarts);
    }

    // A change that takes away the address the connection to the server was made from
    // drops that connection (dead, however long it would take to time out) and logs in
    // again at once with the same id; the restarts follow that login. A change of other
    // addresses leaves the connection alone.
    void aChangeThatTakesTheServersAddressReconnectsAtOnce_data() {
        QTest::addColumn<QStringList>("addressesAfter");
        QTest::addColumn<bool>("reconnects");
        QTest::newRow("its address gone") << QStringList{"198.51.100.7"} << true;
        QTest::newRow("another address gone") << QStringList{"127.0.0.1"} << false;
    }
    void aChangeThatTakesTheServersAddressReconnectsAtOnce() {
        QFETCH(QStringList, addressesAfter);
        QFETCH(bool, reconnects);
        // The scripted server listens on loopback: here that is the address of the network.
        std::vector<std::string> addresses{"127.0.0.1", "192.0.2.10"};
        SignalingSettings settings = settingsWithDelay(60s);
        settings.reconnectPeriod = 60s;  // only the attempt made at once can log in
        settings.localAddresses = [&addresses] { return addresses; };
        ServiceFixture f(settings);
        f.join("m");
        auto lower = f.answeredConnection("d");

        addresses.clear();
        for (const QString& address : addressesAfter) {
            addresses.push_back(address.toStdString());
        }
        Access::networkChanged(f.service);
        if (!reconnects) {
            QCOMPARE(restartOffers(*lower), 1);
            QVERIFY(!f.server.waitForConnections(2, 300));
            return;
        }
        QCOMPARE(restartOffers(*lower), 0);  // its offer would have gone nowhere
        QVERIFY(f.server.waitForConnections(2));
        QVERIFY(f.server.waitForFrames(1));
        const Json login = Json::parse(f.server.frames.first().toStdString());
        QVERIFY(login["type"] == "login");
        QVERIFY(login["reconnectId"] == "m");
        f.server.frames.clear();
        f.server.send(Json{{"type", "login-success"}, {"id", "m"}});
        QTRY_COMPARE(restartOffers(*lower), 1);
        QCOMPARE(f.sentOfType("offer", 1).size(), 1u);
    }

    // A change told while the server is out of reach would send offers nobody gets: the
    // restarts go at the next login, once.
    void aNetworkChangeWhileOfflineRestartsAtTheNextLogin() {
        std::vector<std::string> addresses{"192.0.2.10"};
        SignalingSettings settings = settingsWithDelay(60s);
        settings.localAddresses = [&addresses] { return addresses; };
        ServiceFixture f(settings);
        f.join("m");
        auto lower = f.answeredConnection("d");
        f.server.closeClient();
        QVERIFY(QTest::qWaitFor([&] { return Access::isReconnecting(f.service); }));
        addresses = {"198.51.100.7"};
        Access::networkChanged(f.service);
        QCOMPARE(restartOffers(*lower), 0);
        QCOMPARE(f.engine.networkChanges, 1);

        QVERIFY(f.server.waitForConnections(2));
        QVERIFY(f.server.waitForFrames(1));
        f.server.send(Json{{"type", "login-success"}, {"id", "m"}});
        QTRY_COMPARE(restartOffers(*lower), 1);
        QCOMPARE(f.sentOfType("offer", 1).size(), 1u);
        QCOMPARE(f.engine.networkChanges, 1);  // the login found nothing new to look at
    }
};

QTEST_GUILESS_MAIN(IceRecoveryTest)
#include "ice_recovery_test.moc"
