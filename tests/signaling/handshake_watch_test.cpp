// A connection whose ICE works but whose DTLS handshake does not finish, on a fake engine:
// replaced after the bound, again after twice that, and left alone once the handshake is
// done or while the path is broken.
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

SignalingSettings settingsWithBound(std::chrono::milliseconds bound) {
    SignalingSettings settings = ServiceFixture::fastSettings();
    settings.handshakeTimeout = bound;
    settings.localAddresses = {};
    return settings;
}

const QString kOverdue300 =
    "The DTLS handshake with b is not done 300 ms after ICE connected: replacing the connection";
const QString kOverdue600 =
    "The DTLS handshake with b is not done 600 ms after ICE connected: replacing the connection";

}  // namespace

class HandshakeWatchTest : public QObject {
    Q_OBJECT
private slots:
    // With a bound of 300 ms: replaced no sooner, by a connection that offers at once; the
    // next one, whose handshake stalls too, is given 600 ms; each replacement is logged once.
    void aStalledHandshakeIsReplacedWithGrowingWaits() {
        ServiceFixture f(settingsWithBound(300ms));
        f.join("c");
        auto first = f.answeredConnection("b");
        QElapsedTimer clock;
        clock.start();
        first->handlers.onIceConnectionStateChange(State::Connected);
        QTRY_VERIFY_WITH_TIMEOUT(f.engine.connections.size() == 2u, 5000);
        QVERIFY2(clock.elapsed() >= 300, qPrintable(QString::number(clock.elapsed())));
        QVERIFY(first->closed);
        auto second = f.engine.connections[1];
        QCOMPARE(Access::connection(f.service, "b"), second);
        const auto offers = f.sentOfType("offer", 1);
        QCOMPARE(offers.size(), 1u);
        QVERIFY(offers[0]["targetId"] == "b");
        QCOMPARE(f.log.signalingLines().count(kOverdue300), 1);
        QCOMPARE(f.log.signalingLines().count("Replacing the connection to b"), 1);

        f.receive(Json{{"type", "answer"},
                       {"senderId", "b"},
                       {"payload", {{"sdp", "remote-answer"}, {"type", "answer"}}}});
        clock.restart();
        second->handlers.onIceConnectionStateChange(State::Connected);
        second->handlers.onIceConnectionStateChange(State::Completed);  // runs on, not again
        QTRY_VERIFY_WITH_TIMEOUT(f.engine.connections.size() == 3u, 5000);
        QVERIFY2(clock.elapsed() >= 600, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(f.log.signalingLines().count(kOverdue300), 1);
        QCOMPARE(f.log.signalingLines().count(kOverdue600), 1);
        QCOMPARE(f.log.signalingLines().count("Replacing the connection to b"), 2);
    }

    // What happens after ICE connected, with a bound of 200 ms; the connection is checked
    // 600 ms later, three bounds on.
    void aHandshakeDoneOrAPathBrokenIsLeftAlone_data() {
        QTest::addColumn<bool>("handshakeDone");
        QTest::addColumn<QList<State>>("laterStates");
        QTest::newRow("handshake done in time") << true << QList<State>{};
        QTest::newRow("handshake done, path lost and back")
            << true << QList{State::Disconnected, State::Connected};
        QTest::newRow("path lost before the handshake") << false << QList{State::Disconnected};
        QTest::newRow("path failed before the handshake") << false << QList{State::Failed};
        QTest::newRow("connection closed") << false << QList{State::Closed};
    }
    void aHandshakeDoneOrAPathBrokenIsLeftAlone() {
        QFETCH(bool, handshakeDone);
        QFETCH(QList<State>, laterStates);
        ServiceFixture f(settingsWithBound(200ms));
        f.join("c");
        auto connection = f.answeredConnection("b");
        connection->handlers.onIceConnectionStateChange(State::Connected);
        if (handshakeDone) {
            connection->handlers.onDtlsConnected("sha-256 0A:0B");
        }
        for (const State state : laterStates) {
            connection->handlers.onIceConnectionStateChange(state);
        }
        QTest::qWait(600);
        QCOMPARE(f.engine.connections.size(), 1u);
        QVERIFY(!connection->closed);
        QVERIFY(!f.log.signalingLines().join('\n').contains("DTLS handshake"));
    }

    // A path that comes back after breaking, its handshake still not done, is given the
    // whole bound again from then.
    void aPathBackWithoutAHandshakeIsWatchedAgain() {
        ServiceFixture f(settingsWithBound(300ms));
        f.join("c");
        auto connection = f.answeredConnection("b");
        connection->handlers.onIceConnectionStateChange(State::Connected);
        connection->handlers.onIceConnectionStateChange(State::Disconnected);
        QElapsedTimer clock;
        clock.start();
        connection->handlers.onIceConnectionStateChange(State::Connected);
        QTRY_VERIFY_WITH_TIMEOUT(f.engine.connections.size() == 2u, 5000);
        QVERIFY2(clock.elapsed() >= 300, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(f.log.signalingLines().count(kOverdue300), 1);
    }
};

QTEST_GUILESS_MAIN(HandshakeWatchTest)
#include "handshake_watch_test.moc"
