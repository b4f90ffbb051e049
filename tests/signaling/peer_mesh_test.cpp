// The peer mesh on a fake engine: connection creation, offer/answer, candidates, the
// per-peer queue, renegotiation, and the microphone and remote audio controls.
#include <qcoro/qcorotimer.h>
#include <QTest>

#include "json_compare.h"
#include "service_fixture.h"

using namespace talvoro;
using namespace talvoro::testing;
using Access = SignalingTestAccess;
using namespace std::chrono_literals;

namespace {

// The SDP here is a marker text without an origin line or media sections. A test can look for
// "remote-offer" in remoteDescriptions to see that this very offer was applied. Tests that depend
// on sections, a session id or an ICE generation build their own message.
Json offerFrom(const std::string& peerId) {
    return Json{{"type", "offer"},
                {"senderId", peerId},
                {"payload", {{"sdp", "remote-offer"}, {"type", "offer"}}}};
}

// Nothing in the answer names the offer it belongs to, so the same message can close the first
// offer of a test and any later one. What it does depends on whether an offer to that peer is open
// when it arrives.
Json answerFrom(const std::string& peerId) {
    return Json{{"type", "answer"},
                {"senderId", peerId},
                {"payload", {{"sdp", "remote-answer"}, {"type", "answer"}}}};
}

// Operations that record when they start and end, and may stay running for a while.
struct OperationLog {
    // Names stay here in the order the operations began. An entry appears as soon as an operation
    // is entered, so an empty list shows that the queue has held everything back.
    std::vector<std::string> started;
    std::vector<std::string> events;  // "+NAME" at its start, "-NAME" at its end

    // The returned callable keeps a plain pointer to this log, so the log must outlive every
    // operation made from it. With the default of 0ms the operation ends within the call that
    // starts it; a longer time keeps it running, which lets a test see whether a second one
    // overlaps.
    SignalingService::PeerOperation make(std::string name, std::chrono::milliseconds runFor = 0ms) {
        return [this, name, runFor]() -> QCoro::Task<> { return run(this, name, runFor); };
    }

private:
    // This is a separate static coroutine because its parameters are copied into the coroutine
    // frame and stay valid across the co_await. If the lambda in make were the coroutine itself,
    // it would read its captures through the closure, which may be gone by the time it resumes.
    static QCoro::Task<> run(OperationLog* log, std::string name,
                             std::chrono::milliseconds runFor) {
        log->started.push_back(name);
        log->events.push_back("+" + name);
        // Without a run time there is no suspension: a QCoro task starts when called, so "+NAME"
        // and "-NAME" are both recorded before the caller continues. Tests can then check the log
        // without turning the event loop.
        if (runFor > 0ms) {
            co_await QCoro::sleepFor(runFor);
        }
        log->events.push_back("-" + name);
    }
};

// Each stream the service hands on, as "PEER:STREAM".
void recordHandedStreams(ServiceFixture& f, std::vector<std::string>& handed) {
    // This replaces any handler set before it. The handler writes into the caller's vector by
    // reference, so the vector must live for as long as streams may still arrive.
    f.service.onRemoteStream = [&handed](const std::string& peer, rtc::MediaStreamPtr stream) {
        handed.push_back(peer + ":" + stream->id());
    };
}

// Waits in a nested event loop until the service has finished making the connection, so callers
// get a finished result. The cast is not checked at run time; it relies on the fixture's engine
// handing out FakePeerConnection objects. An initiator of true makes the service send an offer,
// false leaves it waiting for one.
std::shared_ptr<FakePeerConnection> create(ServiceFixture& f, const std::string& peerId,
                                           bool initiator) {
    auto connection = QCoro::waitFor(Access::createPeerConnection(f.service, peerId, initiator));
    return std::static_pointer_cast<FakePeerConnection>(connection);
}

}  // namespace

// Qt Test calls each private slot as a test, and a slot ending in _data fills the table for the
// slot of the same name. Each test builds its own ServiceFixture, so no peers, queues or log lines
// carry over from one to the next.
class PeerMeshTest : public QObject {
    Q_OBJECT
private slots:
    void existingConnectionIsReturnedWithoutAnOffer() {
        ServiceFixture f;
        f.join();
        auto first = create(f, "p", true);
        QCOMPARE(f.sentOfType("offer", 1).size(), 1u);
        // Cleared so that the emptiness check below covers the second request alone; the first one
        // has logged its own lines.
        f.log.clear();
        auto again = create(f, "p", true);
        // This compares pointers, so an equal but newly made connection would fail.
        QCOMPARE(again, first);
        QCOMPARE(Access::connection(f.service, "p"), first);  // still held
        QVERIFY2(f.log.signalingLines().isEmpty(), "no connection is created, none is logged");
        // An offer sent by mistake needs time to show up. Counting at once could pass merely
        // because the message had not arrived yet.
        QTest::qWait(50);
        QCOMPARE(f.sentOfType("offer").size(), 1u);
        // With no servers configured, the engine still gets an "iceServers" key holding an empty
        // array, not an object without the key.
        COMPARE_JSON(f.engine.iceConfigurations[0], (Json{{"iceServers", Json::array()}}));
    }

    // A server listing more users than a mesh can hold gets connections to the first ones;
    // offers beyond that are refused.
    void meshStopsAtItsLimit() {
        SignalingSettings settings = ServiceFixture::fastSettings();
        // With a limit of 2, the users a and b fill the mesh, c from the same list is skipped, and
        // the later offer from d is refused. The two cases log different lines: skipping c is
        // reported for the room, refusing d as a failed offer.
        settings.maxPeers = 2;
        ServiceFixture f(settings);
        f.join();
        f.receive(Json{{"type", "existing-users"},
                       {"users",
                        {{{"id", "a"}, {"username", "A"}},
                         {{"id", "b"}, {"username", "B"}},
                         {{"id", "c"}, {"username", "C"}}}}});
        f.receive(offerFrom("d"));
        QCOMPARE(f.sentOfType("offer", 2).size(), 2u);
        // The checks below are about things that must not happen, a third connection and an answer
        // to d, so they are given time to happen first.
        QTest::qWait(50);
        QCOMPARE(f.engine.connections.size(), 2u);
        QVERIFY(f.sentOfType("answer").empty());
        QVERIFY(f.log.signalingLines().contains(
            "Room is larger than 2 peers; not connecting to the rest"));
        QVERIFY(f.log.signalingLines().contains(
            "Handle offer error: no connection for d: the call has 2 peers already"));
    }

    void initialOfferCarriesTheDescription() {
        ServiceFixture f;
        f.join();
        auto connection = create(f, "p", true);
        const Json offer = f.sentOfType("offer", 1).at(0);
        // The expected SDP is read from the description that was set locally, so the test holds
        // the service to sending exactly what it applied to its own connection.
        COMPARE_JSON(
            offer,
            (Json{{"type", "offer"},
                  {"targetId", "p"},
                  {"payload",
                   {{"sdp", connection->localDescriptions[0].sdp.value()}, {"type", "offer"}}}}));
        // The peer counts as negotiating from its own offer until the answer is handled. That is
        // the state in which the queue tests find their operations held back.
        QVERIFY(Access::isNegotiating(f.service, "p"));
        // The count is zero because the microphone was never opened, so the connection has no
        // track to offer.
        QVERIFY(f.log.signalingLines().contains("Sending offer to p (0 media sections)"));
    }

    void microphoneTracksGoOnlyOnLaterConnections() {
        ServiceFixture f;
        f.join();
        // This connection exists before the microphone is opened and must stay without sections:
        // openUserMedia does not go back to connections already made. Neither connection is an
        // initiator, so the track is put on when the connection is made, not when an offer is.
        auto before = create(f, "early", false);
        QCoro::waitFor(f.service.openUserMedia());
        auto after = create(f, "late", false);
        QVERIFY(before->sections.empty());
        QCOMPARE(after->sections.size(), 1u);
        QCOMPARE(after->sections[0]->track()->kind(), "audio");
        QCOMPARE(after->sections[0]->stream->id(), "local-mic");
    }

