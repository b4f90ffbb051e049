// What each sender may put into one receiver's queue. A receiver that reads slowly must
// not be cut off because one member sends it more than it can read: that member's relays
// are dropped instead. Free of any transport: the queue is seen as a stream of bytes, of
// which the transport reports how much has been written.
#pragma once

#include <chrono>
#include <deque>
#include <string>
#include <unordered_map>

#include "server/limits.h"

namespace talvoro::server {

class RelayBudget {
public:
    RelayBudget() = default;  // of the default limits
    explicit RelayBudget(const Limits& limits) : m_limits(&limits) {}
    // The queue points into the table of senders: moving keeps them, a copy would not.
    RelayBudget(RelayBudget&&) = default;
    RelayBudget& operator=(RelayBudget&&) = default;
    RelayBudget(const RelayBudget&) = delete;
    RelayBudget& operator=(const RelayBudget&) = delete;

    // True when a relay of `bytes` from `senderId` fits at `now`, the receiver having
    // `queued` bytes waiting in all (control frames and the server's own messages too); a
    // relay that fits is taken from the sender's allowance, one that does not takes nothing.
    bool admit(const std::string& senderId, qint64 bytes, qint64 queued,
               std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
    // The relay admitted last went into the queue, which ends at stream position `end`.
    void queued(const std::string& senderId, qint64 bytes, qint64 end);
    // Everything up to stream position `written` has left the queue.
    void written(qint64 written);

    // What `senderId`'s relays hold of the queue now.
    [[nodiscard]] qint64 queuedBytesFrom(const std::string& senderId) const;
    [[nodiscard]] int queuedMessagesFrom(const std::string& senderId) const;

private:
    struct Pair {
        TokenBucket messages;
        TokenBucket bytes;
        qint64 queuedBytes = 0;
        int queuedMessages = 0;
    };
    struct Relayed {
        Pair* pair;
        qint64 bytes;
        qint64 end;
    };

    Pair& pair(const std::string& senderId);
    // Forgets senders with nothing queued whose allowance is whole again.
    void forgetIdle();

    static const Limits kDefaults;
    const Limits* m_limits = &kDefaults;
    std::unordered_map<std::string, Pair> m_pairs;  // nodes stay put: the queue points at them
    std::deque<Relayed> m_queue;
    std::size_t m_sizeAtLastSweep = 0;
};

}  // namespace talvoro::server
