#include "server/signaling_server.h"

#include <QElapsedTimer>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketCorsAuthenticator>
#include <vector>

#include "server/network_text.h"
#include "server/server_log.h"

namespace talvoro::server {

namespace {

// Far above any message of the protocol; larger ones close the connection outright.
constexpr quint64 kIncomingLimitFactor = 16;

}  // namespace

// One client connection: its socket, and the deadline for its login.
class SignalingServer::Connection : public Client {
public:
    Connection(QWebSocket* socket, qint64 maxQueuedBytes)
        : socket(socket), maxQueuedBytes(maxQueuedBytes) {
        address = socket->peerAddress().toString();
        loginDeadline.setSingleShot(true);
        lastHeard.start();
    }

    // A client that does not read lets what is sent to it pile up here; past the limit it is
    // cut off, once, and nothing more is queued for it.
    void send(const std::string& text) override {
        if (overflowed) {
            return;
        }
        socket->sendTextMessage(QString::fromStdString(text));
        if (socket->bytesToWrite() > maxQueuedBytes) {
            overflowed = true;
            serverLog(QString("closing %1: %2 bytes queued, over the limit")
                          .arg(name())
                          .arg(socket->bytesToWrite()));
            // Later, not inside a delivery to the room: ending the connection changes the room.
            QMetaObject::invokeMethod(socket, &QWebSocket::abort, Qt::QueuedConnection);
        }
    }

    void close() override { socket->close(QWebSocketProtocol::CloseCodePolicyViolated); }

    [[nodiscard]] QString name() const override {
        return id.empty()
                   ? QString("%1:%2").arg(socket->peerAddress().toString()).arg(socket->peerPort())
                   : QString::fromStdString(id);
    }

    QWebSocket* socket;
    const qint64 maxQueuedBytes;
    bool overflowed = false;
    bool ended = false;
    QTimer loginDeadline;
    QElapsedTimer lastHeard;  // since the last message or answer to a ping
};

SignalingServer::SignalingServer(ServerSettings settings, QObject* parent)
    : QObject(parent),
      m_settings(std::move(settings)),
      m_server(QStringLiteral("talvoro-server"),
               m_settings.tls ? QWebSocketServer::SecureMode : QWebSocketServer::NonSecureMode),
      m_room(m_settings.grace, m_settings.limits.maxRoomSize, m_settings.iceServers),
      m_dispatcher(m_settings, m_room) {
    if (m_settings.tls) {
        m_server.setSslConfiguration(*m_settings.tls);
    }
    m_server.setHandshakeTimeout(m_settings.loginTimeout);
    connect(&m_server, &QWebSocketServer::originAuthenticationRequired, this,
            &SignalingServer::checkOrigin);
    connect(&m_server, &QWebSocketServer::newConnection, this, &SignalingServer::onNewConnection);
    connect(&m_server, &QWebSocketServer::sslErrors, this, [](const QList<QSslError>& errors) {
        serverLog(QString("TLS error: %1").arg(errors.value(0).errorString()));
    });
    connect(&m_livenessTimer, &QTimer::timeout, this, &SignalingServer::checkLiveness);
    m_livenessTimer.start(m_settings.silenceTimeout / 3);
}

SignalingServer::~SignalingServer() {
    m_server.close();
    for (Connection* connection : m_connections) {
        connection->socket->disconnect(this);
        delete connection->socket;
        delete connection;
    }
}

bool SignalingServer::listen(const QHostAddress& address, quint16 port) {
    return m_server.listen(address, port);
}

void SignalingServer::onNewConnection() {
    while (QWebSocket* socket = m_server.nextPendingConnection()) {
        if (socket->requestUrl().path() != QLatin1String("/ws")) {
            m_refusals.refused("path " + socket->peerAddress().toString(),
                               QString("refused %1: path \"%2\"")
                                   .arg(socket->peerAddress().toString(),
                                        printable(socket->requestUrl().path().toStdString())));
            socket->close(QWebSocketProtocol::CloseCodePolicyViolated);
            socket->deleteLater();
            continue;
        }
        const quint64 incomingLimit =
            static_cast<quint64>(m_settings.maxMessageBytes) * kIncomingLimitFactor;
        socket->setMaxAllowedIncomingMessageSize(incomingLimit);
        socket->setMaxAllowedIncomingFrameSize(incomingLimit);
        auto* connection = new Connection(socket, m_settings.limits.maxQueuedBytes);
        m_connections.insert(connection);
        m_dispatcher.connectionOpened(*connection);

        connect(&connection->loginDeadline, &QTimer::timeout, this, [connection] {
            if (connection->id.empty()) {
                serverLog(QString("closing %1: no login in time").arg(connection->name()));
                connection->close();
            }
        });
        connection->loginDeadline.start(m_settings.loginTimeout);

        connect(socket, &QWebSocket::textMessageReceived, this,
                [this, connection](const QString& text) {
                    connection->lastHeard.restart();
                    m_dispatcher.handleText(*connection, text.toUtf8());
                });
        connect(socket, &QWebSocket::binaryMessageReceived, this, [this, connection] {
            connection->lastHeard.restart();
            m_dispatcher.handleBinary(*connection);
        });
        connect(socket, &QWebSocket::pong, this, [connection] { connection->lastHeard.restart(); });
        // Said when either side starts the closing handshake; a link that is lost ends
        // without it. A close frame that came with the end of the stream may be read after
        // the socket has reported the end.
        connect(socket, &QWebSocket::aboutToClose, this, [this, connection] {
            connection->closedOnPurpose = true;
            if (connection->ended) {
                m_dispatcher.closedAfterEnding(*connection);
            }
        });
        connect(socket, &QWebSocket::disconnected, this, [this, connection, socket] {
            connection->ended = true;
            m_dispatcher.connectionEnded(*connection);
            m_connections.erase(connection);
            socket->deleteLater();
        });
        // The socket may still speak until it is gone; its connection lives as long.
        connect(socket, &QObject::destroyed, this, [connection] { delete connection; });
    }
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
    std::vector<Connection*> silent;
    for (Connection* connection : m_connections) {
        if (std::chrono::milliseconds(connection->lastHeard.elapsed()) >
            m_settings.silenceTimeout) {
            silent.push_back(connection);
        } else {
            connection->socket->ping();
        }
    }
    // Aborting ends a connection at once, which takes it out of the set.
    for (Connection* connection : silent) {
        serverLog(QString("closing %1: silent for %2 s")
                      .arg(connection->name())
                      .arg(connection->lastHeard.elapsed() / 1000));
        connection->socket->abort();
    }
}

}  // namespace talvoro::server
