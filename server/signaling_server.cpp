#include "server/signaling_server.h"

#include <QElapsedTimer>
#include <QWebSocket>
#include <algorithm>

#include "server/server_log.h"

namespace talvoro::server {

namespace {

// Messages with a "targetId" that the server passes on, and the type of "payload" each needs.
bool isRelayed(const std::string& type) {
    return type == "offer" || type == "answer" || type == "candidate" || type == "request-share" ||
           type == "stop-watching";
}

bool carriesPayload(const std::string& type) {
    return type == "offer" || type == "answer" || type == "candidate";
}

}  // namespace

// One client connection: its socket, its id once logged in, and its rate budget.
class SignalingServer::Connection : public Member {
public:
    explicit Connection(QWebSocket* socket) : socket(socket) { clock.start(); }

    void send(const Json& message) override {
        socket->sendTextMessage(QString::fromStdString(message.dump()));
    }

    // Token bucket: true when the message fits the connection's rate.
    bool spend(double perSecond, double burst) {
        tokens = std::min(burst, tokens + clock.restart() / 1000.0 * perSecond);
        if (tokens < 1) {
            return false;
        }
        tokens -= 1;
        return true;
    }

    [[nodiscard]] QString name() const {
        return id.empty() ? QString("%1:%2").arg(socket->peerAddress().toString()).arg(socket->peerPort())
                          : QString::fromStdString(id);
    }

    QWebSocket* socket;
    std::string id;  // empty until login
    double tokens = 0;
    int droppedInARow = 0;
    QElapsedTimer clock;
};

SignalingServer::SignalingServer(ServerSettings settings, QObject* parent)
    : QObject(parent),
      m_settings(std::move(settings)),
      m_server(QStringLiteral("talvoro-server"),
               m_settings.tls ? QWebSocketServer::SecureMode : QWebSocketServer::NonSecureMode),
      m_room(m_settings.grace) {
    if (m_settings.tls) {
        m_server.setSslConfiguration(*m_settings.tls);
    }
    connect(&m_server, &QWebSocketServer::newConnection, this, &SignalingServer::onNewConnection);
    connect(&m_server, &QWebSocketServer::sslErrors, this,
            [](const QList<QSslError>& errors) { serverLog(QString("TLS error: %1").arg(errors.value(0).errorString())); });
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
            serverLog(QString("refused %1: path %2").arg(socket->peerAddress().toString(), socket->requestUrl().path()));
            socket->close(QWebSocketProtocol::CloseCodePolicyViolated);
            socket->deleteLater();
            continue;
        }
        // Far above any message of the protocol; larger ones close the connection outright.
        socket->setMaxAllowedIncomingMessageSize(static_cast<quint64>(m_settings.maxMessageBytes) * 16);
        auto* connection = new Connection(socket);
        m_connections.insert(connection);
        connection->tokens = m_settings.messageBurst;
        serverLog(QString("connection from %1").arg(connection->name()));

        connect(socket, &QWebSocket::textMessageReceived, this,
                [this, connection](const QString& text) { handleText(*connection, text); });
        connect(socket, &QWebSocket::binaryMessageReceived, this,
                [this, connection] { drop(*connection, "binary frame"); });
        connect(socket, &QWebSocket::disconnected, this, [this, connection, socket] {
            serverLog(QString("connection closed %1").arg(connection->name()));
            if (!connection->id.empty()) {
                m_room.connectionEnded(connection->id);
            }
            m_connections.erase(connection);
            delete connection;
            socket->deleteLater();
        });
    }
}

void SignalingServer::drop(const Connection& connection, const QString& reason) {
    serverLog(QString("dropped from %1: %2").arg(connection.name(), reason));
}

void SignalingServer::handleText(Connection& connection, const QString& text) {
    if (!connection.spend(m_settings.messagesPerSecond, m_settings.messageBurst)) {
        if (++connection.droppedInARow == 1) {
            drop(connection, "over the rate limit");
        }
        if (connection.droppedInARow > m_settings.messageBurst) {
            serverLog(QString("closing %1: flooding").arg(connection.name()));
            connection.socket->close(QWebSocketProtocol::CloseCodePolicyViolated);
        }
        return;
    }
    connection.droppedInARow = 0;

    const QByteArray utf8 = text.toUtf8();
    if (utf8.size() > m_settings.maxMessageBytes) {
        drop(connection, QString("message of %1 bytes is over the limit").arg(utf8.size()));
        return;
    }
    Json message = Json::parse(utf8.constData(), utf8.constData() + utf8.size(), nullptr, false);
    if (message.is_discarded()) {
        drop(connection, "invalid JSON");
        return;
    }
    if (!message.is_object()) {
        drop(connection, "not a JSON object");
        return;
    }
    handleMessage(connection, std::move(message));
}

void SignalingServer::handleMessage(Connection& connection, Json message) {
    const Json* typeMember = member(message, "type");
    if (typeMember == nullptr || !typeMember->is_string()) {
        drop(connection, "no \"type\"");
        return;
    }
    const std::string type = typeMember->get<std::string>();

    if (type == "login") {
        const Json* username = member(message, "username");
        const Json* reconnectId = member(message, "reconnectId");
        if (!connection.id.empty()) {
            drop(connection, "second login");
        } else if (username == nullptr || !username->is_string() ||
                   (reconnectId != nullptr && !reconnectId->is_string() && !reconnectId->is_null())) {
            drop(connection, "login with members of the wrong type");
        } else {
            connection.id = m_room.login(connection, username->get<std::string>(),
                                         reconnectId != nullptr && reconnectId->is_string()
                                             ? std::optional(reconnectId->get<std::string>())
                                             : std::nullopt);
        }
        return;
    }
    if (connection.id.empty()) {
        drop(connection, QString("\"%1\" before login").arg(QString::fromStdString(type)));
        return;
    }
    if (type == "ping") {
        return;
    }
    if (type == "share-advertise") {
        const Json* isSharing = member(message, "isSharing");
        if (isSharing == nullptr || !isSharing->is_boolean()) {
            drop(connection, "share-advertise without a boolean \"isSharing\"");
            return;
        }
        m_room.advertiseShare(connection.id, isSharing->get<bool>());
        return;
    }
    if (!isRelayed(type)) {
        drop(connection, QString("unknown type \"%1\"").arg(QString::fromStdString(type)));
        return;
    }
    const Json* target = member(message, "targetId");
    if (target == nullptr || !target->is_string()) {
        drop(connection, QString("%1 without a text \"targetId\"").arg(QString::fromStdString(type)));
        return;
    }
    if (carriesPayload(type)) {
        const Json* payload = member(message, "payload");
        if (payload == nullptr || !payload->is_object()) {
            drop(connection, QString("%1 without an object \"payload\"").arg(QString::fromStdString(type)));
            return;
        }
    }
    if (!m_room.relay(connection.id, std::move(message))) {
        drop(connection, QString("%1 for an unknown target").arg(QString::fromStdString(type)));
    }
}

}  // namespace talvoro::server