    // Operations wait while an offer is open, then run one after the other, never two at once.
    void queueWaitsForTheAnswerThenRunsOneOperationAtATime() {
        ServiceFixture f;
        f.join();
        OperationLog ops;
        create(f, "p", true);
        for (const char* name : {"first", "second", "third"}) {
            // Each operation lasts 50 ms so that an overlap would show in the events: if two ran
            // together, "+second" would come before "-first".
            Access::enqueue(f.service, "p", ops.make(name, 50ms));
        }
        QVERIFY(ops.started.empty());
        QCOMPARE(Access::queuedOperations(f.service, "p"), 3u);
        f.receive(answerFrom("p"));
        // The answer starts the first operation before receive returns, while the other two still
        // wait because the first is asleep. This pins both that the queue is started by the answer
        // and that it hands out one operation, not all three.
        QCOMPARE(ops.started, std::vector<std::string>{"first"});
        // Three operations with a start and an end each make six events; waiting for the sixth
        // means that the last one has ended as well.
        QTRY_COMPARE(ops.events.size(), 6u);
        QCOMPARE(ops.events, (std::vector<std::string>{"+first", "-first", "+second", "-second",
                                                       "+third", "-third"}));
        QVERIFY(!Access::isNegotiating(f.service, "p"));
    }

    void idlePeerStartsAnEnqueuedOperationAtOnce() {
        ServiceFixture f;
        f.join();
        OperationLog ops;
        auto connection = create(f, "p", false);
        // The state is set by hand so that the service sees a connection with no offer open,
        // whatever state the fake begins in.
        connection->state = rtc::SignalingState::Stable;
        Access::enqueue(f.service, "p", ops.make("first", 100ms));
        Access::enqueue(f.service, "p", ops.make("second"));
        // The first operation starts inside its enqueue call. The second waits although nothing is
        // being negotiated, because the first still has its 100 ms to run.
        QCOMPARE(ops.started, std::vector<std::string>{"first"});
        QTRY_COMPARE(ops.started, (std::vector<std::string>{"first", "second"}));

        // An operation for an id without a connection is neither dropped nor kept: it has no
        // negotiation to wait for and runs at once.
        Access::enqueue(f.service, "nobody", ops.make("no connection"));
        QCOMPARE(ops.started.back(), "no connection");
    }

    // A request for negotiation while an offer is open makes no offer: the engine asks
    // again once the connection is stable, if it still needs to.
    void renegotiationRequestsWhileAnOfferIsOpenWait() {
        ServiceFixture f;
        f.join();
        auto connection = create(f, "p", true);
        f.sentOfType("offer", 1);
        f.log.clear();
        // Twenty requests in a row must leave the number of offers at one. They are not remembered
        // as twenty pieces of work either: after the answer below, no offer follows until the
        // engine asks again.
        for (int i = 0; i < 20; ++i) {
            connection->handlers.onRenegotiationNeeded();
        }
        QCOMPARE(f.log.signalingLines().first(),
                 "Renegotiation needed for p while an offer is open; asked again after");
        f.receive(answerFrom("p"));
        QCOMPARE(f.sentOfType("offer").size(), 1u);
        QVERIFY(!Access::isNegotiating(f.service, "p"));

        f.log.clear();
        connection->handlers.onRenegotiationNeeded();  // the engine, now that it is stable
        // The whole log is compared, so this one request leads to exactly one offer and no
        // leftover from the twenty earlier requests adds another.
        QCOMPARE(f.log.signalingLines(), (QStringList{"Renegotiation started for p",
                                                      "Sending offer to p (0 media sections)"}));
        QCOMPARE(f.sentOfType("offer", 2).size(), 2u);
        QVERIFY(Access::isNegotiating(f.service, "p"));
    }

    void failedRenegotiationRunsTheQueue() {
        ServiceFixture f;
        f.join();
        OperationLog ops;
        auto connection = create(f, "p", true);
        // The first offer is answered before the fault is set, so the failure below belongs to a
        // renegotiation and not to the initial offer, which has its own error line.
        f.receive(answerFrom("p"));
        connection->failing.insert("createOffer");
        // Pretending that an offer is open makes the queue hold the operation. Setting the state
        // back to Stable does not start it by itself; the failed renegotiation has to.
        connection->state = rtc::SignalingState::HaveLocalOffer;
        Access::enqueue(f.service, "p", ops.make("queued"));
        QVERIFY(ops.started.empty());
        connection->state = rtc::SignalingState::Stable;
        connection->handlers.onRenegotiationNeeded();
        QVERIFY(f.log.signalingLines().contains("Renegotiation error: fake createOffer failure"));
        // The offer never went out, so no answer will come to start the queue. The error path has
        // to run it, or the queued change would wait for something that cannot happen.
        QCOMPARE(ops.started, std::vector<std::string>{"queued"});
        QVERIFY(!Access::isNegotiating(f.service, "p"));
    }

    void failedInitialOfferKeepsTheConnection() {
        ServiceFixture f;
        f.join();
        OperationLog ops;
        // The fault has to be set on the engine in advance, because the offer is made during
        // creation and the test gets hold of the connection only after that.
        f.engine.failingOnNewConnections = {"setLocalDescription"};
        create(f, "p", true);
        QVERIFY(f.log.signalingLines().contains(
            "Initial offer error: fake setLocalDescription failure"));
        // The failure is logged and create still returns. The peer stays and is no longer marked
        // as negotiating, so later changes are not held behind an offer that never opened.
        QVERIFY(Access::hasPeer(f.service, "p"));
        QVERIFY(!Access::isNegotiating(f.service, "p"));
    }

    // Offers that cross: the lower id takes the other's after rolling its own back, and
    // makes its change again at once; the higher id ignores the other's. Queued changes
    // wait until the offer left open is answered.
    void crossedOffersAreSettledByTheLowerId_data() {
        // The remote side is always "p", so "a" sorts below it and "z" above it. The expected
        // lines are compared as a complete list, which fixes their order too: the lower id must
        // answer before it offers again.
        QTest::addColumn<QString>("myId");
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("lower id: takes theirs")
            << "a"
            << QStringList{"Handling offer from p",
                           "Offers crossed with p: taking theirs, ours follows",
                           "Sending answer to p", "Renegotiation started for p",
                           "Sending offer to p (0 media sections)"};
        QTest::newRow("higher id: keeps its own")
            << "z"
            << QStringList{"Handling offer from p",
                           "Ignoring the offer of p: it crossed ours, which goes first"};
    }
    void crossedOffersAreSettledByTheLowerId() {
        QFETCH(QString, myId);
        QFETCH(QStringList, lines);
        const bool polite = myId == "a";
        ServiceFixture f;
        f.join(myId.toStdString());
        OperationLog ops;
        auto connection = create(f, "p", true);  // have-local-offer
        // This operation must stay queued through the rollback, the answer and the renewed offer.
        // Between those steps the connection is stable for a moment, and the queue must not slip
        // in ahead of the offer that has to be made again.
        Access::enqueue(f.service, "p", ops.make("after the answer"));
        f.log.clear();
        f.receive(offerFrom("p"));
        QCOMPARE(f.log.signalingLines(), lines);
        // Counted over the whole test, the lower id sends one answer and two offers, the original
        // and the renewed one. The higher id sends no answer and keeps to its first offer.
        QCOMPARE(f.sentOfType("answer", polite ? 1 : 0).size(), polite ? 1u : 0u);
        QCOMPARE(f.sentOfType("offer", polite ? 2 : 1).size(), polite ? 2u : 1u);
        if (polite) {
            // Index 0 is the offer made on creation, so index 1 is the first description set after
            // the crossing. It must be the rollback, because a connection with its own offer open
            // cannot take a remote offer.
            QCOMPARE(connection->localDescriptions[1].type, "rollback");
            QCOMPARE(connection->remoteDescriptions.back().sdp, "remote-offer");
        } else {
            QVERIFY(connection->remoteDescriptions.empty());
        }
        QVERIFY(connection->state == rtc::SignalingState::HaveLocalOffer);  // ours is open
        QVERIFY(ops.started.empty());
        // The same answer closes a different offer in each row: the renewed one for "a", the
        // original one for "z". In both, the queued operation runs once and only now.
        f.receive(answerFrom("p"));
        QCOMPARE(ops.started.size(), 1u);
    }

