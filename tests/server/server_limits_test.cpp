// The server's limits without sockets: how addresses are counted, what an address may open,
// who may take a place in the room, the budgets of wrong passwords, and what one sender may
// queue for one receiver.
#include <QTest>
#include <chrono>

#include "server/address_key.h"
#include "server/admission.h"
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

    // A room of 3, 2 per address, a vanished member holds its place for 5 s. Places are
    // written "ADDRESS" for a connected member and "ADDRESS-SECONDS" for one gone that long;
    // the answer is the refusal, or the index of the place taken, or "admitted".
    void admission_data() {
        QTest::addColumn<QStringList>("places");
        QTest::addColumn<QString>("newcomer");
        QTest::addColumn<QString>("answer");
        QTest::newRow("room with space") << QStringList{"a", "b"} << "c"
                                         << "admitted";
        QTest::newRow("address at its share") << QStringList{"a", "a"} << "a"
                                              << "too-many-from-address";
        QTest::newRow("its address's vanished member, past the hold")
            << QStringList{"a", "a-6"} << "a"
            << "1";
        QTest::newRow("its address's vanished member, within the hold")
            << QStringList{"a", "a-2"} << "a"
            << "too-many-from-address";
        QTest::newRow("another address's vanished member does not free its share")
            << QStringList{"a", "a", "b-60"} << "a"
            << "too-many-from-address";
        QTest::newRow("full room, vanished within the hold") << QStringList{"a", "b-2", "c"} << "d"
                                                             << "room-full";
        QTest::newRow("full room, the one gone longest")
            << QStringList{"a-6", "b-60", "c-30"} << "d"
            << "1";
        QTest::newRow("full room, none vanished") << QStringList{"a", "b", "c"} << "d"
                                                  << "room-full";
    }
    void admission() {
        QFETCH(QStringList, places);
        QFETCH(QString, newcomer);
        QFETCH(QString, answer);
        const auto now = std::chrono::steady_clock::now();
        std::vector<Place> room;
        for (int i = 0; i < places.size(); ++i) {
            Place& place = room.emplace_back(
                Place{std::to_string(i), places[i].section('-', 0, 0), std::nullopt});
            if (places[i].contains('-')) {
                place.vanishedAt = now - std::chrono::seconds(places[i].section('-', 1).toInt());
            }
        }
        const AdmissionDecision decision = decideAdmission(
            room, newcomer,
            AdmissionRules{.maxRoomSize = 3, .maxMembersPerAddress = 2, .vanishedHold = 5s}, now);
        const QString got = decision.refusal ? QString(reasonText(*decision.refusal))
                            : decision.evict ? QString::fromStdString(*decision.evict)
                                             : QString("admitted");
        QCOMPARE(got, answer);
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
