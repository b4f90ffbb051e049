// A participant whose address changes in the middle of a call, as a laptop moving from one
// network to another: both lose each other's voice, and an ICE restart by the peer with the
// lower id brings it back within seconds, whichever of the two moved. The signaling goes
// around the links, so that only the media path is broken.
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>
#include <optional>

#include "linked_bot.h"

using namespace talvoro;
using namespace talvoro::testing;

namespace {

constexpr double kSilent = 0.005;
constexpr double kHeard = 0.01;

// Waits for a "stats" event after the first `skip` ones in which `speaker`'s level at
// `listener` satisfies `wanted`; the number of events up to it, or none by `timeoutMs`.
std::optional<std::size_t> levelAfter(BotProcess& listener, std::size_t skip,
                                      const std::string& speaker,
                                      const std::function<bool(double)>& wanted, int timeoutMs) {
    std::optional<std::size_t> found;
    (void)QTest::qWaitFor(
        [&] {
            const auto stats = listener.events("stats");
            for (std::size_t i = skip; i < stats.size(); ++i) {
                if (wanted(stats[i]["levels"].value(speaker, 0.0))) {
                    found = i + 1;
                    return true;
                }
            }
            return false;
        },
        timeoutMs);
    return found;
}

bool heard(double level) {
    return level > kHeard;
}
bool silent(double level) {
    return level < kSilent;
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

    void theVoiceComesBackAfterAnAddressChange_data() {
        QTest::addColumn<bool>("restarterMoves");
        QTest::newRow("the peer that restarts moves") << true;
        QTest::newRow("the other peer moves") << false;
    }
    void theVoiceComesBackAfterAnAddressChange() {
        QFETCH(bool, restarterMoves);
        QTemporaryDir dir;
        ServerProcess server;
        const auto aside = LinkedBot::Signaling::AsideTheLink;
        LinkedBot a(server, dir, 1, "a", {"--tone", "500"}, aside);
        LinkedBot b(server, dir, 2, "b", {"--tone", "900"}, aside);
        QVERIFY(!a.bot->waitForEvent("login-success", 15000).is_null());
        QVERIFY(!b.bot->waitForEvent("login-success", 15000).is_null());
        const std::string aId = a.bot->id();
        const std::string bId = b.bot->id();
        QVERIFY(levelAfter(*a.bot, 0, bId, heard, 20000));
        QVERIFY(levelAfter(*b.bot, 0, aId, heard, 20000));

        LinkedBot& restarter = aId < bId ? a : b;
        LinkedBot& other = aId < bId ? b : a;
        LinkedBot& mover = restarterMoves ? restarter : other;
        LinkedBot& stayer = restarterMoves ? other : restarter;
        const std::string moverId = mover.bot->id();
        const std::string stayerId = stayer.bot->id();
        const std::size_t before = stayer.bot->events("stats").size();
        const std::size_t moverBefore = mover.bot->events("stats").size();
        QElapsedTimer sinceMove;
        mover.impair(QString("move 10.214.%1.3").arg(&mover == &a ? 1 : 2));
        sinceMove.start();

        // Heard again only counts once both have gone silent.
        const auto stayerSilent = levelAfter(*stayer.bot, before, moverId, silent, 10000);
        const auto moverSilent = levelAfter(*mover.bot, moverBefore, stayerId, silent, 10000);
        QVERIFY2(stayerSilent && moverSilent, "the move never broke the path");
        QVERIFY2(levelAfter(*stayer.bot, *stayerSilent, moverId, heard, 30000) &&
                     levelAfter(*mover.bot, *moverSilent, stayerId, heard, 30000),
                 qPrintable(restarter.bot->log().right(3000)));
        qInfo("voice back %lld ms after the move", static_cast<long long>(sinceMove.elapsed()));
        QVERIFY(restarter.bot->log().contains(
            QString::fromStdString("Restarting ICE with " + other.bot->id())));
        QVERIFY(!other.bot->log().contains("Restarting ICE"));
        QVERIFY(a.bot->leave() && b.bot->leave());
    }
};

QTEST_GUILESS_MAIN(AddressChangeTest)
#include "address_change_test.moc"