    // A peer that leaves while the connection for its offer is being made gets none: the
    // connection the engine gives afterwards is closed unused.
    void aPeerThatLeavesWhileItsConnectionIsMadeKeepsNone() {
        ServiceFixture f;
        f.join();
        // Holding the engine here stretches the gap between asking for a connection and getting
        // it, which is the gap in which the peer leaves.
        f.engine.hold("createPeerConnection");
        // The task is kept instead of awaited, since it cannot finish while the engine is held. It
        // is awaited after the release below.
        auto handling =
            Access::handleMessage(f.service, QString::fromStdString(offerFrom("p").dump()));
        // The peer may leave only once the engine has been asked. If it left earlier, the test
        // would cover a peer that was gone before its offer began.
        QVERIFY(QTest::qWaitFor([&] { return f.engine.connectionRequests == 1; }));
        f.receive(Json{{"type", "user-left"}, {"userId", "p"}});
        f.engine.release("createPeerConnection");
        // The handling has to run to its end before the checks, because it is this resumed code
        // that finds the peer gone and closes the late connection.
        QCoro::waitFor(std::move(handling));
        QVERIFY(Access::connection(f.service, "p") == nullptr);
        // The engine did make a connection, so the test is not passing because the request was
        // skipped. It was closed without ever being given the offer.
        QCOMPARE(f.engine.connections.size(), std::size_t{1});
        QVERIFY(f.engine.connections[0]->closed);
        QVERIFY(f.engine.connections[0]->remoteDescriptions.empty());
    }

    // A peer's offers are taken one at a time; of those that wait meanwhile, only the latest
    // is answered: the earlier ones can no longer be.
    void offersWaitTheirTurnAndOnlyTheLatestIsTaken() {
        ServiceFixture f;
        f.join();
        auto connection = create(f, "p", false);
        // With descriptions held, the first offer stays in progress while the next three arrive
        // and have to wait.
        connection->holdDescriptions();
        for (const char* sdp : {"first", "second", "third", "fourth"}) {
            f.receive(Json{{"type", "offer"},
                           {"senderId", "p"},
                           {"payload", {{"sdp", sdp}, {"type", "offer"}}}});
        }
        // The second offer takes the waiting place without replacing anything. The third replaces
        // the second and the fourth replaces the third, which gives two lines for four offers.
        QCOMPARE(f.log.signalingLines().count("Replacing a waiting offer from p"), 2);
        connection->releaseDescriptions();
        QTRY_COMPARE(f.sentOfType("answer").size(), 2u);
        // The fake counts how many descriptions were being applied at the same time. A value of 1
        // shows that the fourth offer waited for the first to finish.
        QCOMPARE(connection->mostDescriptionsAtOnce, 1);
        QCOMPARE(connection->remoteDescriptions.size(), 2u);
        QCOMPARE(connection->remoteDescriptions[0].sdp, "first");
        QCOMPARE(connection->remoteDescriptions[1].sdp, "fourth");
        QVERIFY(!f.log.signalingLines().join('\n').contains("error"));
    }

    // A peer names a few dozen candidates in each ICE generation; beyond 100 in one, or 1,000
    // in all, they are dropped unread, with one line each time.
    void candidatesAreCapped_data() {
        // In the rows, 1,000 at once stops at the cap of 100 with one line; three times 100
        // reaches the cap without passing it, so nothing is logged; two floods give 100 each and a
        // line each. Twelve times 100 makes 1,200: the first ten generations use up the total of
        // 1,000, and the last two are dropped whole with a line each.
        QTest::addColumn<int>("generations");
        QTest::addColumn<int>("perGeneration");
        QTest::addColumn<int>("applied");
        QTest::addColumn<int>("lines");
        QTest::newRow("1,000 at once") << 1 << 1000 << 100 << 1;
        QTest::newRow("100 in each of three") << 3 << 100 << 300 << 0;
        QTest::newRow("a restart between floods") << 2 << 1000 << 200 << 2;
        QTest::newRow("twelve generations") << 12 << 100 << 1000 << 2;
    }
    void candidatesAreCapped() {
        QFETCH(int, generations);
        QFETCH(int, perGeneration);
        QFETCH(int, applied);
        QFETCH(int, lines);
        ServiceFixture f;
        f.join();
        // The same candidate is sent every time, so the caps count messages and not distinct
        // candidates: repeats use up the allowance too.
        const Json candidate{
            {"type", "candidate"},
            {"senderId", "p"},
            {"payload", {{"candidate", "c"}, {"sdpMid", "0"}, {"sdpMLineIndex", 0}}}};
        for (int generation = 0; generation < generations; ++generation) {
            // The changed ice-ufrag is what marks a new ICE generation, u0, then u1 and so on. It
            // renews the allowance of 100 but not the total of 1,000.
            const std::string sdp = "v=0\r\na=ice-ufrag:u" + std::to_string(generation) + "\r\n";
            f.receive(Json{{"type", "offer"},
                           {"senderId", "p"},
                           {"payload", {{"sdp", sdp}, {"type", "offer"}}}});
            for (int i = 0; i < perGeneration; ++i) {
                f.receive(candidate);
            }
        }
        const auto connection =
            std::static_pointer_cast<FakePeerConnection>(Access::connection(f.service, "p"));
        QCOMPARE(int(connection->candidates.size()), applied);
        QCOMPARE(f.log.signalingLines().count(
                     "Dropping further candidates from p: it has named too many"),
                 lines);
    }

    void offerInAnUnexpectedStateIsLoggedAndHandled() {
        ServiceFixture f;
        f.join();
        auto connection = create(f, "p", false);
        // The state is forced, as if an earlier offer had been taken but not answered. The service
        // notes it and goes on to answer, so the state alone is no reason to drop an offer.
        connection->state = rtc::SignalingState::HaveRemoteOffer;
        f.receive(offerFrom("p"));
        QVERIFY(f.log.signalingLines().contains(
            "Handling offer in non-stable state: have-remote-offer"));
        QCOMPARE(f.sentOfType("answer", 1).size(), 1u);
    }

    void offerWithoutPayloadFailsButKeepsTheConnection() {
        ServiceFixture f;
        f.join();
        OperationLog ops;
        f.receive(Json{{"type", "offer"}, {"senderId", "p"}});
        QVERIFY(f.log.signalingLines().last().startsWith("Handle offer error: "));
        // The offer fails only after the peer has got its connection, so the peer remains, and the
        // negotiation mark must be taken back. If the mark stayed, a usable offer from the same
        // peer would find the connection busy.
        QVERIFY(Access::hasPeer(f.service, "p"));
        QVERIFY(!Access::isNegotiating(f.service, "p"));
    }

