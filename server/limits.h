// What one client, or one remote address, may take of the server: the limits an operator
// tunes, and the counting behind the per-address ones. Free of any transport.
#pragma once

#include <QHashFunctions>  // std::hash for QString
#include <QString>
#include <chrono>
#include <unordered_map>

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
    int maxNameCharacters = 64;
    // Wrong room passwords from one address, at once and then per minute: a person who
    // mistypes tries again, a script guessing waits.
    int wrongPasswordsPerMinute = 5;
};

// Lets through `perSecond` events a second on average, and up to `burst` at once.
class TokenBucket {
public:
    TokenBucket() = default;
    TokenBucket(double perSecond, double burst);

    // True, and one token less, when one more event fits at `now`.
    bool take(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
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

// Open connections and logins per remote address.
class AddressLimits {
public:
    explicit AddressLimits(const Limits& limits) : m_limits(limits) {}

    // Counts a new connection from `address`; false, and nothing counted, when it has too many.
    bool admitConnection(const QString& address);
    void connectionClosed(const QString& address);
    // Counts a login from `address`; false when it logged in too often of late.
    bool admitLogin(const QString& address);
    // False while `address` has used up its wrong room passwords.
    bool mayTryPassword(const QString& address);
    void wrongPassword(const QString& address);

private:
    struct Address {
        int connections = 0;
        TokenBucket logins;
        TokenBucket wrongPasswords;
    };

    Address& entry(const QString& address);
    // Forgets addresses without connections whose login budget is whole again.
    void forgetIdle();

    const Limits& m_limits;
    std::unordered_map<QString, Address> m_addresses;
    std::size_t m_sizeAtLastSweep = 0;
};

}  // namespace talvoro::server
