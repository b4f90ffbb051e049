#include "server/dispatcher.h"

#include <algorithm>
#include <string_view>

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

// The message as relayed: its text as sent, with "senderId" added as its last member. One
// that names a sender already is rewritten, so that nobody can speak for another.
std::string withSender(const Envelope& message, std::string_view text, const std::string& senderId) {
    if (message.find("senderId") != nullptr) {
        Json rewritten = Json::parse(text);
        rewritten["senderId"] = senderId;
        return rewritten.dump();
    }
    const std::size_t closingBrace = text.find_last_of('}');
    std::string relayed(text.substr(0, closingBrace));
    relayed += ",\"senderId\":";  // after "type" at least
    relayed += Json(senderId).dump();
    relayed += '}';
    return relayed;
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
    const std::string_view text(utf8.constData(), utf8.size());
    const Envelope message = readEnvelope(text);
    switch (message.problem) {
        case Envelope::Problem::None: handleMessage(client, message, text); break;
        case Envelope::Problem::TooDeep: drop(client, "JSON nested too deeply"); break;
        case Envelope::Problem::Invalid: drop(client, "invalid JSON"); break;
        case Envelope::Problem::NotAnObject: drop(client, "not a JSON object"); break;
    }
}

void Dispatcher::handleMessage(Client& client, const Envelope& message, std::string_view text) {
    const RawValue* typeMember = message.find("type");
    if (typeMember == nullptr || typeMember->kind != JsonKind::String) {
        drop(client, "no \"type\"");
        return;
    }
    const std::string type = decodeString(*typeMember);

    if (type == "login") {
        const RawValue* username = message.find("username");
        const RawValue* reconnectId = message.find("reconnectId");
        if (!client.id.empty()) {
            drop(client, "second login");
        } else if (username == nullptr || username->kind != JsonKind::String ||
                   (reconnectId != nullptr && reconnectId->kind != JsonKind::String && reconnectId->kind != JsonKind::Null)) {
            drop(client, "login with members of the wrong type");
        } else {
            client.id = m_room.login(client, decodeString(*username),
                                     reconnectId != nullptr && reconnectId->kind == JsonKind::String
                                         ? std::optional(decodeString(*reconnectId))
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
        const RawValue* isSharing = message.find("isSharing");
        if (isSharing == nullptr || isSharing->kind != JsonKind::Boolean) {
            drop(client, "share-advertise without a boolean \"isSharing\"");
            return;
        }
        m_room.advertiseShare(client.id, isSharing->text == "true");
        return;
    }
    if (!isRelayed(type)) {
        drop(client, QString("unknown type \"%1\"").arg(QString::fromStdString(type)));
        return;
    }
    const RawValue* target = message.find("targetId");
    if (target == nullptr || target->kind != JsonKind::String) {
        drop(client, QString("%1 without a text \"targetId\"").arg(QString::fromStdString(type)));
        return;
    }
    if (carriesPayload(type)) {
        const RawValue* payload = message.find("payload");
        if (payload == nullptr || payload->kind != JsonKind::Object) {
            drop(client, QString("%1 without an object \"payload\"").arg(QString::fromStdString(type)));
            return;
        }
    }
    if (!m_room.relay(client.id, decodeString(*target), withSender(message, text, client.id))) {
        drop(client, QString("%1 for an unknown target").arg(QString::fromStdString(type)));
    }
}

}  // namespace talvoro::server