    // An answer that cannot be applied leaves the offer open until its wait runs out; the
    // offer is then rolled back and made again, and the queue runs once that is answered.
    void anOfferWhoseAnswerFailsIsMadeAgain() {
        SignalingSettings settings = ServiceFixture::fastSettings();
        // Long enough for the checks before the timeout to run, and short enough for the renewed
        // offer to come well within the time QTRY_COMPARE waits.
        settings.negotiation.answerTimeout = 200ms;
        ServiceFixture f(settings);
        f.join();
        OperationLog ops;
        auto connection = create(f, "p", true);
        Access::enqueue(f.service, "p", ops.make("waits"));
        connection->failing.insert("setRemoteDescription");
        f.receive(answerFrom("p"));
        QVERIFY(f.log.signalingLines().last().startsWith("Handle answer error: "));
        // An answer that fails to apply does not count as an answer. The offer is still open, so
        // the queue has to stay closed.
        QVERIFY(ops.started.empty());
        // The fault is lifted before the second answer arrives; otherwise that one would fail in
        // the same way and the queue would never run.
        connection->failing.clear();
        QTRY_COMPARE(f.sentOfType("offer").size(), 2u);
        QVERIFY(f.log.signalingLines().contains("No answer from p: offering again"));
        // The first offer is at index 0 and the rollback at index 1, so the old offer was
        // withdrawn before the new one was set.
        QCOMPARE(connection->localDescriptions[1].type, "rollback");
        f.receive(answerFrom("p"));
        QCOMPARE(ops.started.size(), 1u);
        QVERIFY(!Access::isNegotiating(f.service, "p"));
    }

    void candidatesNeedAnIntegerLineIndex_data() {
        QTest::addColumn<QString>("payload");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("integer") << R"({"candidate":"c","sdpMid":"0","sdpMLineIndex":0})" << true;
        // The index may be left out or null, but if it is given it has to be an integer. The rows
        // below that are refused each have a value there that is not one, or no payload at all.
        QTest::newRow("absent") << R"({"candidate":"c","sdpMid":"0"})" << true;
        QTest::newRow("nulls") << R"({"candidate":null,"sdpMid":null,"sdpMLineIndex":null})"
                               << true;
        // The JSON parser keeps 0.0 as a real number, so it is refused even though its value is
        // whole.
        QTest::newRow("real") << R"({"candidate":"c","sdpMid":"0","sdpMLineIndex":0.0})" << false;
        QTest::newRow("text") << R"({"candidate":"c","sdpMid":"0","sdpMLineIndex":"0"})" << false;
        // 4294967296 is 2 to the power of 32. Cut down to 32 bits it would become 0, a perfectly
        // valid index, so the range has to be checked before the value is converted.
        QTest::newRow("beyond int")
            << R"({"candidate":"c","sdpMid":"0","sdpMLineIndex":4294967296})" << false;
        QTest::newRow("no payload") << "null" << false;
    }
    void candidatesNeedAnIntegerLineIndex() {
        QFETCH(QString, payload);
        QFETCH(bool, accepted);
        ServiceFixture f;
        f.join();
        auto connection = create(f, "p", false);
        f.log.clear();
        f.receive(Json{{"type", "candidate"},
                       {"senderId", "p"},
                       {"payload", Json::parse(payload.toStdString())}});
        QCOMPARE(connection->candidates.size(), accepted ? 1u : 0u);
        // A candidate that is taken logs nothing, and one that is refused logs a single line. With
        // the log cleared above, the whole list can be counted.
        QCOMPARE(f.log.lines.size(), accepted ? 0 : 1);
        if (!accepted) {
            QVERIFY(f.log.signalingLines()[0].startsWith("Error handling message: "));
        }
    }

    void localCandidatesAreSentAsTheyCome() {
        ServiceFixture f;
        f.join();
        auto connection = create(f, "p", false);
        connection->handlers.onIceCandidate(
            {"candidate:1 1 udp 1 127.0.0.1 5000 typ host", "0", 0});
        // A candidate without values is sent on as well. Its empty fields become JSON nulls and
        // are not left out, as the second comparison below checks.
        connection->handlers.onIceCandidate({std::nullopt, std::nullopt, std::nullopt});
        const auto sent = f.sentOfType("candidate", 2);
        // The raw frame is compared here and not the parsed message, so the order of the keys and
        // the way the index is written are fixed too.
        QCOMPARE(
            f.server.frames.filter("candidate").at(0),
            R"({"type":"candidate","targetId":"p","payload":{"candidate":"candidate:1 1 udp 1 127.0.0.1 5000 typ host","sdpMid":"0","sdpMLineIndex":0}})");
        COMPARE_JSON(
            sent.at(1)["payload"],
            (Json{{"candidate", nullptr}, {"sdpMid", nullptr}, {"sdpMLineIndex", nullptr}}));
    }

    void closingDropsQueuedOperations() {
        ServiceFixture f;
        f.join();
        OperationLog ops;
        auto connection = create(f, "p", true);
        Access::enqueue(f.service, "p", ops.make("never"));
        Access::closePeerConnection(f.service, "p");
        QVERIFY(connection->closed);
        f.receive(answerFrom("p"));  // nobody to hand it to now
        // Closing neither runs the queued operation nor leaves it for the late answer to start: it
        // is thrown away with the connection.
        QVERIFY(ops.started.empty());
        QVERIFY(!Access::hasPeer(f.service, "p"));

        f.log.clear();
        // Closing an id that has no connection is allowed and does nothing beyond the usual log
        // line.
        Access::closePeerConnection(f.service, "stranger");
        QCOMPARE(f.log.signalingLines(), QStringList{"Closing PC for stranger"});
    }

    void remoteTracksAreHandedOverByTheirFirstStream() {
        ServiceFixture f;
        f.join();
        std::vector<std::string> handed;
        recordHandedStreams(f, handed);
        auto connection = create(f, "p", false);
        f.log.clear();
        // A track that arrives without a stream is passed over in silence: it is neither handed on
        // nor logged, as the two comparisons below show.
        connection->handlers.onTrack({});
        connection->handlers.onTrack(
            {{std::make_shared<FakeStream>("s1"), std::make_shared<FakeStream>("s2")}});
        QCOMPARE(handed, std::vector<std::string>{"p:s1"});
        QCOMPARE(f.log.signalingLines(), QStringList{"Received remote track from p: s1"});
    }

    void onlyOneVoiceAndAskedForScreensAreHandedOver() {
        ServiceFixture f;
        f.join();
        std::vector<std::string> handed;
        recordHandedStreams(f, handed);
        auto connection = create(f, "p", false);
        // The lambda captures the connection variable by reference. When the variable is given a
        // new connection further down, the same lambda delivers to that one, so the steps after
        // the reconnect need no second helper.
        const auto arrive = [&](const char* id, int audio, int video) {
            connection->handlers.onTrack({{std::make_shared<FakeStream>(id, audio, video)}});
        };
        f.log.clear();
        arrive("unasked", 0, 1);
        arrive("voice", 1, 0);
        arrive("voice", 1, 0);  // its track again: the same stream
        // This is refused because its id differs from the voice already accepted. The repeat just
        // above passes since it is the same stream, so what counts is the stream and not the
        // number of track events.
        arrive("second-voice", 1, 0);
        f.service.requestShare("p");
        arrive("screen", 0, 1);
        // Asking opens the way for a screen and stopping closes it again, so of the two screens
        // sent around this line only the first is handed on.
        f.service.stopWatching("p");
        arrive("screen-after-stop", 0, 1);
        // A sharer who stops ends the request too: a screen sent after that was not asked for.
        f.service.requestShare("p");
        f.receive(Json{{"type", "share-advertise"}, {"isSharing", false}, {"senderId", "p"}});
        arrive("screen-after-the-share-ended", 0, 1);
        // "p:voice" is there twice because its stream was announced twice. The unasked video, the
        // second voice and both late screens are absent.
        QCOMPARE(handed, (std::vector<std::string>{"p:voice", "p:voice", "p:screen"}));
        QVERIFY(f.log.signalingLines().contains("Ignoring video that was not asked for from p"));
        QVERIFY(f.log.signalingLines().contains("Ignoring a second audio stream from p"));

        // A peer that leaves and comes back starts afresh.
        Access::closePeerConnection(f.service, "p");
        // Which voice was accepted is remembered for a connection and not for the id. So the very
        // stream refused above becomes the first voice of the new connection.
        connection = create(f, "p", false);
        arrive("second-voice", 1, 0);
        QCOMPARE(handed.back(), "p:second-voice");
    }

