// A WebSocket server driven by the test: it records every frame a client sends and sends
// whatever the test tells it to, for the cases a real signaling server never produces.
#pragma once

#include <QList>
#include <QObject>
#include <QWebSocket>
#include <QWebSocketServer>

#include "common/json.h"

namespace talvoro::testing {

class ScriptedServer : public QObject {
    Q_OBJECT
public:
    ScriptedServer();

    [[nodiscard]] QString address() const {
        return QString("127.0.0.1:%1").arg(m_server.serverPort());
    }
    // Waits until `count` clients have connected in all.
    bool waitForConnections(int count, int timeoutMs = 5000);
    // Waits until the latest client has sent `count` frames.
    bool waitForFrames(int count, int timeoutMs = 5000);

    void sendText(const QString& text);
    void send(const Json& message) { sendText(QString::fromStdString(message.dump())); }
    // Drops the latest client's connection.
    void closeClient();

    QList<QWebSocket*> clients;
    QStringList frames;  // text frames from the latest client

private:
    QWebSocketServer m_server;
};

}  // namespace talvoro::testing
