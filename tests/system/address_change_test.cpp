// A participant whose address changes in the middle of a call, as a laptop moving from one
// network to another: the one that moved, told of it by the system, restarts ICE at once,
// and both hear each other over its new address within a few seconds, whichever of the two
// has the lower id. The signaling goes around the links, so that only the media path is
// broken.
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>

#include "linked_bot.h"

using namespace talvoro;
using namespace talvoro::testing;

namespace {

constexpr double kHeard = 0.01;
// Voice back over the new address within this of the move. The bench measures the figure
// itself (well under two seconds); this leaves room for a busy machine, and is less than
// waiting for the old path to time out takes.
constexpr int kVoiceBackMs = 5000;

enum class End { Local, Remote };

// Waits for a "stats" event from the event at `from` on in which `listener` hears `speaker`
// on a path whose `end` has `address`.
bool heardOver(BotProcess& listener, std::size_t from, const std::string& speaker, End end,
               const std::string& address, int timeoutMs) {
    return QTest::qWaitFor(
        [&] {
            const auto& events = listener.all();
            for (std::size_t i = from; i < events.size(); ++i) {
                const Json& event = events[i];
                if (event["event"] != "stats" || event["levels"].value(speaker, 0.0) <= kHeard) {
                    continue;
                }
                const Json* routes = member(event, "routes");
                const Json* route = routes != nullptr ? member(*routes, speaker.c_str()) : nullptr;
                const std::string endpoint =
                    route != nullptr ? route->value(end == End::Local ? "local" : "remote", "")
                                     : "";
                if (endpoint.starts_with(address + ":")) {
                    return true;
                }
            }
            return false;
        },
        timeoutMs);
}

}  // namespace

class AddressChangeTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        if (!qEnvironmentVariableIsSet("TALVORO_ISOLATED")) {
            QFAIL("needs the test environment's own network namespace (as root)");
        }
    }

    void theVoiceComesBackSoonAfterAnAddressChange_data() {
        QTest::addColumn<bool>("lowerIdMoves");
        QTest::newRow("the peer with the lower id moves") << true;
        QTest::newRow("the peer with the higher id moves") << false;
    }
    void theVoiceComesBackSoonAfterAnAddressChange() {
        QFETCH(bool, lowerIdMoves);
        QTemporaryDir dir;
        ServerProcess server;
        const auto aside = LinkedBot::Signaling::AsideTheLink;
        // Reports ten times a second: the path and the voice are seen soon after they change.
        LinkedBot a(server, dir, 1, "a", {"--tone", "500", "--report-period", "100"}, aside);
        LinkedBot b(server, dir, 2, "b", {"--tone", "900", "--report-period", "100"}, aside);
        QVERIFY(!a.bot->waitForEvent("login-success", 15000).is_null());
        QVERIFY(!b.bot->waitForEvent("login-success", 15000).is_null());
        const std::string aId = a.bot->id();
        const std::string bId = b.bot->id();
        QVERIFY(heardOver(*a.bot, 0, bId, End::Local, "10.214.1.2", 20000));
        QVERIFY(heardOver(*b.bot, 0, aId, End::Local, "10.214.2.2", 20000));

        LinkedBot& lower = aId < bId ? a : b;
        LinkedBot& higher = aId < bId ? b : a;
        LinkedBot& mover = lowerIdMoves ? lower : higher;
        LinkedBot& stayer = lowerIdMoves ? higher : lower;
        const std::string moverId = mover.bot->id();
        const std::string stayerId = stayer.bot->id();
        const std::string newAddress = &mover == &a ? "10.214.1.3" : "10.214.2.3";
        const std::size_t stayerBefore = stayer.bot->size();
        const std::size_t moverBefore = mover.bot->size();
        QElapsedTimer sinceMove;
        mover.impair(QString::fromStdString("move " + newAddress));
        sinceMove.start();

        const auto left = [&] { return std::max<int>(0, kVoiceBackMs - sinceMove.elapsed()); };
        QVERIFY2(heardOver(*stayer.bot, stayerBefore, moverId, End::Remote, newAddress, left()) &&
                     heardOver(*mover.bot, moverBefore, stayerId, End::Local, newAddress, left()),
                 qPrintable(mover.bot->log().right(3000)));
        qInfo("voice back %lld ms after the move", static_cast<long long>(sinceMove.elapsed()));
        QVERIFY(
            mover.bot->log().contains(QString::fromStdString("Restarting ICE with " + stayerId)));
        QVERIFY(!stayer.bot->log().contains("Restarting ICE"));
        QVERIFY(a.bot->leave() && b.bot->leave());
    }
};

QTEST_GUILESS_MAIN(AddressChangeTest)
#include "address_change_test.moc"
