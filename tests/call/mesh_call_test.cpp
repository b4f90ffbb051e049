// Real calls: talvoro-bots on the real engine and the real server, loopback only. What a
// bot hears is checked by the spectrum of its recorded mix.
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

#include "audio_analysis.h"
#include "bot_process.h"
#include "server_process.h"

using namespace talvoro;
using namespace talvoro::testing;

namespace {

// The gap between the two limits is deliberate room: a share of 0.04 counts neither as heard nor
// as silent, and fails whichever of the two a check expects.
constexpr double kHeard = 0.08;   // share of the mix's energy for a voice that is there
constexpr double kSilent = 0.01;  // and for one that is not

}  // namespace

// Each bot sends a tone of its own, so a frequency found in a recording names the speaker. The
// recordings of all the tests share one temporary folder that lives as long as this object, so a
// bot that is recorded needs a name no other test uses.
class MeshCallTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;

    // The bot's name is also its recording folder, which receives mix.wav and one peer-<id>.wav
    // for each peer.
    std::unique_ptr<BotProcess> bot(ServerProcess& server, const QString& name, int hz) {
        return std::make_unique<BotProcess>(
            server.address(), name,
            QStringList{"--tone", QString::number(hz), "--record", m_dir.filePath(name)});
    }
    // Reads the file afresh on each call, so it also serves to follow a recording that is still
    // growing.
    Recording recordingOf(const QString& name) {
        return readWav(m_dir.filePath(name + "/mix.wav"));
    }

