/*
 * Takes what a client sends from its arrival to the room. handleText() applies the rate limit, the
 * size limit and the JSON check, then handleMessage() sorts by type into login, status broadcasts
 * and messages relayed to one target. An empty client.id means not logged in, and client.refused
 * means that further text is ignored. Trouble ends in one of two ways: refuse() tells the client
 * why and closes, while drop() just logs and leaves the connection open. connectionOpened() must
 * run before any text is handled, since it sets up the client's budgets.
 */
#include "server/dispatcher.h"

#include <algorithm>
#include <string_view>

#include "server/network_text.h"
#include "server/server_log.h"

namespace talvoro::server {

namespace {

// Messages with a "targetId" that the server passes on, and the type of "payload" each needs.
bool isRelayed(const std::string& type) {
    return type == "offer" || type == "answer" || type == "candidate" || type == "request-share" ||
           type == "stop-watching" || type == "offer-refused";
}

// The two other relayed types, "request-share" and "stop-watching", pass without a payload.
bool carriesPayload(const std::string& type) {
    return type == "offer" || type == "answer" || type == "candidate" || type == "offer-refused";
}

// The message as relayed: its text as sent, with "senderId" added as its last member. One
// that names a sender already is rewritten, so that nobody can speak for another.
std::string withSender(const Envelope& message, std::string_view text,
                       const std::string& senderId) {
    if (message.find("senderId") != nullptr) {
        // Parsing and dumping may change spacing and the order of members; the path below keeps
        // the sender's bytes as they are.
        Json rewritten = Json::parse(text);
        rewritten["senderId"] = senderId;
        return rewritten.dump();
    }
    // In a checked JSON object only white space can follow the last brace, so this one closes the
    // whole message, even if a string inside contains braces. {"type":"answer"} from sender "ab"
    // becomes {"type":"answer","senderId":"ab"}.
    const std::size_t closingBrace = text.find_last_of('}');
    std::string relayed(text.substr(0, closingBrace));
    relayed += ",\"senderId\":";  // after "type" at least
    relayed += Json(senderId).dump();
    relayed += '}';
    return relayed;
}

// A text member, none when absent or null, and false for any other type.
bool readOptionalText(const Envelope& message, std::string_view key,
                      std::optional<std::string>& text) {
    const RawValue* value = message.find(key);
    if (value == nullptr || value->kind == JsonKind::Null) {
        return true;
    }
    if (value->kind != JsonKind::String) {
        return false;
    }
    text = decodeString(*value);
    return true;
}

}  // namespace

void Client::removed(const std::string& reason) {
    send(Json{{"type", "login-error"}, {"reason", reason}}.dump());
    // Cleared before close(), so that connectionEnded() finds no id and does not report to the
    // room a member that has been removed already.
    id.clear();
    refused = true;
    close();
}

// Passes on one sender's message if that sender's share of this client's queue allows it; false
// means that nothing was sent. The order matters: the budget first learns what has been written
// since the last call, then judges the new message against the current queue.
bool Client::relay(const std::string& senderId, const std::string& text) {
    const auto bytes = static_cast<qint64>(text.size());
    relays.written(writtenBytes());  // an in-process client has written all at once
    if (!relays.admit(senderId, bytes, queuedBytes())) {
        return false;
    }
    send(text);
    // Read after send(), so the sum counts this message too: with 1000 bytes written and 300
    // waiting, it is 1300.
    relays.queued(senderId, bytes, writtenBytes() + queuedBytes());
    return true;
}

// The caller must keep the result and hand it back to socketClosed() with the same address.
Admission Dispatcher::socketAccepted(const QString& address) {
    const Admission admission = m_addresses.admitConnection(address);
    if (admission == Admission::Dropped) {
        m_refusals.refused(
            "too-many-connections " + address,
            QString("refused %1: too-many-connections, closed at once").arg(address));
    }
    return admission;
}

void Dispatcher::socketClosed(const QString& address, Admission admission) {
    m_addresses.connectionClosed(address, admission);
}

void Dispatcher::connectionOpened(Client& client) {
    const Limits& limits = m_settings.limits;
    client.messages = TokenBucket(m_settings.messagesPerSecond, m_settings.messageBurst);
    client.relayedBytes = TokenBucket(limits.senderBytesPerSecond, limits.senderByteBurst);
    client.relays = RelayBudget(limits);
    serverLog(QString("connection from %1").arg(client.name()));
    // Such a client gets as far as a connection so that it can be told the reason before it is
    // closed.
    if (client.overAddressLimit) {
        refuse(client, Refusal::TooManyConnections);
    }
}

void Dispatcher::refuse(Client& client, Refusal refusal) {
    const char* reason = reasonText(refusal);
    m_refusals.refused(QString("%1 %2").arg(reason, client.address),
                       QString("refused %1: %2").arg(client.name(), reason));
    // Set before sending and closing, so that text which still arrives meanwhile is ignored by
    // handleText().
    client.refused = true;
    client.send(Json{{"type", "login-error"}, {"reason", reason}}.dump());
    client.close();
}

void Dispatcher::handleBinary(Client& client) {
    drop(client, "binary frame");
}

void Dispatcher::connectionEnded(Client& client) {
    serverLog(QString("connection closed %1").arg(client.name()));
    // A client that never logged in has no place in the room to give up.
    if (!client.id.empty()) {
        m_room.connectionEnded(
            client, client.id,
            client.closedOnPurpose ? Room::Departure::Left : Room::Departure::Lost);
    }
}

// Reports the departure as Left whatever closedOnPurpose says.
void Dispatcher::closedAfterEnding(Client& client) {
    if (!client.id.empty()) {
        m_room.connectionEnded(client, client.id, Room::Departure::Left);
    }
}

void Dispatcher::drop(const Client& client, const QString& reason) {
    serverLog(QString("dropped from %1: %2").arg(client.name(), reason));
}

void Dispatcher::handleText(Client& client, const QByteArray& utf8,
                            std::chrono::steady_clock::time_point arrived) {
    if (client.refused) {
        return;  // what it sends while closing changes nothing, and was logged once
    }
    // Taken before the size and JSON checks, so a message costs its token even if it turns out to
    // be unusable, and a flood is turned away without being parsed.
    if (!client.messages.take(arrived)) {
        // Just the first drop of a run is logged, so that a flood does not fill the log as well.
        if (++client.droppedInARow == 1) {
            drop(client, "over the rate limit");
        }
        // With a burst of 50, the 51st drop in a row closes the connection; a single admitted
        // message starts the count again.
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
    // A view into utf8, which has to stay unchanged until the message is handled.
    const std::string_view text(utf8.constData(), utf8.size());
    const Envelope message = readEnvelope(text);
    switch (message.problem) {
        case Envelope::Problem::None:
            break;
        case Envelope::Problem::TooDeep:
            drop(client, "JSON nested too deeply");
            return;
        case Envelope::Problem::Invalid:
            drop(client, "invalid JSON");
            return;
        case Envelope::Problem::NotAnObject:
            drop(client, "not a JSON object");
            return;
    }
    // The reader checked the text; should any later reading still fail, only this message
    // is lost.
    try {
        handleMessage(client, message, text);
    } catch (const std::exception& error) {
        drop(client, QString("unreadable message: %1").arg(printable(error.what())));
    }
}

// Checks run from the message's form through the address's limits and bans to the name and the
// password, and the room comes last, so it sees only logins that passed everything else. A
// malformed login is dropped and may be sent again; a refused one ends the connection.
void Dispatcher::handleLogin(Client& client, const Envelope& message) {
    const RawValue* username = message.find("username");
    Claim claim;
    std::optional<std::string> password;
    // The member keeps its place and its connection; the extra login is ignored.
    if (!client.id.empty()) {
        drop(client, "second login");
        return;
    }
    if (username == nullptr || username->kind != JsonKind::String ||
        !readOptionalText(message, "reconnectId", claim.reconnectId) ||
        !readOptionalText(message, "resumeToken", claim.resumeToken) ||
        !readOptionalText(message, "password", password)) {
        drop(client, "login with members of the wrong type");
        return;
    }
    if (!m_addresses.admitLogin(client.address)) {
        refuse(client, Refusal::TooManyConnections);
        return;
    }
    if (m_room.bans().banned(client.address)) {  // before its password: a ban tells nothing of it
        refuse(client, Refusal::Banned);
        return;
    }
    // Before the password: a person asked for one would only be told next that the name
    // will not do either.
    const LoginName name = loginName(decodeString(*username), m_settings.limits.maxNameCharacters);
    if (name.problem != NameProblem::None) {
        refuse(client,
               name.problem == NameProblem::TooLong ? Refusal::NameTooLong : Refusal::InvalidName);
        return;
    }
    if (!admitPassword(client, password)) {
        return;
    }
    const Room::Login login = m_room.login(client, name.shown, claim, client.address);
    if (login.id) {
        // From here on the client counts as logged in: handleMessage() lets its other types
        // through, and the end of the connection is reported to the room.
        client.id = *login.id;
    } else {
        refuse(client, login.refusal);
    }
}

// While an address has used up its wrong passwords nothing is compared, so that a guess then
// tells nothing. Others' guesses never keep out a login with the right password: they only
// shorten what each guessing address may try (see AddressLimits).
bool Dispatcher::admitPassword(Client& client, const std::optional<std::string>& presented) {
    if (!m_settings.password) {
        return true;
    }
    // A login without a password is refused but not counted as a wrong guess.
    if (!presented) {
        refuse(client, Refusal::PasswordRequired);
        return false;
    }
    if (!m_addresses.mayTryPassword(client.address)) {
        refuse(client, Refusal::TooManyWrongPasswords);
        return false;
    }
    if (!m_settings.password->matches(*presented)) {
        m_addresses.wrongPassword(client.address);
        refuse(client, Refusal::WrongPassword);
        return false;
    }
    return true;
}

// Handles one message that passed the checks of handleText(). "login" is the one type accepted
// without an id; everything after that test can rely on client.id.
void Dispatcher::handleMessage(Client& client, const Envelope& message, std::string_view text) {
    const RawValue* typeMember = message.find("type");
    if (typeMember == nullptr || typeMember->kind != JsonKind::String) {
        drop(client, "no \"type\"");
        return;
    }
    const std::string type = decodeString(*typeMember);

    if (type == "login") {
        handleLogin(client, message);
        return;
    }
    if (client.id.empty()) {
        drop(client, QString("\"%1\" before login").arg(printable(type)));
        return;
    }
    // Needs no answer; it has used up a message token like any other text.
    if (type == "ping") {
        return;
    }
    if (type == "share-advertise") {
        const RawValue* isSharing = message.find("isSharing");
        if (isSharing == nullptr || isSharing->kind != JsonKind::Boolean) {
            drop(client, "share-advertise without a boolean \"isSharing\"");
            return;
        }
        // The kind was checked above, so the raw text is either true or false.
        handleShareAdvertise(client, isSharing->text == "true");
        return;
    }
    if (type == "mic-status") {
        handleMicStatus(client, message);
        return;
    }
    if (!isRelayed(type)) {
        drop(client, QString("unknown type \"%1\"").arg(printable(type)));
        return;
    }
    const RawValue* target = message.find("targetId");
    if (target == nullptr || target->kind != JsonKind::String) {
        // The type can go into the log as it is, since isRelayed() has narrowed it to a few fixed
        // words; unknown types and target ids go through printable().
        drop(client, QString("%1 without a text \"targetId\"").arg(QString::fromStdString(type)));
        return;
    }
    if (carriesPayload(type)) {
        const RawValue* payload = message.find("payload");
        if (payload == nullptr || payload->kind != JsonKind::Object) {
            drop(client,
                 QString("%1 without an object \"payload\"").arg(QString::fromStdString(type)));
            return;
        }
    }
    const std::string targetId = decodeString(*target);
    // Charged by the length received, before the target is looked up, so messages to unknown
    // targets use up the budget too.
    if (!client.relayedBytes.take(static_cast<double>(text.size()),
                                  std::chrono::steady_clock::now())) {
        m_refusals.refused(
            "relayed bytes " + client.name(),
            QString("dropped from %1: over what one sender may relay a second").arg(client.name()));
        return;
    }
    switch (m_room.relay(client.id, targetId, withSender(message, text, client.id))) {
        case Room::Delivery::Delivered:
            break;
        case Room::Delivery::NoSuchTarget:
            drop(client, QString("%1 for an unknown target").arg(QString::fromStdString(type)));
            break;
        case Room::Delivery::OverBudget: {
            const QString target = printable(targetId);
            m_refusals.refused(
                "relay " + client.name() + " " + target,
                QString("dropped relays from %1 to %2: over what one sender may have waiting "
                        "for one receiver")
                    .arg(client.name(), target));
            break;
        }
    }
}

// Relayed to everybody out of the sender's relay budgets: its bytes to everybody together,
// and each receiver's allowance for this sender. False when the first is spent.
bool Dispatcher::takeBroadcastBytes(Client& client, std::size_t bytes) {
    // A text of 200 bytes for 5 others costs 1000 bytes at once; it is paid in full or not sent to
    // anybody.
    const auto all = static_cast<double>(bytes * m_room.othersConnected(client.id));
    if (client.relayedBytes.take(all, std::chrono::steady_clock::now())) {
        return true;
    }
    m_refusals.refused(
        "relayed bytes " + client.name(),
        QString("dropped from %1: over what one sender may relay a second").arg(client.name()));
    return false;
}

void Dispatcher::droppedForSome(const Client& client, int dropped, const char* type) {
    // One entry covers all receivers that missed the message; the key holds the sender and the
    // type, not the receivers.
    if (dropped > 0) {
        m_refusals.refused(QString("relay %1 %2").arg(client.name(), type),
                           QString("dropped %1 from %2 to some members: over what one sender may "
                                   "have waiting for one receiver")
                               .arg(type, client.name()));
    }
}

void Dispatcher::handleShareAdvertise(Client& client, bool isSharing) {
    // A repeat of the current state ends here, before it costs any of the sender's bytes.
    if (!m_room.shareChanges(client.id, isSharing)) {
        return;
    }
    const std::string text = Room::shareAdvertiseText(client.id, isSharing);
    // The text is built once, so the length charged is that of the text sent.
    if (takeBroadcastBytes(client, text.size())) {
        droppedForSome(client, m_room.advertiseShare(client.id, isSharing, text),
                       "share-advertise");
    }
}

void Dispatcher::handleMicStatus(Client& client, const Envelope& message) {
    const RawValue* muted = message.find("muted");
    const RawValue* deafened = message.find("deafened");
    // "muted" is required and "deafened" may be absent, but a null "deafened" is turned down,
    // unlike the optional members of a login.
    if (muted == nullptr || muted->kind != JsonKind::Boolean ||
        (deafened != nullptr && deafened->kind != JsonKind::Boolean)) {
        drop(client, "mic-status without a boolean \"muted\" or with a \"deafened\" that is not");
        return;
    }
    Room::MicStatus status{.muted = muted->text == "true", .deafened = std::nullopt};
    // An absent "deafened" stays empty rather than becoming false, so the room can tell "not said"
    // from "no".
    if (deafened != nullptr) {
        status.deafened = deafened->text == "true";
    }
    // As with sharing, an unchanged status is neither charged nor sent.
    if (!m_room.micStatusChanges(client.id, status)) {
        return;
    }
    const std::string text = Room::micStatusText(client.id, status);
    if (takeBroadcastBytes(client, text.size())) {
        droppedForSome(client, m_room.setMicStatus(client.id, status, text), "mic-status");
    }
}

}  // namespace talvoro::server
