// The live statistics: levels, round-trip times and the voice a peer loses, read from the
// engine's reports, and the poll that publishes them through per-user observable values.
#include <QSignalSpy>
#include <QTest>
#include <cmath>

#include "managers/call_manager/call_manager.h"
#include "service_fixture.h"

using namespace talvoro;
using namespace talvoro::testing;
using namespace std::chrono_literals;

namespace {

// Scripts the reports that fake peer connections return and checks what is made of them at two
// levels. Most tests ask a signaling service directly and wait for its maps of levels and
// round-trip times, keyed by peer. The last two run a whole call manager through PolledCall, where
// a timer does the asking and the results arrive in observables. In both, a connection must exist
// before its reports can be set, and reports set later show only in later requests.
rtc::StatsReport report(const std::string& type, const char* values) {
    return {type, Json::parse(values)};
}

// Three samples whose loudest is half of full scale.
void speakAtHalf(rtc::AudioSink& sink) {
    const std::int16_t samples[] = {0, 16384, -8192};
    sink.onAudio(samples, 3, 48000, 1);
}

bool isNear(const ObservableValue* value, double expected) {
    return std::abs(value->value().toDouble() - expected) < 0.001;
}

// Waits until the service has made its connection for `peer`, then returns it as the fake, so that
// a test can script it. The static cast is unchecked and holds only because the fixture's engine
// makes FakePeerConnection objects.
std::shared_ptr<FakePeerConnection> connection(ServiceFixture& f, const std::string& peer) {
    return std::static_pointer_cast<FakePeerConnection>(
        QCoro::waitFor(SignalingTestAccess::createPeerConnection(f.service, peer, false)));
}

// A call manager on a fake engine that has asked a scripted server to log it in as "me",
// polling its statistics every `period`.
struct PolledCall {
    explicit PolledCall(std::chrono::milliseconds period, std::chrono::milliseconds fullPeriod =
                                                              CallManagerSettings().fullStatsPeriod)
        : manager(engine, settings(period, fullPeriod)) {
        QCoro::waitFor(manager.join(server.address().toStdString(), "me"));
        loginSent = server.waitForFrames(1);
        server.send(Json{{"type", "login-success"}, {"id", "me"}});
    }
    static CallManagerSettings settings(std::chrono::milliseconds period,
                                        std::chrono::milliseconds fullPeriod) {
        CallManagerSettings settings;
        settings.signaling = ServiceFixture::fastSettings();
        settings.statsPeriod = period;
        settings.fullStatsPeriod = fullPeriod;
        return settings;
    }
    // The peers' connections, once the server has named them.
    void meet(const char* users, std::size_t count) {
        server.send(Json::parse(std::string(R"({"type":"existing-users","users":)") + users + "}"));
        QVERIFY(QTest::qWaitFor([&] { return engine.connections.size() == count; }));
    }
    // The sink on the voice that the connection `index` receives.
    std::shared_ptr<rtc::AudioSink> voiceOf(std::size_t index) {
        auto stream = std::make_shared<FakeStream>("voice" + std::to_string(index));
        engine.connections[index]->handlers.onTrack({{stream}});
        auto& track = static_cast<FakeTrack&>(*stream->audio.front());
        return track.sinks.empty() ? nullptr : track.sinks.front();
    }

    LogCapture log;
    FakeEngine engine;
    ScriptedServer server;
    // Declared after the engine it is given, so it is built after the engine and destroyed before
    // it.
    CallManager manager;
    bool loginSent = false;
};

}  // namespace

