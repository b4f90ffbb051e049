// The server's rules for what a connection sends: rate, size and shape are checked before
// anything reaches the room, and logins are held to the per-address limits. Free of any
// transport, so that it can be driven directly.
#pragma once

#include <QByteArray>
#include <QString>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "server/admission.h"
#include "server/envelope.h"
#include "server/limits.h"
#include "server/refusal_log.h"
#include "server/relay_budget.h"
#include "server/room.h"
#include "server/settings.h"

namespace talvoro::server {

// One connection as the rules see it.
class Client : public Member {
public:
    // Ends the connection for breaking the rules.
    virtual void close() = 0;
    // The id once logged in, else where the connection comes from.
    [[nodiscard]] virtual QString name() const = 0;

    // Bytes waiting to go out to this client, control frames included, and all it has been
    // sent so far; an in-process client queues nothing.
    [[nodiscard]] virtual qint64 queuedBytes() const { return 0; }
    [[nodiscard]] virtual qint64 writtenBytes() const { return 0; }

    void replaced() final {
        id.clear();
        close();
    }
    void removed(const std::string& reason) final;
    // Within what each sender may have waiting for this client; see RelayBudget.
    bool relay(const std::string& senderId, const std::string& text) final;

    QString address;  // the address key (see address_key.h) the per-address limits count
    std::string id;   // empty until login
    TokenBucket messages;
    TokenBucket relayedBytes;  // what it relays, to everybody together
    RelayBudget relays;        // what others relay to it
    int droppedInARow = 0;
    // Let in over its address's limit, only to be told so (see Admission).
    bool overAddressLimit = false;
    bool refused = false;  // told why it may not log in, and closing
    // The client ended the connection with a closing handshake: the user left. One that
    // the server ended (for silence, its queue, a limit) is a lost link, like any other.
    bool closedOnPurpose = false;
};

class Dispatcher {
public:
    Dispatcher(const ServerSettings& settings, Room& room)
        : m_settings(settings), m_room(room), m_addresses(settings.limits) {}

    // A socket from `address` (its address key) was accepted, before any handshake.
    Admission socketAccepted(const QString& address);
    // A socket that `socketAccepted` let in as `admission` is gone, whether or not it ever
    // became a connection.
    void socketClosed(const QString& address, Admission admission);
    // The handshake is done; `client.overAddressLimit` says whether it was let in only to
    // be told why.
    void connectionOpened(Client& client);
    // `arrived` is when the text came in, which the rate limit counts by.
    void handleText(
        Client& client, const QByteArray& utf8,
        std::chrono::steady_clock::time_point arrived = std::chrono::steady_clock::now());
    void handleBinary(Client& client);
    void connectionEnded(Client& client);
    // The close frame of a connection that has ended already was read only now.
    void closedAfterEnding(Client& client);

private:
    void handleMessage(Client& client, const Envelope& message, std::string_view text);
    void handleLogin(Client& client, const Envelope& message);
    void handleShareAdvertise(Client& client, bool isSharing);
    void handleMicStatus(Client& client, const Envelope& message);
    // Takes what a message of `bytes` to every other member costs from the sender's
    // allowance; false, logged, when that is spent.
    bool takeBroadcastBytes(Client& client, std::size_t bytes);
    // Logs that `dropped` receivers' allowances for this sender held a `type` back.
    void droppedForSome(const Client& client, int dropped, const char* type);
    // True when the login may go on: no password is set, or it carries the right one.
    bool admitPassword(Client& client, const std::optional<std::string>& presented);
    // Sends the one "login-error" and closes; logged once per kind and address.
    void refuse(Client& client, Refusal refusal);
    static void drop(const Client& client, const QString& reason);

    const ServerSettings& m_settings;
    Room& m_room;
    AddressLimits m_addresses;
    RefusalLog m_refusals;
};

}  // namespace talvoro::server