    void offersBeyondOneVoiceOrTooManySectionsAreRefused_data() {
        QTest::addColumn<int>("audioSections");
        QTest::addColumn<int>("videoSections");
        QTest::addColumn<QString>("refusal");
        // An empty refusal means the offer must be accepted. The limit of 64 counts audio and
        // video together: 1 + 63 = 64 passes, 1 + 64 = 65 is refused.
        QTest::newRow("a voice and a screen") << 1 << 1 << "";
        QTest::newRow("a voice and 63 screens") << 1 << 63 << "";
        QTest::newRow("two voices") << 2 << 0 << "an offer with more than one audio section";
        QTest::newRow("65 sections") << 1 << 64 << "an offer with more than 64 media sections";
    }
    void offersBeyondOneVoiceOrTooManySectionsAreRefused() {
        QFETCH(int, audioSections);
        QFETCH(int, videoSections);
        QFETCH(QString, refusal);
        ServiceFixture f;
        f.join();
        // The sections are appended to a minimal session header, each with its own mid, such as a0
        // and v0. Their ports are 9, so they all count as in use, unlike the stopped sections of
        // the next test.
        std::string sdp = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";
        for (int i = 0; i < audioSections; ++i) {
            sdp += "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:a" + std::to_string(i) + "\r\n";
        }
        for (int i = 0; i < videoSections; ++i) {
            sdp += "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:v" + std::to_string(i) + "\r\n";
        }
        f.receive(Json{
            {"type", "offer"}, {"senderId", "p"}, {"payload", {{"sdp", sdp}, {"type", "offer"}}}});
        QTest::qWait(20);
        const auto connection =
            std::static_pointer_cast<FakePeerConnection>(Access::connection(f.service, "p"));
        if (refusal.isEmpty()) {
            QCOMPARE(connection->remoteDescriptions.size(), 1u);
            QCOMPARE(f.sentOfType("answer", 1).size(), 1u);
        } else {
            // The connection exists, but the offer never reached it: the sections are counted
            // before the engine gets to see the description.
            QVERIFY(connection->remoteDescriptions.empty());
            QVERIFY(f.sentOfType("answer").empty());
            QVERIFY2(f.log.signalingLines().contains("Handle offer error: " + refusal),
                     qPrintable(f.log.signalingLines().join('\n')));
            QVERIFY(!Access::isNegotiating(f.service, "p"));
            // The offerer learns why, instead of waiting for an answer.
            const std::vector<Json> refusals = f.sentOfType("offer-refused", 1);
            QCOMPARE(refusals.size(), 1u);
            COMPARE_JSON(refusals[0], (Json{{"type", "offer-refused"},
                                            {"targetId", "p"},
                                            {"payload", {{"reason", refusal.toStdString()}}}}));
        }
    }

    // Sections of stopped tracks (port 0) are what a peer leaves behind as it adds and
    // removes tracks: they count apart, and only a flood of them is refused.
    void stoppedSectionsCountApart_data() {
        QTest::addColumn<QString>("sections");
        QTest::addColumn<QString>("refusal");
        // Each word is an optional count and a kind: "a" is audio, "v" video, "x" stopped video,
        // "b" video with port 0 marked bundle-only, and "x-audio" one stopped audio section. So "a
        // 63v 200x" stands for 1 + 63 = 64 sections in use and 200 stopped, both within their
        // limits.
        QTest::newRow("a voice, a camera and 100 stopped") << "a v 100x"
                                                           << "";
        QTest::newRow("a voice, 63 screens and 200 stopped") << "a 63v 200x"
                                                             << "";
        // The stopped audio section does not use up the one voice that an offer may have.
        QTest::newRow("a stopped voice and a voice") << "x-audio a"
                                                     << "";
        // Port 0 alone does not make a section stopped. A bundle-only section has that port while
        // in use, so this is 1 + 64 = 65 sections in use and over the limit.
        QTest::newRow("bundle-only sections are in use")
            << "a 64b"
            << "an offer with more than 64 media sections";
        QTest::newRow("513 stopped") << "a 513x"
                                     << "an offer with more than 512 stopped media sections";
    }
    void stoppedSectionsCountApart() {
        QFETCH(QString, sections);
        QFETCH(QString, refusal);
        ServiceFixture f;
        f.join();
        std::string sdp = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";
        int mid = 0;
        // The counter is shared by all kinds of section, so no two of them get the same mid. The
        // extra text follows the mid line and adds attributes to the same section.
        const auto add = [&](const std::string& kind, const std::string& port, const char* extra) {
            sdp += "m=" + kind + " " + port +
                   " UDP/TLS/RTP/SAVPF 96\r\na=mid:" + std::to_string(mid++) + "\r\n" + extra;
        };
        for (const QString& word : sections.split(' ')) {
            // The count is what stands before the last letter: "63v" gives 63. A single letter, or
            // a word that does not begin with a digit, such as "x-audio", counts as 1.
            const int count = word.size() > 1 && word[0].isDigit() ? word.chopped(1).toInt() : 1;
            for (int i = 0; i < count; ++i) {
                if (word == "a") {
                    add("audio", "9", "");
                } else if (word == "x-audio") {
                    add("audio", "0", "");
                } else if (word.endsWith('x')) {
                    add("video", "0", "");
                } else if (word.endsWith('b')) {
                    add("video", "0", "a=bundle-only\r\n");
                } else {
                    add("video", "9", "");
                }
            }
        }
        f.receive(Json{
            {"type", "offer"}, {"senderId", "p"}, {"payload", {{"sdp", sdp}, {"type", "offer"}}}});
        if (refusal.isEmpty()) {
            QCOMPARE(f.sentOfType("answer", 1).size(), 1u);
        } else {
            QCOMPARE(f.sentOfType("offer-refused", 1).size(), 1u);
            QVERIFY2(f.log.signalingLines().contains("Handle offer error: " + refusal),
                     qPrintable(f.log.signalingLines().join('\n')));
        }
    }

    // An offer the engine cannot take is refused with the engine's reason; the log names the
    // reason once however often the peer offers the same. The refusal of our own offer is
    // logged where it comes back.
    void refusedOffersAreToldAndLoggedOnce() {
        ServiceFixture f;
        f.join();
        auto connection = create(f, "p", false);
        // The engine itself turns the offer down here, after the service's own checks have let it
        // through.
        connection->failing.insert("setRemoteDescription");
        f.log.clear();
        f.receive(offerFrom("p"));
        f.receive(offerFrom("p"));
        // Both offers are answered with a refusal, although the second reason is not logged again.
        // The offerer has to be told each time, or it would wait for an answer.
        const std::vector<Json> refusals = f.sentOfType("offer-refused", 2);
        QCOMPARE(refusals.size(), 2u);
        COMPARE_JSON(refusals[1]["payload"],
                     (Json{{"reason", "fake setRemoteDescription failure"}}));
        QCOMPARE(f.log.signalingLines().count(
                     "Refusing the offer of p: fake setRemoteDescription failure"),
                 1);
        QVERIFY(f.sentOfType("answer").empty());

        f.log.clear();
        f.receive(Json{{"type", "offer-refused"},
                       {"senderId", "p"},
                       {"payload", {{"reason", "no rtcp-mux\nhere"}}}});
        // The reason is text chosen by the peer, and its line break is written out as an escape.
        // The message therefore stays one log line, and a peer cannot use it to begin a line of
        // its own.
        QCOMPARE(f.log.signalingLines(),
                 QStringList{"p refused our offer: no rtcp-mux\\u000ahere"});
    }

