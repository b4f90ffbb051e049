// The server's limits without sockets: how addresses are counted, what an address may open,
// the server-wide budget of wrong passwords, and what one sender may queue for one receiver.
#include <QTest>
#include <chrono>

#include "server/address_key.h"
#include "server/limits.h"
#include "server/relay_budget.h"

using namespace talvoro::server;
using namespace std::chrono_literals;

class ServerLimitsTest : public QObject {
    Q_OBJECT

private slots:
    void addressKeys_data() {
        QTest::addColumn<QString>("address");
        QTest::addColumn<int>("prefixLength");
        QTest::addColumn<QString>("key");
        QTest::newRow("IPv4") << "192.0.2.7" << 64 << "192.0.2.7";
        QTest::newRow("IPv4-mapped IPv6") << "::ffff:192.0.2.7" << 64 << "192.0.2.7";
        QTest::newRow("IPv6, its /64")
            << "2001:db8:1:2:aaaa:bbbb:cccc:dddd" << 64 << "2001:db8:1:2::/64";
        QTest::newRow("another address of the /64")
            << "2001:db8:1:2::1" << 64 << "2001:db8:1:2::/64";
        QTest::newRow("the next /64") << "2001:db8:1:3::1" << 64 << "2001:db8:1:3::/64";
        QTest::newRow("a /56") << "2001:db8:1:2ff::1" << 56 << "2001:db8:1:200::/56";
        QTest::newRow("a /60, in the middle of a digit")
            << "2001:db8:1:2ff::1" << 60 << "2001:db8:1:2f0::/60";
        QTest::newRow("every bit") << "2001:db8::1" << 128 << "2001:db8::1/128";
        QTest::newRow("loopback") << "::1" << 64 << "::/64";
    }
    void addressKeys() {
        QFETCH(QString, address);
        QFETCH(int, prefixLength);
        QFETCH(QString, key);
        QCOMPARE(addressKey(QHostAddress(address), prefixLength), key);
    }

    // Three connections allowed: the fourth and fifth are let in to be told why, the sixth
    // is dropped; a place freed by a closed one is taken again.
    void connectionsPerAddress() {
        Limits limits;
        limits.maxConnectionsPerAddress = 3;
        AddressLimits addresses(limits);
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(addresses.admitConnection("192.0.2.7"), Admission::Admitted);
        }
        QCOMPARE(addresses.admitConnection("192.0.2.7"), Admission::Refused);
        QCOMPARE(addresses.admitConnection("192.0.2.7"), Admission::Refused);
        QCOMPARE(addresses.admitConnection("192.0.2.7"), Admission::Dropped);
        QCOMPARE(addresses.admitConnection("192.0.2.8"), Admission::Admitted);
        addresses.connectionClosed("192.0.2.7", Admission::Dropped);  // held no place
        QCOMPARE(addresses.admitConnection("192.0.2.7"), Admission::Dropped);
        addresses.connectionClosed("192.0.2.7", Admission::Refused);
        QCOMPARE(addresses.admitConnection("192.0.2.7"), Admission::Refused);
        addresses.connectionClosed("192.0.2.7", Admission::Admitted);
        QCOMPARE(addresses.admitConnection("192.0.2.7"), Admission::Admitted);
    }

    // Five wrong passwords per address; once the server's thirty are used up, a wrong
    // password uses up all that its address has left, and addresses that guessed nothing
    // may still try.
    void wrongPasswordBudgets() {
        Limits limits;
        AddressLimits addresses(limits);
        for (int i = 0; i < 5; ++i) {
            QVERIFY(addresses.mayTryPassword("192.0.2.1"));
            addresses.wrongPassword("192.0.2.1");
        }
        QVERIFY(!addresses.mayTryPassword("192.0.2.1"));
        for (int i = 0; i < 25; ++i) {
            const QString address = QString("198.51.100.%1").arg(i);
            QVERIFY(addresses.mayTryPassword(address));
            addresses.wrongPassword(address);
            QVERIFY(addresses.mayTryPassword(address));
        }
        QVERIFY(addresses.mayTryPassword("203.0.113.1"));
        addresses.wrongPassword("203.0.113.1");
        QVERIFY(!addresses.mayTryPassword("203.0.113.1"));
        QVERIFY(addresses.mayTryPassword("203.0.113.2"));
    }

    // What one sender may have waiting for one receiver whose queue holds at most 1000
    // bytes: half of it, and 3 messages; all relays together three quarters of it; a rate
    // of 10 messages and 600 bytes at once.
    void relayBudgetPerPair() {
        Limits limits;
        limits.maxQueuedBytes = 1000;
        limits.pairQueuedShare = 0.5;
        limits.relayedQueueShare = 0.75;
        limits.pairQueuedMessages = 3;
        limits.pairMessagesPerSecond = 10;
        limits.pairMessageBurst = 10;
        limits.pairBytesPerSecond = 100;
        limits.pairByteBurst = 600;
        RelayBudget budget(limits);
        const auto now = std::chrono::steady_clock::now();
        qint64 queued = 0;
        const auto relay = [&](const std::string& sender, qint64 bytes) {
            if (!budget.admit(sender, bytes, queued, now)) {
                return false;
            }
            queued += bytes;
            budget.queued(sender, bytes, queued);  // nothing written yet
            return true;
        };
        QVERIFY(relay("a", 200));
        QVERIFY(relay("a", 200));
        QVERIFY(!relay("a", 200));  // over half the queue
        QVERIFY(relay("a", 100));
        QVERIFY(!relay("a", 10));  // a fourth message
        QCOMPARE(budget.queuedBytesFrom("a"), 500);
        QCOMPARE(budget.queuedMessagesFrom("a"), 3);
        QVERIFY(relay("b", 200));  // another sender has a share of its own
        QVERIFY(!relay("c", 60));  // but all together stop at three quarters
        QVERIFY(relay("c", 50));
        queued += 200;  // the server's own message, and answers to pings
        QVERIFY(!relay("c", 1));

        budget.written(400);  // a's first two relays are out
        queued -= 400;
        QCOMPARE(budget.queuedBytesFrom("a"), 100);
        QCOMPARE(budget.queuedMessagesFrom("a"), 1);
        QCOMPARE(budget.queuedBytesFrom("b"), 200);
        // a's rate allows 600 bytes at once: 500 are spent, though the queue has room.
        QVERIFY(!relay("a", 200));
        QVERIFY(relay("a", 100));
        QVERIFY(budget.admit("a", 100, 0, now + 1s));  // refilled 100 a second
        budget.written(1'000'000);
        QCOMPARE(budget.queuedBytesFrom("a"), 0);
        QCOMPARE(budget.queuedBytesFrom("b"), 0);
        QCOMPARE(budget.queuedMessagesFrom("c"), 0);
    }

    void relayBudgetCountsMessages() {
        Limits limits;
        limits.pairMessagesPerSecond = 2;
        limits.pairMessageBurst = 4;
        RelayBudget budget(limits);
        const auto now = std::chrono::steady_clock::now();
        for (int i = 0; i < 4; ++i) {
            QVERIFY(budget.admit("a", 10, 0, now));
        }
        QVERIFY(!budget.admit("a", 10, 0, now));
        QVERIFY(budget.admit("b", 10, 0, now));
        QVERIFY(budget.admit("a", 10, 0, now + 500ms));
        QVERIFY(!budget.admit("a", 10, 0, now + 500ms));
    }
};

QTEST_GUILESS_MAIN(ServerLimitsTest)
#include "server_limits_test.moc"