class StatisticsTest : public QObject {
    Q_OBJECT
private slots:
    void roundTripTimes_data() {
        QTest::addColumn<QString>("pair");
        QTest::addColumn<int>("ms");  // -1: no value
        // Seconds become whole milliseconds by cutting off, not rounding: 0.0456 s is 45.6 ms and
        // gives 45. The next row would give 100 if it were rounded.
        QTest::newRow("45 ms") << R"({"state":"succeeded","currentRoundTripTime":0.0456})" << 45;
        QTest::newRow("99 ms") << R"({"state":"succeeded","currentRoundTripTime":0.0999})" << 99;
        QTest::newRow("200 ms") << R"({"state":"succeeded","currentRoundTripTime":0.2})" << 200;
        // JSON keeps 1 and 1.0 as different number types; an integer must be read as a time too.
        QTest::newRow("whole seconds")
            << R"({"state":"succeeded","currentRoundTripTime":1})" << 1000;
        QTest::newRow("not succeeded")
            << R"({"state":"in-progress","currentRoundTripTime":0.01})" << -1;
        QTest::newRow("no time") << R"({"state":"succeeded"})" << -1;
        // Unlike an audio level, a round-trip time sent as text is not converted.
        QTest::newRow("time as text")
            << R"({"state":"succeeded","currentRoundTripTime":"0.01"})" << -1;
    }
    void roundTripTimes() {
        QFETCH(QString, pair);
        QFETCH(int, ms);
        ServiceFixture f;
        connection(f, "p")->stats = {report("candidate-pair", pair.toUtf8().constData())};
        const auto pings = QCoro::waitFor(f.service.getPeerStats());
        // Peers without a usable time are missing from the map, which -1 stands for here.
        QCOMPARE(pings.get("p") ? int(*pings.get("p")) : -1, ms);
    }

    // The share of our voice a peer lost, as its receiver report gives it: audio only, a
    // number, never outside 0 to 1.
    void voiceLosses_data() {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("values");
        QTest::addColumn<double>("lost");  // -1: no value
        QTest::newRow("5 %") << "remote-inbound-rtp"
                             << R"({"kind":"audio","fractionLost":0.05})" << 0.05;
        QTest::newRow("nothing lost") << "remote-inbound-rtp"
                                      << R"({"kind":"audio","fractionLost":0})" << 0.0;
        QTest::newRow("all lost") << "remote-inbound-rtp"
                                  << R"({"kind":"audio","fractionLost":1})" << 1.0;
        QTest::newRow("more than all") << "remote-inbound-rtp"
                                       << R"({"kind":"audio","fractionLost":1.5})" << 1.0;
        QTest::newRow("less than none") << "remote-inbound-rtp"
                                        << R"({"kind":"audio","fractionLost":-0.5})" << 0.0;
        QTest::newRow("the screen's") << "remote-inbound-rtp"
                                      << R"({"kind":"video","fractionLost":0.05})" << -1.0;
        QTest::newRow("no report yet") << "remote-inbound-rtp"
                                       << R"({"kind":"audio"})" << -1.0;
        QTest::newRow("as text") << "remote-inbound-rtp"
                                 << R"({"kind":"audio","fractionLost":"0.05"})" << -1.0;
        QTest::newRow("another report") << "inbound-rtp"
                                        << R"({"kind":"audio","fractionLost":0.05})" << -1.0;
    }
    void voiceLosses() {
        QFETCH(QString, type);
        QFETCH(QString, values);
        QFETCH(double, lost);
        ServiceFixture f;
        connection(f, "p")->stats = {report(type.toStdString(), values.toUtf8().constData())};
        const auto indicators = QCoro::waitFor(f.service.getLiveIndicators());
        QCOMPARE(indicators.voiceLosses.get("p") ? *indicators.voiceLosses.get("p") : -1.0, lost);
    }

    // An application that quits while a request is out never handles its answer: the
    // request must not be what keeps a closed connection (and the engine's threads behind
    // it) alive.
    void aRequestStillOutDoesNotHoldItsConnection() {
        ServiceFixture f;
        const auto held = connection(f, "p");
        held->holdStats();
        // A QCoro task starts running when it is called, so the request is already out before
        // anything waits for it.
        auto reports = f.service.getStatsReports();
        QCOMPARE(held->statsRequests, 1);
        SignalingTestAccess::closePeerConnection(f.service, "p");
        // A request that owned its connection would make this count 3.
        QCOMPARE(held.use_count(), 2);  // this test's and the fake engine's list

        // Lets the suspended task finish while the fixture it works on still exists.
        held->releaseStats();
        QCoro::waitFor(std::move(reports));
    }