    // A connection whose rollback fails, or that the engine says can negotiate no more, is
    // replaced: a new one to the same person is made and offered at once, and the screen
    // asked for before is still asked for.
    void aConnectionThatCannotNegotiateIsReplaced_data() {
        QTest::addColumn<bool>("rollbackFails");
        QTest::newRow("the unanswered offer's rollback fails") << true;
        QTest::newRow("the engine refuses the next offer as broken") << false;
    }
    void aConnectionThatCannotNegotiateIsReplaced() {
        QFETCH(bool, rollbackFails);
        SignalingSettings settings = ServiceFixture::fastSettings();
        // The first case depends on this timeout: the rollback that fails is the one made when the
        // answer has not come after 50 ms.
        settings.negotiation.answerTimeout = 50ms;
        ServiceFixture f(settings);
        f.join();
        auto old = create(f, "p", true);
        QCOMPARE(f.sentOfType("offer", 1).size(), 1u);
        // The request is made on the old connection and never repeated, so the screen accepted at
        // the end shows that the replacement took it over.
        f.service.requestShare("p");
        if (rollbackFails) {
            // The first offer has already been set by now, so the next call to hit this fault is
            // the rollback, which goes through setLocalDescription as well.
            old->failing.insert("setLocalDescription");
        } else {
            // The answer closes the first offer, so the renegotiation below really reaches the
            // engine and is not put off because an offer is open.
            f.receive(answerFrom("p"));
            old->broken = true;
            old->handlers.onRenegotiationNeeded();
        }
        QVERIFY(QTest::qWaitFor([&] { return f.engine.connections.size() == 2u; }, 5000));
        QVERIFY(old->closed);
        const auto fresh = f.engine.connections[1];
        QCOMPARE(Access::connection(f.service, "p"), fresh);
        // The new connection makes its offer unprompted: the test calls none of its handlers
        // before this.
        QVERIFY(QTest::qWaitFor([&] { return fresh->localDescriptions.size() == 1u; }, 5000));
        QCOMPARE(fresh->localDescriptions[0].type, "offer");
        // One failure leads to one replacement, and the failed connection does not set off a
        // second.
        QCOMPARE(f.log.signalingLines().count("Replacing the connection to p"), 1);

        std::vector<std::string> handed;
        recordHandedStreams(f, handed);
        // No new requestShare comes before this. Without the carried-over request the stream would
        // be ignored as video that was not asked for.
        fresh->handlers.onTrack({{std::make_shared<FakeStream>("screen", 0, 1)}});
        QCOMPARE(handed, std::vector<std::string>{"p:screen"});
    }

    // A peer that made a new connection offers a new session (another "o=" session id): its
    // old connection here gives way to a new one that answers; a renegotiation of the same
    // session stays on the connection it has.
    void anOfferOfANewSessionReplacesTheConnection() {
        ServiceFixture f;
        f.join();
        // In an SDP origin line the session id comes before the version. Renegotiating keeps the
        // id and raises the version, so the two are separate parameters here.
        const auto offer = [](const char* session, const char* version) {
            return Json{{"type", "offer"},
                        {"senderId", "p"},
                        {"payload",
                         {{"sdp", std::string("v=0\r\no=- ") + session + " " + version +
                                      " IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"},
                          {"type", "offer"}}}};
        };
        f.receive(offer("4611731400430051336", "2"));
        // The same id with version 3 after 2 is a renegotiation, so it is answered on the first
        // connection and the engine is not asked for another.
        f.receive(offer("4611731400430051336", "3"));
        QCOMPARE(f.sentOfType("answer", 2).size(), 2u);
        QCOMPARE(f.engine.connections.size(), 1u);
        // The id differs, so the peer has started over. The old connection is closed, and the
        // offer that revealed the change is the one applied to the new connection, so the peer
        // need not send it again.
        f.receive(offer("8817", "1"));
        QVERIFY(QTest::qWaitFor([&] { return f.sentOfType("answer").size() == 3u; }));
        QCOMPARE(f.engine.connections.size(), 2u);
        QVERIFY(f.engine.connections[0]->closed);
        QCOMPARE(f.engine.connections[1]->remoteDescriptions.size(), 1u);
        QVERIFY(
            f.log.signalingLines().contains("p offers a new session: replacing its connection"));
    }

    // What each connection's DTLS handshake proved is said once, with the code from the
    // fake's "sha-256 0A:0B" and the peer's; again when it changes, and for a new connection.
    void eachHandshakeSaysWhoIsAtTheOtherEnd() {
        ServiceFixture f;
        f.join();
        std::vector<std::string> said;
        // An empty identity reaches the handler as well: the listener is told that the certificate
        // could not be read, and is not left with the previous code.
        f.service.onPeerIdentity = [&](const std::string& peer,
                                       const std::optional<SignalingService::PeerIdentity>& id) {
            said.push_back(peer + " " + (id ? id->fingerprint + " " + id->code : "unreadable"));
        };
        const auto offer = [](const char* session) {
            return Json{{"type", "offer"},
                        {"senderId", "p"},
                        {"payload",
                         {{"sdp", std::string("v=0\r\no=- ") + session +
                                      " 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"},
                          {"type", "offer"}}}};
        };
        f.receive(offer("4611731400430051336"));
        QCOMPARE(f.engine.connections.size(), 1u);
        auto& first = f.engine.connections[0]->handlers;
        // The fingerprint comes in lower case and is reported in upper case, as the expected
        // "1C:2D" below shows.
        first.onDtlsConnected("sha-256 1c:2d");
        first.onDtlsConnected("sha-256 1c:2d");  // the path came back: nothing new
        // A different certificate on the same connection is a change and is reported. Of the four
        // calls here, the repeated one is left out, which leaves three entries.
        first.onDtlsConnected("sha-256 FF:EE");
        first.onDtlsConnected(std::nullopt);
        QCOMPARE(said, (std::vector<std::string>{"p sha-256 1C:2D 483 669",
                                                 "p sha-256 FF:EE 411 125", "p unreadable"}));
        QVERIFY(f.log.signalingLines().contains(
            "The certificate of p cannot be read: no code to compare"));

        f.receive(offer("8817"));
        QVERIFY(QTest::qWaitFor([&] { return f.engine.connections.size() == 2u; }));
        QVERIFY(QTest::qWaitFor([&] { return f.sentOfType("answer").size() == 2u; }));
        // The fingerprint equals the first one of the old connection and is still reported. What
        // was last said belongs to the connection, so a replacement begins without it.
        f.engine.connections[1]->handlers.onDtlsConnected("sha-256 1C:2D");
        QCOMPARE(said.back(), "p sha-256 1C:2D 483 669");
        QCOMPARE(said.size(), 4u);
    }

