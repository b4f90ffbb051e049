// A call over a bad network: each participant sits in a network namespace of its own behind
// a link that loses, delays or cuts packets on command. One participant's link goes through
// loss, jitter and an outage while both speak; what each hears is read back from its
// recording, phase by phase, and the receiver's statistics count what it had to conceal.
// A listener behind a link that loses 15 % of packets each way hears a bot's voice with
// little of it concealed. Two bots whose first handshake is starved of its DTLS records hear
// each other soon after the records pass again, on a new connection.
#include <QDir>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <utility>
#include <vector>

#include "audio_analysis.h"
#include "linked_bot.h"

using namespace talvoro;
using namespace talvoro::testing;

namespace {

constexpr double kHeard = 0.3;  // share of the window's energy at the speaker's tone
constexpr double kSilent = 0.05;
constexpr double kSettle = 2;  // seconds for a link's change to reach what is played

QStringList toneAndRecording(const QTemporaryDir& dir, const QString& name, int hz) {
    return {"--tone", QString::number(hz), "--record", dir.filePath(name)};
}

}  // namespace

class NetworkFaultsTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        if (!qEnvironmentVariableIsSet("TALVORO_ISOLATED")) {
            QFAIL("needs the test environment's own network namespace (as root)");
        }
    }

    void audioThroughLossJitterAndAnOutage() {
        QTemporaryDir dir;
        ServerProcess server({"--listen", "0.0.0.0:0", "--no-tls"});
        LinkedBot steady(server, dir, 1, "steady", toneAndRecording(dir, "steady", 500));
        LinkedBot shaky(server, dir, 2, "shaky", toneAndRecording(dir, "shaky", 900));
        QVERIFY(steady.bot->waitForRemoteStreams(1, 20000));
        QVERIFY(shaky.bot->waitForRemoteStreams(1, 20000));
        // Both hear each other before anything is impaired.
        const auto recorded = [&](const char* name) {
            return readWav(dir.filePath(QString(name) + "/mix.wav"));
        };
        QVERIFY(waitUntilRecorded([&] {
            return recorded("steady").share(900, -1.5, -0.2) > kHeard &&
                   recorded("shaky").share(500, -1.5, -0.2) > kHeard;
        }));

        const struct {
            const char* name;
            QStringList commands;  // for the shaky link, at the start of the phase
            int seconds;
            bool heard;
        } phases[] = {
            {"clean", {}, 4, true},
            {"5 % loss", {"loss 0.05"}, 6, true},
            {"20 % loss", {"loss 0.2"}, 6, true},
            {"100 ms of jitter", {"loss 0", "jitter 100"}, 6, true},
            {"outage", {"jitter 0", "down"}, 10, false},
            {"after the outage", {"up"}, 12, true},
        };
        // A phase lasts its seconds of both recordings, which a busy machine may write
        // late, and is judged within them: from when the link has settled to its end.
        std::vector<std::pair<double, double>> starts;  // in steady's and shaky's recording
        for (const auto& phase : phases) {
            for (const QString& command : phase.commands) {
                shaky.impair(command);
            }
            const double steadyStart = recorded("steady").seconds();
            const double shakyStart = recorded("shaky").seconds();
            QVERIFY2(waitUntilRecorded(
                         [&] {
                             return recorded("steady").seconds() >= steadyStart + phase.seconds &&
                                    recorded("shaky").seconds() >= shakyStart + phase.seconds;
                         },
                         phase.seconds * 1000 + 20000),
                     phase.name);
            starts.emplace_back(steadyStart, shakyStart);
        }
        const Json reception = steady.bot->events("reception").back();
        QVERIFY(steady.bot->leave());
        QVERIFY(shaky.bot->leave());

        const Recording heardBySteady = recorded("steady");
        const Recording heardByShaky = recorded("shaky");
        for (size_t i = 0; i < std::size(phases); ++i) {
            const auto [atSteady, atShaky] = starts[i];
            const double fromShaky =
                heardBySteady.share(900, atSteady + kSettle, atSteady + phases[i].seconds);
            const double fromSteady =
                heardByShaky.share(500, atShaky + kSettle, atShaky + phases[i].seconds);
            const QString detail = QString("%1: 900 Hz at steady %2, 500 Hz at shaky %3")
                                       .arg(phases[i].name)
                                       .arg(fromShaky)
                                       .arg(fromSteady);
            qInfo("%s", qPrintable(detail));
            QVERIFY2(phases[i].heard ? fromShaky > kHeard && fromSteady > kHeard
                                     : fromShaky < kSilent && fromSteady < kSilent,
                     qPrintable(detail));
        }
        const Json& fromShaky = reception["peers"][shaky.bot->id()];
        qInfo("steady's reception from shaky: %s", fromShaky.dump().c_str());
        QVERIFY(fromShaky.value("packetsLost", 0) > 0);
        QVERIFY(fromShaky.value("concealedSamples", 0) > 0);
    }

    // A listener whose link drops 15 % of packets each way, reports to the sender included,
    // hears the sender's voice with little concealed: most of what the link drops is
    // recovered, as a browser's stream is. Without recovery the listener conceals about as
    // much as is lost.
    void voiceRecoversMostOfWhatALossyLinkDrops() {
        QTemporaryDir dir;
        ServerProcess server({"--listen", "0.0.0.0:0", "--no-tls"});
        LinkedBot sender(server, dir, 1, "sender", {"--tone", "500"},
                         LinkedBot::Signaling::AsideTheLink);
        LinkedBot listener(server, dir, 2, "listener", toneAndRecording(dir, "listener", 900),
                           LinkedBot::Signaling::AsideTheLink);
        QVERIFY(listener.bot->waitForRemoteStreams(1, 30000));
        const std::string senderId = sender.bot->id();
        // Samples of 48 kHz audio from the sender, as the listener counts them.
        const auto receivedAtLeast = [&](double seconds) {
            return listener.bot->waitFor(
                [&](const Json& e) {
                    return e["event"] == "reception" && e["peers"].contains(senderId) &&
                           e["peers"][senderId].value("totalSamplesReceived", 0.0) >=
                               seconds * 48000;
                },
                static_cast<int>(seconds * 1000) + 30000);
        };
        // The loss starts once the voice flows: a handshake through it may take its DTLS
        // retransmissions half a minute now and then, and that is not what is measured here.
        const Json flowing = receivedAtLeast(1);
        QVERIFY(!flowing.is_null());
        listener.impair("loss 0.15");
        // The listener's jitter buffer waits for redundant copies once it has seen loss,
        // and the sender's FEC follows the listener's reports: judged after the first seconds.
        const Json before = receivedAtLeast(
            flowing["peers"][senderId].value("totalSamplesReceived", 0.0) / 48000 + 8);
        QVERIFY(!before.is_null());
        const Json& from = before["peers"][senderId];
        const Json after = receivedAtLeast(from.value("totalSamplesReceived", 0.0) / 48000 + 20);
        QVERIFY(!after.is_null());
        const Json& to = after["peers"][senderId];
        const auto grown = [&](const char* key) {
            return to.value(key, 0.0) - from.value(key, 0.0);
        };
        const double lost =
            grown("packetsLost") / (grown("packetsLost") + grown("packetsReceived"));
        const double concealed = grown("concealedSamples") / grown("totalSamplesReceived");
        const QString detail =
            QString("packets lost %1, samples concealed %2").arg(lost).arg(concealed);
        qInfo("%s", qPrintable(detail));
        QVERIFY2(lost > 0.1, qPrintable(detail));  // the link did drop its share
        QVERIFY2(concealed < 0.06, qPrintable(detail));
        QVERIFY(sender.bot->leave());
        QVERIFY(listener.bot->leave());
    }

    // One link drops every DTLS record while ICE works. A connection whose handshake is not
    // done 5 s after ICE connected is replaced; once the records pass again, both bots hear
    // each other within 15 s, where the starved handshake's retransmissions, backing off to
    // 16 s and more, would leave them silent for half a minute.
    void aStarvedHandshakeGivesWayToANewConnection() {
        QTemporaryDir dir;
        ServerProcess server({"--listen", "0.0.0.0:0", "--no-tls"});
        LinkedBot first(server, dir, 1, "first", {"--tone", "500"},
                        LinkedBot::Signaling::AsideTheLink);
        first.impair("dtls-loss 1");
        LinkedBot second(server, dir, 2, "second", {"--tone", "900"},
                         LinkedBot::Signaling::AsideTheLink);
        const QString replacing = "ms after ICE connected: replacing the connection";
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         return first.bot->log().contains("is not done 5000 " + replacing) ||
                                second.bot->log().contains("is not done 5000 " + replacing);
                     },
                     40000),
                 qPrintable(first.bot->log().right(3000) + second.bot->log().right(3000)));
        // Nothing was heard over the starved handshake.
        const auto samplesFrom = [](const BotProcess& listener, const std::string& speakerId) {
            double most = 0;
            for (const Json& e : listener.events("reception")) {
                if (e["peers"].contains(speakerId)) {
                    most = std::max(most, e["peers"][speakerId].value("totalSamplesReceived", 0.0));
                }
            }
            return most;
        };
        QCOMPARE(samplesFrom(*first.bot, second.bot->id()), 0.0);
        QCOMPARE(samplesFrom(*second.bot, first.bot->id()), 0.0);
        first.impair("dtls-loss 0");
        const auto aSecondFrom = [](const std::string& speakerId) {
            return [speakerId](const Json& e) {
                return e["event"] == "reception" && e["peers"].contains(speakerId) &&
                       e["peers"][speakerId].value("totalSamplesReceived", 0.0) >= 48000;
            };
        };
        QVERIFY2(!first.bot->waitFor(aSecondFrom(second.bot->id()), 15000).is_null(),
                 qPrintable(first.bot->log().right(3000)));
        QVERIFY2(!second.bot->waitFor(aSecondFrom(first.bot->id()), 15000).is_null(),
                 qPrintable(second.bot->log().right(3000)));
        QVERIFY(first.bot->leave());
        QVERIFY(second.bot->leave());
    }
};

QTEST_GUILESS_MAIN(NetworkFaultsTest)
#include "network_faults_test.moc"
