// The signaling server's transport: WebSocket (or TLS WebSocket) connections at "/ws" from
// allowed origins, each handed to the dispatcher, which checks what it sends before the
// room sees it. Sockets are accepted by a listener of our own, so that each counts against
// its address from the start and a handshake is held to a size and a time.
#pragma once

#include <QObject>
#include <QTimer>
#include <QWebSocketCorsAuthenticator>
#include <QWebSocketServer>
#include <unordered_map>
#include <unordered_set>

#include "server/dispatcher.h"
#include "server/gated_socket.h"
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
    [[nodiscard]] quint16 port() const { return m_listener.serverPort(); }
    [[nodiscard]] QString errorString() const { return m_listener.errorString(); }
    // Sockets accepted and not gone yet, connections among them.
    [[nodiscard]] std::size_t socketsHeld() const { return m_sockets.size(); }
    // See Room::keepRecord.
    void keepRoomRecord(RoomRecord record) { m_room.keepRecord(std::move(record)); }
    [[nodiscard]] Room& room() { return m_room; }

private:
    class Connection;
    // A socket from its acceptance on: what it counts as, and whether it became a connection.
    struct Accepted {
        QString address;  // its address key
        QString peer;     // address:port, for the log
        Admission admission;
        bool upgraded = false;  // handed over as a WebSocket
        Connection* connection = nullptr;
        std::uint64_t serial = 0;  // in order of acceptance
        bool makingRoom = false;   // closed to make room for a newer one
    };

    // Counts the socket against its address and starts its handshake, or closes it.
    void onAccepted(GatedSocket* socket);
    // Drops `socket` from the handshakes under way, unless a newer one took its `peer`.
    void forgetHandshake(const QString& peer, GatedSocket* socket);
    // At the overall cap, or out of descriptors: closes up to `count` of the oldest sockets
    // that have not logged in; returns how many, none when all are members.
    int makeRoom(int count, const QString& why);
    void onNewConnection();
    // The one cleanup of a connection that has ended, however it ended; once.
    void endConnection(Connection* connection);
    // Refuses the handshake of a page whose origin is not allowed, before any message.
    void checkOrigin(QWebSocketCorsAuthenticator* authenticator);
    // Pings every connection, and closes those silent for longer than the settings allow.
    void checkLiveness();
    // Ends a connection the server gives up on: a lost link, whose id waits out the grace.
    static void cutOff(Connection* connection, const QString& reason);
    // Holds off reading from a connection whose queue is over its limit, and cuts off one
    // far over it.
    void checkQueue(Connection* connection);
    void onWritten(Connection* connection, qint64 bytes);
    // Counts a frame of a message that is not complete yet against the server's budget.
    void onFrame(Connection* connection, qint64 bytes, bool last);

    ServerSettings m_settings;
    GatedListener m_listener;
    QWebSocketServer m_server;
    Room m_room;
    Dispatcher m_dispatcher;
    std::unordered_map<GatedSocket*, Accepted> m_sockets;  // accepted and not yet gone
    // Those of them not yet upgraded, by Accepted::peer: a burst of upgrades finds each
    // one's socket in one look-up, not in a walk over all sockets.
    std::unordered_map<QString, GatedSocket*> m_handshaking;
    std::unordered_set<Connection*> m_connections;
    QTimer m_livenessTimer;
    RefusalLog m_refusals;
    qint64 m_pendingFragmentBytes = 0;
    std::uint64_t m_acceptedCount = 0;
};

}  // namespace talvoro::server
