// The signaling server's transport: WebSocket (or TLS WebSocket) connections at "/ws",
// each checked and rate-limited before anything it sends reaches the room.
#pragma once

#include <QObject>
#include <QSslConfiguration>
#include <QWebSocketServer>
#include <chrono>
#include <optional>
#include <unordered_set>

#include "server/room.h"

namespace talvoro::server {

struct ServerSettings {
    std::chrono::milliseconds grace{10'000};
    qint64 maxMessageBytes = 64 * 1024;
    double messagesPerSecond = 100;  // sustained rate per connection
    double messageBurst = 200;       // what a connection may send at once
    std::optional<QSslConfiguration> tls;
};

class SignalingServer : public QObject {
    Q_OBJECT
public:
    explicit SignalingServer(ServerSettings settings, QObject* parent = nullptr);
    ~SignalingServer() override;

    bool listen(const QHostAddress& address, quint16 port);
    [[nodiscard]] quint16 port() const { return m_server.serverPort(); }
    [[nodiscard]] QString errorString() const { return m_server.errorString(); }

private:
    class Connection;

    void onNewConnection();
    void handleText(Connection& connection, const QString& text);
    void handleMessage(Connection& connection, Json message);
    void drop(const Connection& connection, const QString& reason);

    ServerSettings m_settings;
    QWebSocketServer m_server;
    Room m_room;
    std::unordered_set<Connection*> m_connections;
};

}  // namespace talvoro::server
