#include "server/signaling_server.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketCorsAuthenticator>
#include <vector>

#include "server/address_key.h"
#include "server/host_certificate.h"
#include "server/network_text.h"
#include "server/server_log.h"

namespace talvoro::server {

namespace {

// Far beyond any client's handshake, cookies of a web page's site included; Qt alone
// would take some 800 KB of header lines from each socket.
constexpr qint64 kMaxHandshakeBytes = 32 * 1024;
// The longest header of a WebSocket frame.
constexpr qint64 kFrameHeaderBytes = 14;

// A little over the largest message we take, so that one just over it is dropped with a
// line in the log; anything larger, or a message in fragments that grows larger, closes
// the connection before it holds more.
quint64 incomingLimit(qint64 maxMessageBytes) {
    return static_cast<quint64>(maxMessageBytes + maxMessageBytes / 8);
}
// Before its login a connection has nothing larger to say than the login: a name, a token
// and a password. Frames over this close it before they are read, so that many connections
// that never log in hold little each.
constexpr quint64 kLoginLimit = 8 * 1024;

void setIncomingLimit(QWebSocket* socket, GatedSocket* transport, quint64 limit) {
    socket->setMaxAllowedIncomingMessageSize(limit);
    socket->setMaxAllowedIncomingFrameSize(limit);
    // The WebSocket reads a frame only once all of it is there: what is read ahead holds
    // one frame, and while the connection is held off, no more.
    transport->setReadBufferSize(static_cast<qint64>(limit) + kFrameHeaderBytes);
}

}  // namespace

// One client connection: its socket, and the deadlines for its login and its queue. Once
// ended (see SignalingServer::endConnection) it sends nothing more and queues nothing,
// whatever still holds it until its WebSocket is gone.
class SignalingServer::Connection : public Client {
public:
    Connection(QWebSocket* socket, GatedSocket* transport, QString peer, qint64 maxQueuedBytes)
        : socket(socket),
          transport(transport),
          peer(std::move(peer)),
          maxQueuedBytes(maxQueuedBytes) {
        loginDeadline.setSingleShot(true);
        drainDeadline.setSingleShot(true);
        lastHeard.start();
    }

    // Whatever a client does not read piles up in its queue; see checkQueue.
    void send(const std::string& text) override {
        if (cut || ended) {
            return;
        }
        socket->sendTextMessage(QString::fromStdString(text));
        if (onQueueChanged) {
            onQueueChanged();
        }
    }

    void close() override {
        closedByServer = true;
        if (!ended) {
            socket->close(QWebSocketProtocol::CloseCodePolicyViolated);
        }
    }

    // Counted as they go on the wire: over TLS, what waits encrypted too.
    [[nodiscard]] qint64 queuedBytes() const override {
        if (ended || transport == nullptr) {
            return 0;
        }
        return transport->bytesToWrite() + transport->encryptedBytesToWrite();
    }
    [[nodiscard]] qint64 writtenBytes() const override { return written; }

    [[nodiscard]] QString name() const override {
        return id.empty() ? peer : QString::fromStdString(id);
    }

