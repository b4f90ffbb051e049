// The signaling server's transport: WebSocket (or TLS WebSocket) connections at "/ws" from
// allowed origins, each handed to the dispatcher, which checks what it sends before the
// room sees it.
#pragma once

#include <QObject>
#include <QTimer>
#include <QWebSocketCorsAuthenticator>
#include <QWebSocketServer>
#include <unordered_set>

#include "server/dispatcher.h"
#include "server/refusal_log.h"
#include "server/room.h"
#include "server/settings.h"

namespace talvoro::server {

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
    // Refuses the handshake of a page whose origin is not allowed, before any message.
    void checkOrigin(QWebSocketCorsAuthenticator* authenticator);
    // Pings every connection, and closes those silent for longer than the settings allow.
    void checkLiveness();

    ServerSettings m_settings;
    QWebSocketServer m_server;
    Room m_room;
    Dispatcher m_dispatcher;
    std::unordered_set<Connection*> m_connections;
    QTimer m_livenessTimer;
    RefusalLog m_refusals;
};

}  // namespace talvoro::server
