// A signaling service on a fake engine, connected to a scripted server that records
// everything it sends, with the service's log captured.
#pragma once

#include <QTest>

#include "fake_engine.h"
#include "log_capture.h"
#include "scripted_server.h"
#include "signaling_test_access.h"

namespace talvoro::testing {

struct ServiceFixture {
    explicit ServiceFixture(SignalingSettings settings = fastSettings())
        : service(engine, std::move(settings)) {}

    static SignalingSettings fastSettings() {
        SignalingSettings settings;
        settings.iceConfiguration = Json{{"iceServers", Json::array()}};
        settings.reconnectPeriod = std::chrono::milliseconds(100);
        settings.negotiation.answerTimeout = std::chrono::seconds(60);  // tests answer, or not
        settings.watchNetworkChanges = false;                  // tests tell of changes themselves
        settings.handshakeTimeout = std::chrono::seconds(60);  // tests tell of handshakes, or not
        return settings;
    }

    // Connects, waits for the login frame and answers it with `id`.
    void join(const std::string& id = "me") {
        service.connect(server.address().toStdString(), "tester");
        QVERIFY(server.waitForFrames(1));
        server.send(Json{{"type", "login-success"}, {"id", id}});
        QVERIFY(QTest::qWaitFor([&] { return service.myId() == id; }));
        server.frames.clear();
        log.clear();
    }

    // Handles one incoming message to completion.
    void receive(const Json& message) {
        QCoro::waitFor(
            SignalingTestAccess::handleMessage(service, QString::fromStdString(message.dump())));
    }

    // A connection made by answering the peer's offer, stable since; what was sent for it
    // is cleared.
    std::shared_ptr<FakePeerConnection> answeredConnection(const std::string& peerId) {
        receive(Json{{"type", "offer"},
                     {"senderId", peerId},
                     {"payload", {{"sdp", "remote-offer"}, {"type", "offer"}}}});
        server.frames.clear();
        return std::static_pointer_cast<FakePeerConnection>(
            SignalingTestAccess::connection(service, peerId));
    }

    // The messages the service has sent since `join`, waiting for at least `count`.
    std::vector<Json> sent(int count = 0) {
        server.waitForFrames(count, 2000);
        std::vector<Json> result;
        for (const QString& frame : server.frames) {
            result.push_back(Json::parse(frame.toStdString()));
        }
        return result;
    }

    std::vector<Json> sentOfType(const std::string& type, int atLeast = 0) {
        (void)QTest::qWaitFor(
            [&] {  // callers check what arrived
                int found = 0;
                for (const QString& frame : server.frames) {
                    found += Json::parse(frame.toStdString())["type"] == type;
                }
                return found >= atLeast;
            },
            2000);
        std::vector<Json> result;
        for (const Json& message : sent()) {
            if (message["type"] == type) {
                result.push_back(message);
            }
        }
        return result;
    }

    LogCapture log;
    FakeEngine engine;
    ScriptedServer server;
    SignalingService service;
};

}  // namespace talvoro::testing
