/*
 * Talks JSON over a WebSocket for tests, queueing each text message as it arrives. The waiting
 * methods run the event loop until the queue holds what they want or time runs out, and take that
 * message out.
 */
#include "json_client.h"

#include <QSignalSpy>
#include <QTest>

namespace talvoro::testing {

JsonClient::JsonClient(const QString& origin, QObject* parent) : QObject(parent), socket(origin) {
    connect(&socket, &QWebSocket::textMessageReceived, this,
            [this](const QString& text) { received.push_back(Json::parse(text.toStdString())); });
}

bool JsonClient::open(const QUrl& url, int timeoutMs) {
    // The spy has to exist before the socket opens, or it could miss the signal.
    QSignalSpy connectedSpy(&socket, &QWebSocket::connected);
    socket.open(url);
    return connectedSpy.wait(timeoutMs);
}

std::optional<Json> JsonClient::next(int timeoutMs) {
    if (!QTest::qWaitFor([&] { return !received.empty(); }, timeoutMs)) {
        return std::nullopt;
    }
    Json message = std::move(received.front());
    received.pop_front();
    return message;
}

Json JsonClient::expect(const std::string& type, int timeoutMs) {
    const auto isWanted = [&](const Json& message) { return message["type"] == type; };
    if (!QTest::qWaitFor([&] { return std::any_of(received.begin(), received.end(), isWanted); },
                         timeoutMs)) {
        return nullptr;
    }
    // Takes the oldest match; messages before it stay queued, in order, for later calls.
    const auto it = std::find_if(received.begin(), received.end(), isWanted);
    Json message = std::move(*it);
    received.erase(it);
    return message;
}

// Takes the full `ms` even if such a message is already there, and one queued before the call also
// makes it false.
bool JsonClient::quietFor(const std::string& type, int ms) {
    QTest::qWait(ms);
    return std::none_of(received.begin(), received.end(),
                        [&](const Json& message) { return message["type"] == type; });
}

std::string JsonClient::login(const std::string& username, const Json& reconnectId,
                              const Json& token) {
    Json login{{"type", "login"}, {"username", username}, {"reconnectId", reconnectId}};
    if (!token.is_null()) {
        login["resumeToken"] = token;
    }
    send(login);
    // A timeout gives an empty id and leaves resumeToken as it was.
    const Json success = expect("login-success");
    if (success.is_null()) {
        return {};
    }
    resumeToken = success.value("resumeToken", "");
    return success["id"].get<std::string>();
}

}  // namespace talvoro::testing
