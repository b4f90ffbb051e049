#include "json_client.h"

#include <QSignalSpy>
#include <QTest>

namespace talvoro::testing {

JsonClient::JsonClient(QObject* parent) : QObject(parent) {
    connect(&socket, &QWebSocket::textMessageReceived, this, [this](const QString& text) {
        received.push_back(Json::parse(text.toStdString()));
    });
}

bool JsonClient::open(const QUrl& url, int timeoutMs) {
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
    const auto it = std::find_if(received.begin(), received.end(), isWanted);
    Json message = std::move(*it);
    received.erase(it);
    return message;
}

bool JsonClient::quietFor(const std::string& type, int ms) {
    QTest::qWait(ms);
    return std::none_of(received.begin(), received.end(),
                        [&](const Json& message) { return message["type"] == type; });
}

std::string JsonClient::login(const std::string& username, const Json& reconnectId) {
    send(Json{{"type", "login"}, {"username", username}, {"reconnectId", reconnectId}});
    const Json success = expect("login-success");
    return success.is_null() ? std::string() : success["id"].get<std::string>();
}

}  // namespace talvoro::testing