    // A service destroyed while a connection's statistics are out reads no more when they
    // come: neither the connections after it nor its own id.
    void aServiceGoneMeanwhileReadsNoMore() {
        LogCapture log;
        FakeEngine engine;
        auto service = std::make_unique<SignalingService>(engine, ServiceFixture::fastSettings());
        const auto first = std::static_pointer_cast<FakePeerConnection>(
            QCoro::waitFor(SignalingTestAccess::createPeerConnection(*service, "p", false)));
        const auto second = std::static_pointer_cast<FakePeerConnection>(
            QCoro::waitFor(SignalingTestAccess::createPeerConnection(*service, "q", false)));
        first->holdStats();
        auto indicators = service->getLiveIndicators();
        QCOMPARE(first->statsRequests, 1);
        service.reset();
        first->releaseStats();
        const auto read = QCoro::waitFor(std::move(indicators));
        QCOMPARE(second->statsRequests, 0);
        QVERIFY(read.audioLevels.empty() && read.roundTrips.empty() && read.voiceLosses.empty());
    }

    void audioLevels_data() {
        QTest::addColumn<QString>("inbound");
        QTest::addColumn<double>("level");  // -1: no entry
        QTest::newRow("real") << R"({"kind":"audio","audioLevel":0.25})" << 0.25;
        QTest::newRow("text") << R"({"kind":"audio","audioLevel":"0.3"})" << 0.3;
        QTest::newRow("integer") << R"({"kind":"audio","audioLevel":1})" << 1.0;
        // Text that is no number still makes an entry, at level 0; only a missing level leaves the
        // peer out.
        QTest::newRow("nonsense text") << R"({"kind":"audio","audioLevel":"loud"})" << 0.0;
        QTest::newRow("no level") << R"({"kind":"audio"})" << -1.0;
        QTest::newRow("video") << R"({"kind":"video","audioLevel":0.5})" << -1.0;
    }
    void audioLevels() {
        QFETCH(QString, inbound);
        QFETCH(double, level);
        ServiceFixture f;
        connection(f, "p")->stats = {report("inbound-rtp", inbound.toUtf8().constData())};
        const auto levels = QCoro::waitFor(f.service.getAudioLevels());
        QCOMPARE(levels.get("p") ? *levels.get("p") : -1.0, level);
    }

    void ownLevelComesFromTheFirstMediaSource() {
        ServiceFixture f;
        // The own level is stored under the own id, which the service has only after joining.
        f.join("me");
        connection(f, "p")->stats = {report("media-source", R"({"kind":"audio","audioLevel":0.1})"),
                                     report("inbound-rtp", R"({"kind":"audio","audioLevel":0.2})"),
                                     report("inbound-rtp", R"({"kind":"audio","audioLevel":0.4})")};
        // A media source describes what this side sends, so the 0.9 must neither replace the 0.1
        // found on "p" nor count as a level of "q".
        connection(f, "q")->stats = {
            report("media-source", R"({"kind":"audio","audioLevel":0.9})")};
        const auto levels = QCoro::waitFor(f.service.getAudioLevels());
        QCOMPARE(*levels.get("me"), 0.1);
        QCOMPARE(*levels.get("p"), 0.4);  // the later report of the same connection wins
        QVERIFY(!levels.contains("q"));
    }

    void aFailingPeerSpoilsOnlyItself() {
        ServiceFixture f;
        // The failure of "p" must not end the gathering: "q" is still asked and reported, in both
        // maps.
        connection(f, "p")->failing.insert("getStats");
        connection(f, "q")->stats = {
            report("inbound-rtp", R"({"kind":"audio","audioLevel":0.5})"),
            report("candidate-pair", R"({"state":"succeeded","currentRoundTripTime":0.01})")};
        QCOMPARE(QCoro::waitFor(f.service.getAudioLevels()).keys(), std::vector<std::string>{"q"});
        QCOMPARE(QCoro::waitFor(f.service.getPeerStats()).keys(), std::vector<std::string>{"q"});
    }