    QWebSocket* socket;
    QPointer<GatedSocket> transport;  // the socket under it, owned by it
    const QString peer;               // address:port, kept: a socket that is gone has none
    const qint64 maxQueuedBytes;
    qint64 written = 0;               // bytes that went on the wire so far
    qint64 pendingFragmentBytes = 0;  // of a message whose last frame has not come yet
    bool cut = false;                 // the server gave up on it; nothing more is queued
    bool closedByServer = false;
    bool ended = false;
    std::function<void()> onQueueChanged;
    QTimer loginDeadline;
    QTimer drainDeadline;     // while reading from it is held off
    QElapsedTimer lastHeard;  // since the last message or answer to a ping
};

SignalingServer::SignalingServer(ServerSettings settings, QObject* parent)
    : QObject(parent),
      m_settings(std::move(settings)),
      m_server(QStringLiteral("talvoro-server"),
               m_settings.tls ? QWebSocketServer::SecureMode : QWebSocketServer::NonSecureMode),
      m_room(m_settings.grace, m_settings.limits, m_settings.iceServers),
      m_dispatcher(m_settings, m_room) {
    m_server.setHandshakeTimeout(m_settings.handshakeTimeout);
    connect(&m_listener, &GatedListener::accepted, this, &SignalingServer::onAccepted);
    // What waits in the kernel's queue gets the descriptors of connections that may never
    // log in; the listener tries again in a moment.
    connect(&m_listener, &GatedListener::outOfDescriptors, this, [this] {
        makeRoom(kAcceptsPerRound, "out of file descriptors (see --max-connections)");
    });
    connect(&m_server, &QWebSocketServer::originAuthenticationRequired, this,
            &SignalingServer::checkOrigin);
    connect(&m_server, &QWebSocketServer::newConnection, this, &SignalingServer::onNewConnection);
    connect(&m_livenessTimer, &QTimer::timeout, this, &SignalingServer::checkLiveness);
    m_livenessTimer.start(m_settings.silenceTimeout / 3);
}

SignalingServer::~SignalingServer() {
    m_listener.close();
    std::vector<QPointer<GatedSocket>> transports;
    for (auto& [socket, accepted] : m_sockets) {
        socket->disconnect(this);
        for (QObject* child : socket->children()) {
            child->disconnect(this);
        }
        transports.emplace_back(socket);
    }
    std::unordered_set<Connection*> connections = m_connections;  // ended ones too
    for (auto& [socket, accepted] : m_sockets) {
        if (accepted.connection != nullptr) {
            connections.insert(accepted.connection);
        }
    }
    for (Connection* connection : connections) {
        connection->socket->disconnect(this);
        delete connection->socket;
        delete connection;
    }
    for (const QPointer<GatedSocket>& transport : transports) {
        delete transport.data();
    }
}

void SignalingServer::forgetHandshake(const QString& peer, GatedSocket* socket) {
    if (const auto it = m_handshaking.find(peer);
        it != m_handshaking.end() && it->second == socket) {
        m_handshaking.erase(it);
    }
}

bool SignalingServer::listen(const QHostAddress& address, quint16 port) {
    return m_listener.listen(address, port);
}

int SignalingServer::makeRoom(int count, const QString& why) {
    std::vector<std::pair<std::uint64_t, GatedSocket*>> candidates;
    for (auto& [socket, accepted] : m_sockets) {
        if (!accepted.makingRoom &&
            (accepted.connection == nullptr || accepted.connection->id.empty())) {
            candidates.emplace_back(accepted.serial, socket);
        }
    }
    const auto closing = std::min<std::size_t>(candidates.size(), static_cast<std::size_t>(count));
    std::partial_sort(candidates.begin(), candidates.begin() + static_cast<qsizetype>(closing),
                      candidates.end());
    for (std::size_t i = 0; i < closing; ++i) {
        m_sockets.at(candidates[i].second).makingRoom = true;
        // Later, not while the WebSocket server may be inside it.
        QMetaObject::invokeMethod(candidates[i].second, &QAbstractSocket::abort,
                                  Qt::QueuedConnection);
    }
    m_refusals.refused("making room " + why,
                       closing > 0
                           ? QString("%1: closing the oldest connections that have not "
                                     "logged in, to let new ones in")
                                 .arg(why)
                           : QString("%1, all of members: refusing new connections").arg(why));
    return static_cast<int>(closing);
}

void SignalingServer::onAccepted(GatedSocket* socket) {
    const QString address = addressKey(socket->peerAddress(), m_settings.limits.ipv6PrefixLength);
    const Admission admission = m_dispatcher.socketAccepted(address);
    // Only a socket its address may have makes room: one over its address's limit must not
    // close others'.
    if (admission != Admission::Dropped && m_sockets.size() >= m_settings.maxConnections &&
        makeRoom(1, QString("at --max-connections %1").arg(m_settings.maxConnections)) == 0) {
        m_dispatcher.socketClosed(address, admission);
        socket->abort();
        socket->deleteLater();
        return;
    }
    if (admission == Admission::Dropped) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    const QString peer =
        QString("%1:%2").arg(socket->peerAddress().toString()).arg(socket->peerPort());
    m_sockets.emplace(socket,
                      Accepted{address, peer, admission, false, nullptr, ++m_acceptedCount, false});
    m_handshaking.insert_or_assign(peer, socket);
    // Whoever deletes it (the WebSocket server after a failed handshake, its WebSocket, or
    // we), its address gets its place back, and a connection on it ends. Told by a child of
    // its own: a WebSocket cuts every connection of its socket's signals as it goes.
    auto* lifetime = new QObject(socket);
    connect(lifetime, &QObject::destroyed, this, [this, socket] {
        const auto it = m_sockets.find(socket);
        if (it == m_sockets.end()) {
            return;
        }
        if (Connection* connection = it->second.connection) {
            endConnection(connection);
            connection->socket->deleteLater();
        }
        forgetHandshake(it->second.peer, socket);
        m_dispatcher.socketClosed(it->second.address, it->second.admission);
        m_sockets.erase(it);
    });
    const auto upgraded = [this, socket] {
        const auto it = m_sockets.find(socket);
        return it != m_sockets.end() && it->second.upgraded;
    };
    // A socket that ends during its handshake goes, unless the WebSocket server has taken
    // it meanwhile: a handshake and a close read together end as the upgrade is made, and
    // its WebSocket then owns it (see onNewConnection).
    connect(socket, &QAbstractSocket::disconnected, this, [socket, upgraded] {
        QMetaObject::invokeMethod(
            socket,
            [socket, upgraded] {
                if (!upgraded()) {
                    delete socket;
                }
            },
            Qt::QueuedConnection);
    });
    // A handshake gets a few seconds, TLS included, and a bounded size: the read buffer
    // holds no more than that, and one that fills it without ending is refused.
    socket->setReadBufferSize(kMaxHandshakeBytes);
    auto* deadline = new QTimer(socket);
    deadline->setSingleShot(true);
    connect(deadline, &QTimer::timeout, this, [this, socket, upgraded] {
        if (!upgraded()) {
            m_refusals.refused(
                "handshake time " + socket->peerAddress().toString(),
                QString("closing %1: no handshake in time").arg(socket->peerAddress().toString()));
            socket->abort();
        }
    });
    deadline->start(m_settings.handshakeTimeout);
    connect(socket, &QIODevice::readyRead, this, [this, socket, upgraded] {
        if (!upgraded() && socket->bytesAvailable() >= kMaxHandshakeBytes &&
            !socket->peek(kMaxHandshakeBytes).contains("\r\n\r\n")) {
            m_refusals.refused("handshake size " + socket->peerAddress().toString(),
                               QString("closing %1: handshake over %2 bytes")
                                   .arg(socket->peerAddress().toString())
                                   .arg(kMaxHandshakeBytes));
            // Not while the WebSocket server may still be reading it.
            QMetaObject::invokeMethod(socket, &QAbstractSocket::abort, Qt::QueuedConnection);
        }
    });
    if (m_settings.tls &&
        !(m_settings.plainFromThisMachine && isThisMachine(socket->peerAddress()))) {
        socket->setSslConfiguration(*m_settings.tls);
        connect(socket, &QSslSocket::encrypted, this,
                [this, socket] { m_server.handleConnection(socket); });
        connect(socket, &QSslSocket::sslErrors, this,
                [this, socket](const QList<QSslError>& errors) {
                    m_refusals.refused(
                        "tls " + socket->peerAddress().toString(),
                        QString("TLS error from %1: %2")
                            .arg(socket->peerAddress().toString(), errors.value(0).errorString()));
                });
        socket->startServerEncryption();
    } else {
        m_server.handleConnection(socket);
    }
}

void SignalingServer::onNewConnection() {
    while (QWebSocket* socket = m_server.nextPendingConnection()) {
        const auto handshaking = m_handshaking.find(
            QString("%1:%2").arg(socket->peerAddress().toString()).arg(socket->peerPort()));
        if (handshaking == m_handshaking.end()) {  // not one of ours: cannot be
            socket->abort();
            socket->deleteLater();
            continue;
        }
        GatedSocket* transport = handshaking->second;
        m_handshaking.erase(handshaking);
        Accepted& accepted = m_sockets.at(transport);
        accepted.upgraded = true;
        // The WebSocket owns its transport; should it leave it behind, it goes too.
        connect(socket, &QObject::destroyed, this, [transport = QPointer<GatedSocket>(transport)] {
            if (transport) {
                transport->deleteLater();
            }
        });
        if (socket->requestUrl().path() != QLatin1String("/ws")) {
            m_refusals.refused("path " + accepted.address,
                               QString("refused %1: path \"%2\"")
                                   .arg(socket->peerAddress().toString(),
                                        printable(socket->requestUrl().path().toStdString())));
            socket->close(QWebSocketProtocol::CloseCodePolicyViolated);
            socket->deleteLater();
            continue;
        }
        setIncomingLimit(socket, transport, kLoginLimit);
        auto* connection =
            new Connection(socket, transport, accepted.peer, m_settings.limits.maxQueuedBytes);
        connection->address = accepted.address;
        connection->overAddressLimit = accepted.admission == Admission::Refused;
        accepted.connection = connection;
        m_connections.insert(connection);
        connection->onQueueChanged = [this, connection] { checkQueue(connection); };
        m_dispatcher.connectionOpened(*connection);

        connect(&connection->loginDeadline, &QTimer::timeout, this, [connection] {
            if (connection->id.empty()) {
                serverLog(QString("closing %1: no login in time").arg(connection->name()));
                connection->close();
            }
        });
        connection->loginDeadline.start(m_settings.loginTimeout);
        connect(&connection->drainDeadline, &QTimer::timeout, this, [this, connection] {
            cutOff(connection, QString("%1 bytes queued for %2 s")
                                   .arg(connection->queuedBytes())
                                   .arg(m_settings.drainTimeout.count() / 1000.0));
        });

        connect(socket, &QWebSocket::textMessageReceived, this,
                [this, connection, socket, transport](const QString& text) {
                    connection->lastHeard.restart();
                    const bool wasMember = !connection->id.empty();
                    m_dispatcher.handleText(*connection, text.toUtf8());
                    if (!wasMember && !connection->id.empty()) {
                        setIncomingLimit(socket, transport,
                                         incomingLimit(m_settings.maxMessageBytes));
                    }
                });
        connect(socket, &QWebSocket::binaryMessageReceived, this, [this, connection] {
            connection->lastHeard.restart();
            m_dispatcher.handleBinary(*connection);
        });
        connect(socket, &QWebSocket::pong, this, [connection] { connection->lastHeard.restart(); });
        connect(socket, &QWebSocket::textFrameReceived, this,
                [this, connection](const QString& frame, bool last) {
                    onFrame(connection, frame.size() * qint64(sizeof(QChar)), last);
                });
        connect(socket, &QWebSocket::binaryFrameReceived, this,
                [this, connection](const QByteArray& frame, bool last) {
                    onFrame(connection, frame.size(), last);
                });
        // After the WebSocket has read what came (its own connection is queued too): the
        // answers to pings it wrote count like any other byte.
        // With the WebSocket as the context, since the connection goes with it.
        connect(
            transport, &QIODevice::readyRead, socket,
            [this, connection] { checkQueue(connection); }, Qt::QueuedConnection);
        connect(transport, &QIODevice::bytesWritten, socket,
                [this, connection, transport](qint64 bytes) {
                    if (!transport->isEncrypted()) {
                        onWritten(connection, bytes);
                    }
                });
        connect(transport, &QSslSocket::encryptedBytesWritten, socket,
                [this, connection](qint64 bytes) { onWritten(connection, bytes); });
        // Said when either side starts the closing handshake; a link that is lost ends
        // without it. A close frame that came with the end of the stream may be read after
        // the socket has reported the end.
        connect(socket, &QWebSocket::aboutToClose, this, [this, connection] {
            connection->closedOnPurpose = !connection->closedByServer;
            if (connection->ended && connection->closedOnPurpose) {
                m_dispatcher.closedAfterEnding(*connection);
            }
        });
        connect(socket, &QWebSocket::disconnected, this, [this, connection, socket] {
            // Closed by the WebSocket itself, for a message too large or a broken frame: the
            // server ended it, not the user. Read as a number: a client may close with any
            // code, and Qt keeps it in an enumeration that has no name for most of them.
            const int code = static_cast<int>(socket->closeCode());
            if (code == QWebSocketProtocol::CloseCodeTooMuchData ||
                code == QWebSocketProtocol::CloseCodeProtocolError ||
                code == QWebSocketProtocol::CloseCodeWrongDatatype) {
                connection->closedOnPurpose = false;
            }
            endConnection(connection);
            socket->deleteLater();
        });
        // The socket may still speak until it is gone; its connection lives as long.
        connect(socket, &QObject::destroyed, this, [this, connection, transport] {
            if (const auto it = m_sockets.find(transport);
                it != m_sockets.end() && it->second.connection == connection) {
                it->second.connection = nullptr;
            }
            endConnection(connection);
            delete connection;
        });
        // Its socket ended before it was handed over: its WebSocket will say nothing of it.
        if (transport->state() != QAbstractSocket::ConnectedState) {
            endConnection(connection);
            socket->deleteLater();
        }
    }
}

// Every way a connection ends comes here, once: its WebSocket closing, its socket going
// before its WebSocket does, or a socket that had ended before the upgrade was done.
void SignalingServer::endConnection(Connection* connection) {
    if (connection->ended) {
        return;
    }
    connection->ended = true;
    connection->loginDeadline.stop();
    connection->drainDeadline.stop();
    m_dispatcher.connectionEnded(*connection);
    onFrame(connection, 0, true);
    m_connections.erase(connection);
}

void SignalingServer::checkQueue(Connection* connection) {
    if (connection->cut || connection->ended) {
        return;
    }
    const qint64 queued = connection->queuedBytes();
    const qint64 limit = connection->maxQueuedBytes;
    if (queued > 2 * limit) {
        cutOff(connection, QString("%1 bytes queued, over the limit").arg(queued));
    } else if (queued > limit && !connection->transport->paused()) {
        // What it sends waits until it has read what it was sent, pings included.
        connection->transport->setPaused(true);
        connection->drainDeadline.start(m_settings.drainTimeout);
        m_refusals.refused("queue " + connection->name(),
                           QString("holding off %1: %2 bytes queued, over the limit")
                               .arg(connection->name())
                               .arg(queued));
    }
}

void SignalingServer::onWritten(Connection* connection, qint64 bytes) {
    connection->written += bytes;
    connection->relays.written(connection->written);
    if (connection->transport != nullptr && connection->transport->paused() && !connection->cut &&
        connection->queuedBytes() <= connection->maxQueuedBytes / 2) {
        connection->drainDeadline.stop();
        connection->transport->setPaused(false);
    }
}

void SignalingServer::onFrame(Connection* connection, qint64 bytes, bool last) {
    if (last) {
        m_pendingFragmentBytes -= connection->pendingFragmentBytes;
        connection->pendingFragmentBytes = 0;
        return;
    }
    connection->pendingFragmentBytes += bytes;
    m_pendingFragmentBytes += bytes;
    if (m_pendingFragmentBytes > m_settings.maxPendingFragmentBytes) {
        m_pendingFragmentBytes -= connection->pendingFragmentBytes;
        connection->pendingFragmentBytes = 0;
        cutOff(connection, "unfinished messages over the server's budget");
    }
}

void SignalingServer::cutOff(Connection* connection, const QString& reason) {
    if (connection->cut || connection->ended) {
        return;
    }
    connection->cut = true;
    connection->closedByServer = true;
    serverLog(QString("closing %1: %2").arg(connection->name(), reason));
    // Later, not inside a delivery to the room: ending the connection changes the room.
    QMetaObject::invokeMethod(connection->socket, &QWebSocket::abort, Qt::QueuedConnection);
}

void SignalingServer::checkOrigin(QWebSocketCorsAuthenticator* authenticator) {
    const QString origin = authenticator->origin();
    // Native clients send no Origin; a browser always does, for the page that opens the socket.
    const bool allowed = origin.isEmpty() || m_settings.allowedOrigins.contains(origin);
    authenticator->setAllowed(allowed);
    if (!allowed) {
        m_refusals.refused(
            "origin",
            QString("refused a handshake from origin \"%1\": not allowed by --allow-origin")
                .arg(printable(origin.toStdString())));
    }
}

void SignalingServer::checkLiveness() {
    for (Connection* connection : m_connections) {
        if (std::chrono::milliseconds(connection->lastHeard.elapsed()) >
            m_settings.silenceTimeout) {
            cutOff(connection,
                   QString("silent for %1 s").arg(connection->lastHeard.elapsed() / 1000));
        } else if (!connection->cut) {
            connection->socket->ping();
            checkQueue(connection);
        }
    }
}

}  // namespace talvoro::server
