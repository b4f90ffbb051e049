/*
 * Holds each sender to its share of one receiver's queue, by what it has waiting there and by
 * token buckets for its messages and bytes. A relay passes admit, is entered by queued with the
 * stream position where it ends, and is released by written once the stream has got that far.
 * Queue entries point into the table of senders, so a sender with anything queued must stay in it.
 */
#include "server/relay_budget.h"

#include <algorithm>

namespace talvoro::server {

const Limits RelayBudget::kDefaults;

RelayBudget::Pair& RelayBudget::pair(const std::string& senderId) {
    auto it = m_pairs.find(senderId);
    if (it == m_pairs.end()) {
        // Before the new entry goes in: with full buckets and nothing queued, it would be swept
        // itself.
        forgetIdle();
        it = m_pairs
                 .emplace(
                     senderId,
                     Pair{TokenBucket(m_limits->pairMessagesPerSecond, m_limits->pairMessageBurst),
                          TokenBucket(m_limits->pairBytesPerSecond, m_limits->pairByteBurst), 0, 0})
                 .first;
    }
    return it->second;
}

// When a sweep leaves 40 senders, the next one comes at 80; below 32 there is none.
void RelayBudget::forgetIdle() {
    // Swept only when the table has doubled, so that the cost per new sender stays constant.
    if (m_pairs.size() < std::max<std::size_t>(32, 2 * m_sizeAtLastSweep)) {
        return;
    }
    std::erase_if(m_pairs, [](const auto& item) {
        return item.second.queuedMessages == 0 && item.second.messages.full() &&
               item.second.bytes.full();
    });
    m_sizeAtLastSweep = m_pairs.size();
}

bool RelayBudget::admit(const std::string& senderId, qint64 bytes, qint64 queued,
                        std::chrono::steady_clock::time_point now) {
    Pair& from = pair(senderId);
    const auto limit = static_cast<double>(m_limits->maxQueuedBytes);
    const auto share = static_cast<qint64>(limit * m_limits->pairQueuedShare);
    const auto relayed = static_cast<qint64>(limit * m_limits->relayedQueueShare);
    // Relays never take the receiver near its limit: only the server's own messages and the
    // receiver's own slowness can take it over.
    if (queued + bytes > relayed || from.queuedBytes + bytes > share ||
        from.queuedMessages >= m_limits->pairQueuedMessages) {
        return false;
    }
    // Both buckets are asked before either is drawn on, so that a relay refused for its bytes does
    // not cost a message.
    if (!from.messages.canTake(1, now) || !from.bytes.canTake(static_cast<double>(bytes), now)) {
        return false;
    }
    from.messages.take(1, now);
    from.bytes.take(static_cast<double>(bytes), now);
    return true;
}

void RelayBudget::queued(const std::string& senderId, qint64 bytes, qint64 end) {
    Pair& from = pair(senderId);
    from.queuedBytes += bytes;
    ++from.queuedMessages;
    m_queue.push_back(Relayed{&from, bytes, end});
}

void RelayBudget::written(qint64 written) {
    // Relies on ends that rise along the queue: with ends 100 and 250, a written of 200 releases
    // the first and stops.
    while (!m_queue.empty() && m_queue.front().end <= written) {
        Pair& from = *m_queue.front().pair;
        from.queuedBytes -= m_queue.front().bytes;
        --from.queuedMessages;
        m_queue.pop_front();
    }
}

qint64 RelayBudget::queuedBytesFrom(const std::string& senderId) const {
    const auto it = m_pairs.find(senderId);
    return it == m_pairs.end() ? 0 : it->second.queuedBytes;
}

int RelayBudget::queuedMessagesFrom(const std::string& senderId) const {
    const auto it = m_pairs.find(senderId);
    return it == m_pairs.end() ? 0 : it->second.queuedMessages;
}

}  // namespace talvoro::server