    void aloneThereIsNothingToReport() {
        ServiceFixture f;
        f.join("me");
        // With no connection there is no media source report either, so even the own level is
        // missing.
        QVERIFY(QCoro::waitFor(f.service.getAudioLevels()).empty());
        QVERIFY(QCoro::waitFor(f.service.getPeerStats()).empty());
    }

    void pollPublishesThroughTheObservables() {
        PolledCall call(20ms);
        CallManager& manager = call.manager;
        FakeEngine& engine = call.engine;
        QSignalSpy changes(&manager, &CallManager::changed);
        QVERIFY(call.loginSent);
        call.server.send(
            Json{{"type", "login-success"}, {"id", "me"}});  // a second login: still one timer
        call.server.send(
            Json::parse(R"({"type":"existing-users","users":[{"id":"p","username":"P"}]})"));
        QVERIFY(QTest::qWaitFor([&] { return !engine.connections.empty(); }));
        engine.connections[0]->stats = {
            report("inbound-rtp", R"({"kind":"audio","audioLevel":0.5})"),
            report("candidate-pair", R"({"state":"succeeded","currentRoundTripTime":0.0456})"),
            report("remote-inbound-rtp", R"({"kind":"audio","fractionLost":0.125})")};
        ObservableValue* level = manager.getAudioNotifier("p");
        ObservableValue* ping = manager.getPingNotifier("p");
        ObservableValue* loss = manager.getLossNotifier("p");
        QCOMPARE(level->value().toDouble(), 0.0);
        QVERIFY(ping->value().isNull());
        QVERIFY(loss->value().isNull());
        QSignalSpy levelChanges(level, &ObservableValue::valueChanged);
        QVERIFY(QTest::qWaitFor([&] { return ping->value() == 45; }));
        QCOMPARE(level->value().toDouble(), 0.5);
        QCOMPARE(loss->value().toDouble(), 0.125);
        const int notificationsSoFar = changes.count();
        QTest::qWait(200);  // many ticks of the same values
        QCOMPARE(levelChanges.count(), 1);
        QCOMPARE(changes.count(), notificationsSoFar);  // the room is never rebuilt for statistics
    }

    // Both indicators come from one statistics request per connection and tick: each costs
    // libwebrtc a walk over all its threads.
    void aTickAsksEachConnectionOnce() {
        // The long period leaves time to set the reports before the first tick and to count
        // requests before the second.
        PolledCall call(1s);
        CallManager& manager = call.manager;
        FakeEngine& engine = call.engine;
        QVERIFY(call.loginSent);
        call.server.send(Json::parse(
            R"({"type":"existing-users","users":[{"id":"p","username":"P"},{"id":"q","username":"Q"}]})"));
        QVERIFY(QTest::qWaitFor([&] { return engine.connections.size() == 2; }));
        engine.connections[0]->stats = {
            report("candidate-pair", R"({"state":"succeeded","currentRoundTripTime":0.03})")};
        // The first tick is due after about a second; 3000 ms leaves slack for a slow machine.
        QVERIFY(QTest::qWaitFor([&] { return manager.getPingNotifier("p")->value() == 30; }, 3000));
        QCOMPARE(engine.connections[0]->statsRequests, 1);  // the next tick is a second away
        // This connection has no reports scripted, yet it is asked once like the other.
        QCOMPARE(engine.connections[1]->statsRequests, 1);
    }