private slots:
    void threeBotsHearEachOtherAndALateJoinerOffersEverybody() {
        ServerProcess server({"--grace", "0.3"});
        auto a = bot(server, "a", 440);
        QVERIFY(!a->waitForEvent("login-success").is_null());
        auto b = bot(server, "b", 660);
        auto c = bot(server, "c", 880);
        for (BotProcess* each : {a.get(), b.get(), c.get()}) {
            QVERIFY(each->waitForRemoteStreams(2));
        }
        // Both others are heard: their levels rise above silence.
        const auto hearsBoth = [&](BotProcess& listener, const std::string& x,
                                   const std::string& y) {
            return !listener
                        .waitFor([&](const Json& e) {
                            // One and the same report must show both peers. A peer not yet in the
                            // levels counts as 0.0 and just keeps the wait going.
                            return e["event"] == "stats" && e["levels"].value(x, 0.0) > 0.01 &&
                                   e["levels"].value(y, 0.0) > 0.01 && e["pings"].contains(x) &&
                                   e["pings"].contains(y);
                        })
                        .is_null();
        };
        QVERIFY(hearsBoth(*a, b->id(), c->id()));
        QVERIFY(hearsBoth(*b, a->id(), c->id()));
        QVERIFY(hearsBoth(*c, a->id(), b->id()));

        // A late joiner offers to everybody and is offered by nobody.
        auto d = bot(server, "d", 1100);
        QVERIFY(d->waitForRemoteStreams(3));
        // One offer for each of a, b and c. The count is taken once all three streams are there,
        // when no first offer is still to come.
        QCOMPARE(d->log().count("Creating initial offer for"), 3);
        for (BotProcess* each : {a.get(), b.get(), c.get()}) {
            QVERIFY(QTest::qWaitFor([&] {
                return each->log().contains("Creating PC for " + QString::fromStdString(d->id()) +
                                            " (Initiator: false)");
            }));
            // Checked only after the connection to d exists as the answering side; any earlier,
            // the missing line would prove nothing.
            QVERIFY(!each->log().contains("Creating initial offer for " +
                                          QString::fromStdString(d->id())));
        }

        // When it leaves, its connections close everywhere.
        const std::string leaverId = d->id();
        QVERIFY(d->leave());
        for (BotProcess* each : {a.get(), b.get(), c.get()}) {
            QVERIFY(!each->waitFor([&](const Json& e) {
                             return e["event"] == "user-left" && e["id"] == leaverId;
                         })
                         .is_null());
            QVERIFY(each->log().contains("Closing PC for " + QString::fromStdString(leaverId)));
        }

        // The mixes are judged from 2.0 to 0.2 seconds before their end. Recording on for 1.5
        // seconds after d has gone leaves most of that window to the three who stay.
        QTest::qWait(1500);
        for (BotProcess* each : {a.get(), b.get(), c.get()}) {
            QVERIFY(each->leave());
        }
        // The tones each mix must and must not hold: a sends 440 Hz, so its mix has 660 and 880
        // but not its own voice come back.
        const struct {
            QString name;
            int own;
            int first;
            int second;
        } expected[] = {{"a", 440, 660, 880}, {"b", 660, 440, 880}, {"c", 880, 440, 660}};
        for (const auto& row : expected) {
            const Recording mix = recordingOf(row.name);
            // The window below starts two seconds before the end, so a shorter recording could not
            // fill it.
            QVERIFY2(mix.seconds() > 2, qPrintable(row.name));
            const double first = mix.share(row.first, -2.0, -0.2);
            const double second = mix.share(row.second, -2.0, -0.2);
            const double own = mix.share(row.own, -2.0, -0.2);
            QVERIFY2(first > kHeard && second > kHeard && own < kSilent,
                     qPrintable(QString("%1 hears %2 Hz: %3, %4 Hz: %5, itself: %6")
                                    .arg(row.name)
                                    .arg(row.first)
                                    .arg(first)
                                    .arg(row.second)
                                    .arg(second)
                                    .arg(own)));
        }
        // Each peer is also recorded on its own.
        const Recording fromB =
            readWav(m_dir.filePath("a/peer-" + QString::fromStdString(b->id()) + ".wav"));
        // A file of one peer must be mostly that peer's tone, hence a far higher bar than in a
        // mix, and c's 880 Hz must be missing from it.
        QVERIFY(fromB.share(660, -2.0, -0.2) > 0.5);
        QVERIFY(fromB.share(880, -2.0, -0.2) < kSilent);
    }

    // Phases of three seconds of the listener's recording, each judged within its own.
    void localMuteAndVolumeShapeWhatIsHeard() {
        ServerProcess server;
        auto listener = bot(server, "listener", 500);
        QVERIFY(!listener->waitForEvent("login-success").is_null());
        auto low = bot(server, "low", 700);
        auto high = bot(server, "high", 1300);
        QVERIFY(listener->waitForRemoteStreams(2));
        const QString lowId = QString::fromStdString(low->id());
        const QString highId = QString::fromStdString(high->id());

        // Commands add up from phase to phase: the last one only restores high, because low was
        // already unmuted in the phase before.
        const std::vector<QStringList> phases = {
            {},                                                // both heard
            {"mute " + lowId},                                 // only high
            {"unmute " + lowId, "volume " + highId + " 0.0"},  // only low
            {"volume " + highId + " 1.0"},                     // both again
        };
        // The first phase has no command to mark its start, so it begins once low's voice has
        // reached the recording.
        QVERIFY(waitUntilRecorded(
            [&] { return recordingOf("listener").share(700, -1, -0.2) > kHeard; }));
        std::vector<double> starts;  // of each phase, in the recording
        for (const QStringList& commands : phases) {
            for (const QString& command : commands) {
                listener->command(command);
            }
            // Phases are timed by the length of the recording and not by the clock, so their
            // limits can be used as positions in the file. A phase starting at 5.0 seconds lasts
            // until at least 8.0 are recorded.
            starts.push_back(recordingOf("listener").seconds());
            QVERIFY(waitUntilRecorded(
                [&] { return recordingOf("listener").seconds() >= starts.back() + 3; }));
        }
        // The listener leaves first, so its recording ends with both voices still in the call.
        QVERIFY(listener->leave());
        low->leave();
        high->leave();

        const Recording mix = recordingOf("listener");
        const struct {
            bool lowHeard;
            bool highHeard;
        } expected[] = {{true, true}, {false, true}, {true, false}, {true, true}};
        for (int phase = 0; phase < 4; ++phase) {
            // Times from zero up count from the start of the recording, unlike the negative ones
            // above. A phase starting at 5.0 is judged from 5.7 to 8.0, which ends no later than
            // the next phase starts.
            const double from = starts[phase] + 0.7;  // the command has reached what is played
            const double to = starts[phase] + 3;
            const double lowShare = mix.share(700, from, to);
            const double highShare = mix.share(1300, from, to);
            const QString detail =
                QString("phase %1: 700 Hz %2, 1300 Hz %3").arg(phase).arg(lowShare).arg(highShare);
            QVERIFY2(expected[phase].lowHeard ? lowShare > kHeard : lowShare < kSilent,
                     qPrintable(detail));
            QVERIFY2(expected[phase].highHeard ? highShare > kHeard : highShare < kSilent,
                     qPrintable(detail));
        }
    }

    void badCommandsChangeNothing() {
        ServerProcess server;
        auto a = bot(server, "solo", 500);
        QVERIFY(!a->waitForEvent("login-success").is_null());
        // A known command with a volume that is no number, then an unknown command; each must be
        // reported once.
        a->command("volume x loud");
        a->command("dance");
        QVERIFY(QTest::qWaitFor([&] { return a->log().count("bad command") == 2; }));
        // Leaving in the normal way shows that the bot still takes commands after the bad ones.
        QVERIFY(a->leave());
    }

    void botRefusesToStartWithAReason_data() {
        QTest::addColumn<QStringList>("arguments");
        // Each row has a single thing wrong. The later ones give both a server and a name, so the
        // refusal can only come from the argument under test.
        QTest::newRow("no server") << QStringList{"--name", "x"};
        QTest::newRow("unreadable WAV")
            << QStringList{"--server", "127.0.0.1:1", "--name", "x", "--mic", "/nonexistent.wav"};
        QTest::newRow("bad tone") << QStringList{"--server", "127.0.0.1:1", "--name",
                                                 "x",        "--tone",      "loud"};
        QTest::newRow("unknown flag")
            << QStringList{"--server", "127.0.0.1:1", "--name", "x", "--shout"};
    }
    void botRefusesToStartWithAReason() {
        QFETCH(QStringList, arguments);
        QProcess process;
        process.start(TALVORO_BOT_PATH, arguments);
        // The bot has to end by itself; one that started in spite of the bad arguments would run
        // into this time limit.
        QVERIFY(process.waitForFinished(10000));
        QVERIFY(process.exitCode() != 0);
        const QByteArray reason = process.readAllStandardError().trimmed();
        // The final newline is trimmed away first, so a newline still found means that the reason
        // takes more than one line.
        QVERIFY(reason.startsWith("talvoro-bot: ") && !reason.contains('\n'));
    }
};

QTEST_GUILESS_MAIN(MeshCallTest)
#include "mesh_call_test.moc"