    // A stream that holds a voice and a camera is the voice: handed on without the camera,
    // whose section receives no more, and still does not once our screen goes out on it.
    void aVoiceWithACameraIsTheVoiceAndTheCameraIsNotReceived() {
        ServiceFixture f;
        f.join();
        // Our share has to be running before the peer asks for it; otherwise the request further
        // down would have no screen to put on the camera's section.
        QCoro::waitFor(f.service.startScreenShare("screen-1", {}));
        std::vector<rtc::MediaStreamPtr> handed;
        f.service.onRemoteStream = [&](const std::string&, rtc::MediaStreamPtr stream) {
            handed.push_back(std::move(stream));
        };
        auto connection = create(f, "p", false);
        connection->state = rtc::SignalingState::Stable;
        auto camera = std::make_shared<FakeTransceiver>("video", nullptr, nullptr);
        // RecvOnly is how the section looks when the peer sends its camera on it and we send
        // nothing. The test sets it so that the change to Inactive can be seen.
        camera->direction = rtc::Direction::RecvOnly;
        connection->sections.push_back(camera);
        const auto both = std::make_shared<FakeStream>("mic-and-camera", 1, 1);
        // The transceiver is passed along with the stream, which lets the service switch off the
        // very section the camera came in on.
        connection->handlers.onTrack({{both}, camera});
        QCOMPARE(handed.size(), 1u);
        QCOMPARE(handed[0]->id(), "mic-and-camera");
        QCOMPARE(handed[0]->audioTracks().size(), 1u);
        QCOMPARE(handed[0]->videoTracks().size(), 0u);
        QCOMPARE(camera->direction, rtc::Direction::Inactive);

        // The screen goes out on the camera's existing section, which becomes SendOnly and not
        // SendRecv. Receiving stays refused, so after the stop it goes back to Inactive and not to
        // RecvOnly.
        f.receive(Json{{"type", "request-share"}, {"senderId", "p"}});
        QVERIFY(QTest::qWaitFor([&] { return camera->sent != nullptr; }));
        QCOMPARE(camera->direction, rtc::Direction::SendOnly);
        // This closes the offer that carried the screen. The stop that follows can then be applied
        // instead of waiting in the queue.
        f.receive(answerFrom("p"));
        f.receive(Json{{"type", "stop-watching"}, {"senderId", "p"}});
        QVERIFY(QTest::qWaitFor([&] { return camera->sent == nullptr; }));
        QCOMPARE(camera->direction, rtc::Direction::Inactive);
    }

    void floodsOfShareRequestsWaitAsOneChangeAndTheLatestWins() {
        ServiceFixture f;
        f.join();
        QCoro::waitFor(f.service.startScreenShare("screen-1", {}));
        auto connection = create(f, "p", true);  // negotiating until the answer
        for (int i = 0; i < 100; ++i) {
            f.receive(Json{{"type", "request-share"}, {"senderId", "p"}});
            f.receive(Json{{"type", "stop-watching"}, {"senderId", "p"}});
        }
        f.receive(Json{{"type", "request-share"}, {"senderId", "p"}});
        // The 201 messages sent while the offer is open leave one queued change. It is not one of
        // them kept back but the latest wish, which here is to watch.
        QCOMPARE(Access::queuedOperations(f.service, "p"), 1u);
        f.receive(answerFrom("p"));
        QVERIFY(QTest::qWaitFor([&] { return connection->videoSenderCount() == 1; }));

        // While the screen's offer is out, a request and its withdrawal: nothing is sent.
        QCOMPARE(f.sentOfType("offer", 2).size(), 2u);
        // Three more messages arrive while the offer is open and end on a stop, so again one
        // change waits. After the answer the screen is taken off.
        f.receive(Json{{"type", "stop-watching"}, {"senderId", "p"}});
        f.receive(Json{{"type", "request-share"}, {"senderId", "p"}});
        f.receive(Json{{"type", "stop-watching"}, {"senderId", "p"}});
        QCOMPARE(Access::queuedOperations(f.service, "p"), 1u);
        f.receive(answerFrom("p"));
        QVERIFY(QTest::qWaitFor([&] { return connection->videoSenderCount() == 0; }));
    }

    // Watching and stopping, a hundred times over, keep to the one section the first watch
    // made: stopping keeps it receiving, watching sends on it again; each change is offered
    // before the next is made.
    void aScreenWatchedAgainReusesItsSection() {
        ServiceFixture f;
        f.join();
        QCoro::waitFor(f.service.startScreenShare("screen-1", {}));
        auto connection = create(f, "p", false);
        connection->state = rtc::SignalingState::Stable;
        for (int i = 0; i < 100; ++i) {
            f.receive(Json{{"type", "request-share"}, {"senderId", "p"}});
            f.receive(Json{{"type", "stop-watching"}, {"senderId", "p"}});
            // The watch has opened an offer, so the stop is queued behind it and the screen is
            // still being sent.
            QCOMPARE(connection->videoSenderCount(), 1);  // the stop waits for the answer
            // This answer closes the watch's offer and lets the stop run, which opens an offer of
            // its own. The second answer closes that one and leaves the connection free for the
            // next round.
            f.receive(answerFrom("p"));
            QCOMPARE(connection->videoSenderCount(), 0);
            f.receive(answerFrom("p"));
        }
        // Each of the 100 rounds makes two offers, one for the watch and one for the stop.
        QCOMPARE(connection->offerOptions.size(), 200u);
        QCOMPARE(connection->videoSectionCount(), 1);
        // The section keeps receiving after a stop, unlike the one whose camera was refused, so
        // watching again brings it to SendRecv.
        QCOMPARE(connection->sections[0]->direction, rtc::Direction::RecvOnly);
        f.receive(Json{{"type", "request-share"}, {"senderId", "p"}});
        QCOMPARE(connection->sections[0]->direction, rtc::Direction::SendRecv);
        QCOMPARE(connection->sections[0]->stream->id(), "screen-1");
        f.receive(answerFrom("p"));
        f.receive(Json{{"type", "request-share"}, {"senderId", "p"}});  // sent already
        // The watch above made offer 201. The repeated request finds the screen already being sent
        // and must not open another negotiation.
        QCOMPARE(connection->offerOptions.size(), 201u);
    }

    // A stop and a watch that come together while the screen is sent (a watcher clicking
    // twice quickly): the watcher let its screen go with the stop, so the screen goes off
    // and comes back, each change offered, and reaches the watcher as a new track.
    void aStopAndAWatchTogetherSendTheScreenAnew() {
        ServiceFixture f;
        f.join();
        QCoro::waitFor(f.service.startScreenShare("screen-1", {}));
        auto connection = create(f, "p", false);
        connection->state = rtc::SignalingState::Stable;
        f.receive(Json{{"type", "request-share"}, {"senderId", "p"}});
        QCOMPARE(connection->offerOptions.size(), 1u);
        // While that offer is out:
        f.receive(Json{{"type", "stop-watching"}, {"senderId", "p"}});
        f.receive(Json{{"type", "request-share"}, {"senderId", "p"}});
        f.receive(answerFrom("p"));
        // The second offer is for the stop alone. If the stop and the watch were cancelled against
        // each other, the screen would simply go on being sent, and the watcher, having dropped
        // it, would get no new track.
        QVERIFY(QTest::qWaitFor([&] { return connection->offerOptions.size() == 2u; }));
        QCOMPARE(connection->videoSenderCount(), 0);
        QCOMPARE(connection->sections[0]->direction, rtc::Direction::RecvOnly);
        f.receive(answerFrom("p"));
        // The screen returns with a separate third offer, made only after the second is answered,
        // and on the same section as before.
        QVERIFY(QTest::qWaitFor([&] { return connection->offerOptions.size() == 3u; }));
        QCOMPARE(connection->videoSenderCount(), 1);
        QCOMPARE(connection->sections[0]->direction, rtc::Direction::SendRecv);
        QCOMPARE(connection->videoSectionCount(), 1);
    }