    // Between the statistics requests, the levels come from the voices themselves, at every
    // tick: the remote voice as received, the own as the microphone's processing leaves it.
    // A user without a round trip yet is asked at every tick until one comes, whatever the
    // period of the requests.
    void levelsComeAtEveryTickWithoutARequest() {
        PolledCall call(20ms, 1h);  // one request at the first tick, then none for an hour
        QVERIFY(call.loginSent);
        call.meet(R"([{"id":"p","username":"P"}])", 1);
        FakePeerConnection& connection = *call.engine.connections[0];
        const auto sink = call.voiceOf(0);
        QVERIFY(sink != nullptr);
        QVERIFY(QTest::qWaitFor([&] { return connection.statsRequests >= 2; }));  // no ping yet
        connection.stats = {
            report("candidate-pair", R"({"state":"succeeded","currentRoundTripTime":0.03})")};
        QVERIFY(QTest::qWaitFor([&] { return call.manager.getPingNotifier("p")->value() == 30; }));
        const int requests = connection.statsRequests;
        speakAtHalf(*sink);
        call.engine.captured = 0.25;
        ObservableValue* level = call.manager.getAudioNotifier("p");
        ObservableValue* own = call.manager.getAudioNotifier("me");
        QVERIFY(QTest::qWaitFor([&] { return isNear(level, 0.5) && isNear(own, 0.25); }));
        QCOMPARE(connection.statsRequests, requests);

        // What the listener turned down or muted shows as played.
        call.manager.setVolume("p", 0.5);
        speakAtHalf(*sink);
        QVERIFY(QTest::qWaitFor([&] { return isNear(level, 0.25); }));
        call.manager.setMute("p", true);
        speakAtHalf(*sink);
        QVERIFY(QTest::qWaitFor([&] { return isNear(level, 0.0); }));
    }

    // A request still out is not made again at the next ticks; the levels go on meanwhile,
    // and the requests come back once it is answered.
    void aRequestOutIsNotMadeAgain() {
        PolledCall call(20ms, 20ms);  // a request at every tick
        QVERIFY(call.loginSent);
        call.meet(R"([{"id":"p","username":"P"}])", 1);
        FakePeerConnection& connection = *call.engine.connections[0];
        const auto sink = call.voiceOf(0);
        QVERIFY(sink != nullptr);
        connection.holdStats();
        const int before = connection.statsRequests;
        QVERIFY(QTest::qWaitFor([&] { return connection.statsRequests == before + 1; }));
        speakAtHalf(*sink);
        ObservableValue* level = call.manager.getAudioNotifier("p");
        QVERIFY(QTest::qWaitFor([&] { return isNear(level, 0.5); }));  // a later tick's
        QCOMPARE(connection.statsRequests, before + 1);
        connection.releaseStats();
        QVERIFY(QTest::qWaitFor([&] { return connection.statsRequests > before + 1; }));
    }

    // A user who leaves while the statistics are out gets no indicators from their answer.
    void aUserGoneMeanwhileGetsNothing() {
        PolledCall call(20ms, 20ms);
        QVERIFY(call.loginSent);
        call.meet(R"([{"id":"p","username":"P"},{"id":"q","username":"Q"}])", 2);
        FakePeerConnection& gone = *call.engine.connections[0];
        gone.holdStats();
        gone.stats = {
            report("inbound-rtp", R"({"kind":"audio","audioLevel":0.5})"),
            report("candidate-pair", R"({"state":"succeeded","currentRoundTripTime":0.02})"),
            report("remote-inbound-rtp", R"({"kind":"audio","fractionLost":0.5})")};
        call.engine.connections[1]->stats = {
            report("candidate-pair", R"({"state":"succeeded","currentRoundTripTime":0.03})")};
        const int before = gone.statsRequests;
        QVERIFY(QTest::qWaitFor([&] { return gone.statsRequests == before + 1; }));
        call.server.send(Json{{"type", "user-left"}, {"userId", "p"}});
        QVERIFY(QTest::qWaitFor([&] { return !call.manager.remoteUsers.contains("p"); }));
        call.manager.getAudioNotifier("me");
        ObservableValue* stayed = call.manager.getPingNotifier("q");
        const auto present = call.manager.findChildren<ObservableValue*>().size();

        gone.releaseStats();
        QVERIFY(QTest::qWaitFor([&] { return stayed->value() == 30; }));  // that answer, read
        QCOMPARE(call.manager.findChildren<ObservableValue*>().size(), present);
    }
};

QTEST_GUILESS_MAIN(StatisticsTest)
#include "statistics_test.moc"
