// A WebSocket relay between clients and a real signaling server that forwards every text
// frame both ways, except the first client frame matching a predicate the test arms: a
// server that loses one message, as a congested or restarting relay may. At the test's
// word it also takes its clients away from the room: every link cut, and none made. It
// can also change what clients send, as a peer of another WebRTC stack would have sent it.
#pragma once

#include <QObject>
#include <QWebSocket>
#include <QWebSocketServer>
#include <functional>
#include <memory>
#include <vector>

#include "common/json.h"

namespace talvoro::testing {

class DroppingProxy : public QObject {
    Q_OBJECT
public:
    // Listens on a free loopback port and relays each connection to `serverAddress`.
    explicit DroppingProxy(QString serverAddress);
    ~DroppingProxy() override;

    [[nodiscard]] QString address() const {
        return QString("127.0.0.1:%1").arg(m_server.serverPort());
    }
    // The next client message (a JSON object) for which `wanted` holds is dropped, once.
    void dropNext(std::function<bool(const Json&)> wanted);
    // Away: every link is cut without a word to either side, as a network that goes does,
    // and each new connection is cut as it comes; back: links are made again.
    void setAway(bool away);
    // Every client message (a JSON object) passes through `rewrite` from now on.
    void rewrite(std::function<void(Json&)> rewrite) { m_rewrite = std::move(rewrite); }
    // The messages dropped so far.
    [[nodiscard]] const std::vector<Json>& dropped() const { return m_dropped; }

private:
    struct Link {
        std::unique_ptr<QWebSocket> client;
        std::unique_ptr<QWebSocket> server;
        QStringList pending;  // client frames that came before the server's side was open
    };
    void accept();
    void fromClient(Link* link, const QString& received);
    void close(Link* link);

    QString m_serverAddress;
    QWebSocketServer m_server;
    std::vector<std::unique_ptr<Link>> m_links;
    std::function<bool(const Json&)> m_dropWanted;
    std::function<void(Json&)> m_rewrite;
    std::vector<Json> m_dropped;
    bool m_away = false;
};

}  // namespace talvoro::testing
