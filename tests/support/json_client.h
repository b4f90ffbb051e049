// A bare WebSocket client speaking JSON, for driving the server directly in tests.
#pragma once

#include <QObject>
#include <QUrl>
#include <QWebSocket>
#include <deque>
#include <optional>

#include "common/json.h"

namespace talvoro::testing {

class JsonClient : public QObject {
    Q_OBJECT
public:
    // `origin`: the Origin header of the handshake, as a web page's; none when empty.
    explicit JsonClient(const QString& origin = {}, QObject* parent = nullptr);

    [[nodiscard]] bool open(const QUrl& url, int timeoutMs = 5000);
    void send(const Json& message) {
        socket.sendTextMessage(QString::fromStdString(message.dump()));
    }
    void sendText(const QString& text) { socket.sendTextMessage(text); }

    // The next message received, waiting up to `timeoutMs`.
    std::optional<Json> next(int timeoutMs = 5000);
    // The next message of `type`, skipping others; null when none comes in time.
    Json expect(const std::string& type, int timeoutMs = 5000);
    // True when no message of `type` arrives within `ms`.
    bool quietFor(const std::string& type, int ms);
    // Sends "login" (with "resumeToken" unless null) and returns the id of the
    // "login-success", whose token it keeps in `resumeToken`.
    std::string login(const std::string& username, const Json& reconnectId = nullptr,
                      const Json& token = nullptr);

    [[nodiscard]] bool connected() const {
        return socket.state() == QAbstractSocket::ConnectedState;
    }

    QWebSocket socket;
    std::deque<Json> received;
    std::string resumeToken;
};

}  // namespace talvoro::testing
