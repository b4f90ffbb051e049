// What one client, or one remote address, may take of the server: the limits an operator
// tunes, and the counting behind the per-address ones. Free of any transport.
#pragma once

#include <QHashFunctions>  // std::hash for QString
#include <QString>
#include <chrono>
#include <unordered_map>

#include "common/display_name.h"

namespace talvoro::server {

struct Limits {
    // Bytes waiting to go out to one connection. A client that stops reading is closed
    // once its backlog passes this, instead of growing the server's memory without end.
    qint64 maxQueuedBytes = 1024 * 1024;
    // Enough for a household or an office behind one address; not enough to fill a server.
    int maxConnectionsPerAddress = 32;
    int loginsPerAddressPerMinute = 60;
    // Well under the client's mesh of 32 peers, and "existing-users" of a full room of the
    // longest names stays a few kilobytes, far below the client's 8 MiB message limit.
    int maxRoomSize = 16;
    // Members from one address, those in their grace period included: a household or an
    // office shares a room, one address does not fill it.
    int maxMembersPerAddress = 4;
    // How long a member whose link was lost keeps its place against a newcomer who needs
    // it, within the grace period: a client that comes back does so in a few seconds.
    std::chrono::milliseconds vanishedHold{5'000};
    // A login whose name is longer, once normalised, is refused with "name-too-long".
    int maxNameCharacters = kMaxNameCharacters;
    // Wrong room passwords from one address, at once and then per minute: a person who
    // mistypes tries again, a script guessing waits.
    int wrongPasswordsPerMinute = 5;
    // The same from all addresses together. Past it the server is taken to be guessed at
    // from many addresses: each wrong password then uses up its address's whole budget, so
    // that every address guesses once per refill. The right password is compared all the
    // same: nobody who knows it is kept out by others' guesses.
    int serverWrongPasswordsPerMinute = 30;
    // IPv6 addresses are counted per prefix of this many bits (a home line gets a /64).
    int ipv6PrefixLength = 64;
    // Connections over an address's limit that still get their handshake, only to be told
    // why they may not log in; the others are closed as they are accepted.
    int refusalsPerAddress = 2;

    // Relays one sender may put into one receiver's queue: the receiver's own slowness
    // must not let another member cut it off. A rate, in messages and bytes, and what may
    // wait unread at once.
    double pairMessagesPerSecond = 50;
    double pairMessageBurst = 100;
    double pairBytesPerSecond = 128 * 1024;
    double pairByteBurst = 512 * 1024;
    int pairQueuedMessages = 256;
    // Of the receiver's --max-queued-bytes, what one sender's relays may fill, and what all
    // relays together may: the rest is for the server's own messages, so that senders
    // together cannot take a receiver over its limit either.
    double pairQueuedShare = 0.5;
    double relayedQueueShare = 0.75;
    // Everything one sender relays, to all receivers together.
    double senderBytesPerSecond = 1024 * 1024;
    double senderByteBurst = 2 * 1024 * 1024;
};

// Lets through `perSecond` events a second on average, and up to `burst` at once.
class TokenBucket {
public:
    TokenBucket() = default;
    TokenBucket(double perSecond, double burst);

    // True, and one token less, when one more event fits at `now`.
    bool take(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
    // True, and `amount` tokens less, when they fit at `now`; takes nothing otherwise.
    bool take(double amount, std::chrono::steady_clock::time_point now);
    // Empties the bucket: it refills from `now` on.
    void takeAll(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
    // True when `amount` tokens would fit at `now`; takes nothing.
    [[nodiscard]] bool canTake(double amount, std::chrono::steady_clock::time_point now) const;
    // True when one more event would fit; takes nothing.
    [[nodiscard]] bool canTake() const;
    // True when the bucket is full again: it no longer remembers anything.
    [[nodiscard]] bool full() const;

private:
    // The tokens there are now.
    [[nodiscard]] double available(std::chrono::steady_clock::time_point now) const;

    double m_perSecond = 0;
    double m_burst = 0;
    double m_tokens = 0;
    std::chrono::steady_clock::time_point m_refilled = std::chrono::steady_clock::now();
};

// What an accepted socket may do: go on, go on only to be told why it may not log in, or
// nothing (it is closed at once).
enum class Admission { Admitted, Refused, Dropped };

// Open connections and logins per remote address (an address key, see address_key.h), and
// the server-wide budget of wrong passwords.
class AddressLimits {
public:
    explicit AddressLimits(const Limits& limits);

    // Counts a new connection from `address` as it is accepted, before any handshake.
    Admission admitConnection(const QString& address);
    // The connection that `admitConnection` let in as `admission` has ended.
    void connectionClosed(const QString& address, Admission admission);
    // Counts a login from `address`; false when it logged in too often of late.
    bool admitLogin(const QString& address);
    // False while `address` has used up its wrong room passwords.
    bool mayTryPassword(const QString& address);
    // Counts a wrong password from `address`; while the server's budget is used up, it takes
    // all that the address has left.
    void wrongPassword(const QString& address);

private:
    struct Address {
        int connections = 0;
        int refusals = 0;  // connections over the limit, on their way to be told why
        TokenBucket logins;
        TokenBucket wrongPasswords;
    };

    Address& entry(const QString& address);
    // Forgets addresses without connections whose login budget is whole again.
    void forgetIdle();

    const Limits& m_limits;
    std::unordered_map<QString, Address> m_addresses;
    TokenBucket m_serverWrongPasswords;
    std::size_t m_sizeAtLastSweep = 0;
};

}  // namespace talvoro::server
