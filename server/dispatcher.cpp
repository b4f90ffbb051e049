#include "server/dispatcher.h"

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

bool Client::spend(double perSecond, double burst) {
    tokens = std::min(burst, tokens + m_clock.restart() / 1000.0 * perSecond);
    if (tokens < 1) {
        return false;
    }
    tokens -= 1;
    return true;
}

void Dispatcher::connectionOpened(Client& client) {
    client.tokens = m_settings.messageBurst;
    serverLog(QString("connection from %1").arg(client.name()));
}

void Dispatcher::handleBinary(Client& client) {
    drop(client, "binary frame");
}

void Dispatcher::connectionEnded(Client& client) {
    serverLog(QString("connection closed %1").arg(client.name()));
    if (!client.id.empty()) {
        m_room.connectionEnded(client.id);
    }
}

void Dispatcher::drop(const Client& client, const QString& reason) {
    serverLog(QString("dropped from %1: %2").arg(client.name(), reason));
}

void Dispatcher::handleText(Client& client, const QByteArray& utf8) {
    if (!client.spend(m_settings.messagesPerSecond, m_settings.messageBurst)) {
        if (++client.droppedInARow == 1) {
            drop(client, "over the rate limit");
        }
        if (client.droppedInARow > m_settings.messageBurst) {
            serverLog(QString("closing %1: flooding").arg(client.name()));
            client.close();
        }
        return;
    }
    client.droppedInARow = 0;

    if (utf8.size() > m_settings.maxMessageBytes) {
        drop(client, QString("message of %1 bytes is over the limit").arg(utf8.size()));
        return;
    }
    if (nestingDepth(std::string_view(utf8.constData(), utf8.size())) > kMaxNesting) {
        drop(client, "JSON nested too deeply");
        return;
    }
    Json message = Json::parse(utf8.constData(), utf8.constData() + utf8.size(), nullptr, false);
    if (message.is_discarded()) {
        drop(client, "invalid JSON");
        return;
    }
    if (!message.is_object()) {
        drop(client, "not a JSON object");
        return;
    }
    handleMessage(client, std::move(message));
}

void Dispatcher::handleMessage(Client& client, Json message) {
    const Json* typeMember = member(message, "type");
    if (typeMember == nullptr || !typeMember->is_string()) {
        drop(client, "no \"type\"");
        return;
    }
    const std::string type = typeMember->get<std::string>();

    if (type == "login") {
        const Json* username = member(message, "username");
        const Json* reconnectId = member(message, "reconnectId");
        if (!client.id.empty()) {
            drop(client, "second login");
        } else if (username == nullptr || !username->is_string() ||
                   (reconnectId != nullptr && !reconnectId->is_string() && !reconnectId->is_null())) {
            drop(client, "login with members of the wrong type");
        } else {
            client.id = m_room.login(client, username->get<std::string>(),
                                         reconnectId != nullptr && reconnectId->is_string()
                                             ? std::optional(reconnectId->get<std::string>())
                                             : std::nullopt);
        }
        return;
    }
    if (client.id.empty()) {
        drop(client, QString("\"%1\" before login").arg(QString::fromStdString(type)));
        return;
    }
    if (type == "ping") {
        return;
    }
    if (type == "share-advertise") {
        const Json* isSharing = member(message, "isSharing");
        if (isSharing == nullptr || !isSharing->is_boolean()) {
            drop(client, "share-advertise without a boolean \"isSharing\"");
            return;
        }
        m_room.advertiseShare(client.id, isSharing->get<bool>());
        return;
    }
    if (!isRelayed(type)) {
        drop(client, QString("unknown type \"%1\"").arg(QString::fromStdString(type)));
        return;
    }
    const Json* target = member(message, "targetId");
    if (target == nullptr || !target->is_string()) {
        drop(client, QString("%1 without a text \"targetId\"").arg(QString::fromStdString(type)));
        return;
    }
    if (carriesPayload(type)) {
        const Json* payload = member(message, "payload");
        if (payload == nullptr || !payload->is_object()) {
            drop(client, QString("%1 without an object \"payload\"").arg(QString::fromStdString(type)));
            return;
        }
    }
    if (!m_room.relay(client.id, std::move(message))) {
        drop(client, QString("%1 for an unknown target").arg(QString::fromStdString(type)));
    }
}

}  // namespace talvoro::server
