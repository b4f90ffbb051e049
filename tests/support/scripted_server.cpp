/*
 * Accepts WebSocket clients on a free loopback port and keeps their sockets in order of arrival,
 * while the recorded frames belong to the newest one. The handlers run only while an event loop
 * spins, which the two wait methods provide.
 */
#include "scripted_server.h"

#include <QTest>

namespace talvoro::testing {

ScriptedServer::ScriptedServer() : m_server("scripted", QWebSocketServer::NonSecureMode) {
    m_server.listen(QHostAddress::LocalHost, 0);
    connect(&m_server, &QWebSocketServer::newConnection, this, [this] {
        while (QWebSocket* socket = m_server.nextPendingConnection()) {
            socket->setParent(this);  // ours to delete
            clients.append(socket);
            frames.clear();
            connect(socket, &QWebSocket::textMessageReceived, this,
                    [this, socket](const QString& text) {
                        // After a reconnect, a late frame from the earlier socket is dropped here.
                        if (socket == clients.last()) {
                            frames.append(text);
                        }
                    });
        }
    });
}

bool ScriptedServer::waitForConnections(int count, int timeoutMs) {
    return QTest::qWaitFor([&] { return clients.size() >= count; }, timeoutMs);
}

bool ScriptedServer::waitForFrames(int count, int timeoutMs) {
    return QTest::qWaitFor([&] { return frames.size() >= count; }, timeoutMs);
}

// Needs at least one accepted client, so wait for a connection first.
void ScriptedServer::sendText(const QString& text) {
    clients.last()->sendTextMessage(text);
}

void ScriptedServer::closeClient() {
    clients.last()->close();
}

}  // namespace talvoro::testing