    // The bitrate chosen goes on every section that sends the screen, a new capture's in
    // place of the old one's; the watchers are those the screen goes to, told as they change.
    void aShareLimitsItsSectionsAndCountsItsWatchers() {
        ServiceFixture f;
        std::vector<std::size_t> told;
        // Set before joining, so the list holds every change from the start and can be compared as
        // a whole at the end.
        f.service.onScreenWatchersChanged = [&](std::size_t watchers) { told.push_back(watchers); };
        f.join();
        auto p = create(f, "p", false);
        auto q = create(f, "q", false);
        p->state = q->state = rtc::SignalingState::Stable;
        QCOMPARE(f.service.screenWatchers(), 0u);
        // The limit is given in thousands of bits per second and reaches the section in bits per
        // second: 500 becomes 500'000, and 8000 below becomes 8'000'000.
        QCoro::waitFor(f.service.startScreenShare("screen-1", {}, 500));
        f.receive(Json{{"type", "request-share"}, {"senderId", "p"}});
        f.receive(answerFrom("p"));
        QCOMPARE(p->sections[0]->maxBitrate, std::optional<std::int64_t>(500'000));
        QCOMPARE(f.service.screenWatchers(), 1u);
        f.receive(Json{{"type", "request-share"}, {"senderId", "q"}});
        f.receive(answerFrom("q"));
        QCOMPARE(q->sections[0]->maxBitrate, std::optional<std::int64_t>(500'000));
        QCOMPARE(f.service.screenWatchers(), 2u);
        QCOMPARE(f.service.screenWatcherIds(), (std::vector<std::string>{"p", "q"}));

        QCoro::waitFor(f.service.startScreenShare("screen-2", {}, 8000));
        // Neither watcher asks again: the new capture and its limit have to reach both sections on
        // their own.
        QVERIFY(QTest::qWaitFor([&] {
            return p->sections[0]->maxBitrate == 8'000'000 &&
                   q->sections[0]->maxBitrate == 8'000'000;
        }));
        f.receive(answerFrom("p"));
        f.receive(answerFrom("q"));
        // Starting without a limit has to clear the old one. If it were merely not set, both
        // sections would stay at 8'000'000.
        QCoro::waitFor(f.service.startScreenShare("screen-3", {}));  // no limit
        QVERIFY(QTest::qWaitFor(
            [&] { return !p->sections[0]->maxBitrate && !q->sections[0]->maxBitrate; }));
        f.receive(answerFrom("p"));
        f.receive(answerFrom("q"));
        QCOMPARE(f.service.screenWatchers(), 2u);

        f.receive(Json{{"type", "stop-watching"}, {"senderId", "p"}});
        // The count falls as soon as the stop is handled, before the peer has answered the offer
        // that results from it.
        QCOMPARE(f.service.screenWatchers(), 1u);
        QCOMPARE(f.service.screenWatcherIds(), std::vector<std::string>{"q"});
        f.receive(answerFrom("p"));
        f.receive(Json{{"type", "user-left"}, {"userId", "q"}});
        QCOMPARE(f.service.screenWatchers(), 0u);
        f.receive(Json{{"type", "request-share"}, {"senderId", "p"}});
        QCOMPARE(f.service.screenWatchers(), 1u);
        f.service.stopScreenShare();
        QCOMPARE(f.service.screenWatchers(), 0u);
        // The entries are p watching, q watching, p stopping, q leaving, p watching again and the
        // share ending. The two new captures in between add none, since the watchers stayed the
        // same.
        QCOMPARE(told, (std::vector<std::size_t>{1, 2, 1, 0, 1, 0}));
    }

    // A share that ends takes its screen off every connection, and a new capture replaces
    // the old one on those that still get it: a later watch sends again, and is offered.
    void aNewCaptureOrNoneReachesTheSectionsThatSend() {
        ServiceFixture f;
        f.join();
        auto connection = create(f, "p", false);
        connection->state = rtc::SignalingState::Stable;
        QCoro::waitFor(f.service.startScreenShare("screen-1", {}));
        f.receive(Json{{"type", "request-share"}, {"senderId", "p"}});
        f.receive(answerFrom("p"));
        QCOMPARE(connection->sections[0]->stream->id(), "screen-1");

        QCoro::waitFor(f.service.startScreenShare("screen-2", {}));
        // The running section is given the new capture without a new request, and it is still the
        // one sender.
        QCOMPARE(connection->sections[0]->stream->id(), "screen-2");
        QCOMPARE(connection->videoSenderCount(), 1);

        // The end of the share also ends the requests made for it. That is why the next share
        // below sends nothing until the peer asks again.
        f.service.stopScreenShare();
        QCOMPARE(connection->videoSenderCount(), 0);
        f.receive(answerFrom("p"));
        QCoro::waitFor(f.service.startScreenShare("screen-3", {}));
        QCOMPARE(connection->videoSenderCount(), 0);  // nobody asked yet
        // The number so far is kept so that the check covers the next watch alone, whatever offers
        // the earlier changes needed.
        const std::size_t offers = connection->offerOptions.size();
        f.receive(Json{{"type", "request-share"}, {"senderId", "p"}});
        QCOMPARE(connection->videoSenderCount(), 1);
        QCOMPARE(connection->sections[0]->stream->id(), "screen-3");
        QCOMPARE(connection->offerOptions.size(), offers + 1);
        QCOMPARE(connection->videoSectionCount(), 1);
    }

    void microphoneMute() {
        ServiceFixture f;
        f.service.toggleMic(true);  // nothing open yet: no effect, no error
        rtc::MediaStreamPtr local;
        // The stream the service hands out is kept, so the test looks at the same track that the
        // mute works on.
        f.service.onLocalStream = [&](rtc::MediaStreamPtr s) { local = s; };
        QCoro::waitFor(f.service.openUserMedia());
        QVERIFY(local);
        f.service.toggleMic(true);
        QVERIFY(!local->audioTracks()[0]->enabled());
        // Repeating the call leaves the microphone muted: the argument sets the state and does not
        // flip it.
        f.service.toggleMic(true);
        QVERIFY(!local->audioTracks()[0]->enabled());
        f.service.toggleMic(false);
        QVERIFY(local->audioTracks()[0]->enabled());
        QVERIFY(f.log.lines.isEmpty());
    }

    void microphoneFailureIsLoggedAndTheJoinGoesOn() {
        ServiceFixture f;
        f.engine.failing.insert("getUserMedia");
        bool announced = false;
        f.service.onLocalStream = [&](rtc::MediaStreamPtr) { announced = true; };
        // The failure does not reach the caller as an exception: it is logged, no local stream is
        // announced, and joining still works. Connections made afterwards simply carry no audio
        // section.
        QCoro::waitFor(f.service.openUserMedia());
        QCOMPARE(f.log.signalingLines(), QStringList{"Error opening user media: no microphone"});
        QVERIFY(!announced);
        f.join();
        QVERIFY(create(f, "p", false)->sections.empty());
    }

    void remoteMuteAndVolumeTouchOnlyThatPeersAudio() {
        ServiceFixture f;
        f.join();
        auto connection = create(f, "p", false);
        auto other = create(f, "q", false);
        auto voice = std::make_shared<FakeStream>("voice");
        auto screen = std::make_shared<FakeStream>("screen", 0, 1);
        auto otherVoice = std::make_shared<FakeStream>("other");
        // The streams are placed on the fakes directly and onTrack is never called, so muting and
        // volume have to find their tracks through the connection.
        connection->remote = {voice, screen};
        other->remote = {otherVoice};
        auto voiceTrack = std::static_pointer_cast<FakeTrack>(voice->audio[0]);

        f.service.muteRemoteAudio("p", true);
        QVERIFY(!voiceTrack->enabled());
        QVERIFY(screen->video[0]->enabled());
        QVERIFY(otherVoice->audio[0]->enabled());
        // A volume of zero is passed on as a volume and is not turned into a mute. Both values
        // reach the track unchanged and in order.
        f.service.setRemoteVolume("p", 0.0);
        f.service.setRemoteVolume("p", 0.37);
        QCOMPARE(voiceTrack->volumes, (std::vector<double>{0.0, 0.37}));
        QVERIFY(!voiceTrack->enabled());  // volume leaves the mute alone
        f.service.muteRemoteAudio("p", false);
        QVERIFY(voiceTrack->enabled());

        // An id without a connection is ignored quietly: the log count below would show an error
        // line.
        f.service.muteRemoteAudio("nobody", true);
        f.service.setRemoteVolume("nobody", 0.5);
        QVERIFY(f.log.lines.size() == 2);  // the two "Creating PC" lines only
    }
};

// This main function sets up an application without a graphical interface. The tests need no
// display, but they do need its event loop, which the waits and coroutines run on.
QTEST_GUILESS_MAIN(PeerMeshTest)
#include "peer_mesh_test.moc"
