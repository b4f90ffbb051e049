/*
 * Counts connections, logins and wrong passwords per address, with token buckets for whatever is
 * limited by rate. Buckets run without a timer: each works out its refill from the time passed
 * when it is asked. An address gets its entry on first use and loses it in a later sweep, once it
 * has no connections and its buckets are full. Every connection let in must be handed back through
 * connectionClosed with the admission it got.
 */
#include "server/limits.h"

#include <algorithm>

namespace talvoro::server {

TokenBucket::TokenBucket(double perSecond, double burst)
    : m_perSecond(perSecond), m_burst(burst), m_tokens(burst) {}

double TokenBucket::available(std::chrono::steady_clock::time_point now) const {
    // A time before the last refill (the caller read the clock first) adds nothing.
    const double seconds = std::max(0.0, std::chrono::duration<double>(now - m_refilled).count());
    // With 60 logins a minute the rate is 1 a second: an empty bucket holds 5 tokens after 5
    // seconds, and never more than 60.
    return std::min(m_burst, m_tokens + seconds * m_perSecond);
}

bool TokenBucket::take(std::chrono::steady_clock::time_point now) {
    // The refill is stored even when the take fails, so that fractions of a token add up between
    // refused tries.
    m_tokens = available(now);
    m_refilled = now;
    if (m_tokens < 1) {
        return false;
    }
    m_tokens -= 1;
    return true;
}

bool TokenBucket::take(double amount, std::chrono::steady_clock::time_point now) {
    m_tokens = available(now);
    m_refilled = now;
    // An amount above the burst never fits, however long the wait.
    if (m_tokens < amount) {
        return false;
    }
    m_tokens -= amount;
    return true;
}

void TokenBucket::takeAll(std::chrono::steady_clock::time_point now) {
    m_tokens = 0;
    m_refilled = now;
}

bool TokenBucket::canTake(double amount, std::chrono::steady_clock::time_point now) const {
    return available(now) >= amount;
}

bool TokenBucket::canTake() const {
    return available(std::chrono::steady_clock::now()) >= 1;
}

bool TokenBucket::full() const {
    return available(std::chrono::steady_clock::now()) >= m_burst;
}

AddressLimits::AddressLimits(const Limits& limits)
    : m_limits(limits),
      m_serverWrongPasswords(limits.serverWrongPasswordsPerMinute / 60.0,
                             limits.serverWrongPasswordsPerMinute) {}

AddressLimits::Address& AddressLimits::entry(const QString& address) {
    auto it = m_addresses.find(address);
    if (it == m_addresses.end()) {
        // Swept before the new entry goes in, so that the sweep cannot remove the entry about to
        // be returned.
        forgetIdle();
        const double logins = m_limits.loginsPerAddressPerMinute;
        const double wrongPasswords = m_limits.wrongPasswordsPerMinute;
        it = m_addresses
                 .emplace(address, Address{0, 0, TokenBucket(logins / 60, logins),
                                           TokenBucket(wrongPasswords / 60, wrongPasswords)})
                 .first;
    }
    return it->second;
}

void AddressLimits::forgetIdle() {
    // Swept only when the table has doubled, so that the cost per new address stays constant.
    if (m_addresses.size() < std::max<std::size_t>(64, 2 * m_sizeAtLastSweep)) {
        return;
    }
    // A full bucket acts like a new one, so forgetting these entries gives nobody extra tries.
    std::erase_if(m_addresses, [](const auto& item) {
        return item.second.connections == 0 && item.second.refusals == 0 &&
               item.second.logins.full() && item.second.wrongPasswords.full();
    });
    m_sizeAtLastSweep = m_addresses.size();
}

Admission AddressLimits::admitConnection(const QString& address) {
    Address& from = entry(address);
    if (from.connections < m_limits.maxConnectionsPerAddress) {
        ++from.connections;
        return Admission::Admitted;
    }
    // By default an address's first 32 open connections are admitted, the next 2 refused, and
    // further ones dropped uncounted.
    if (from.refusals < m_limits.refusalsPerAddress) {
        ++from.refusals;
        return Admission::Refused;
    }
    return Admission::Dropped;
}

void AddressLimits::connectionClosed(const QString& address, Admission admission) {
    auto it = m_addresses.find(address);
    if (it == m_addresses.end()) {
        return;
    }
    int& count = admission == Admission::Admitted ? it->second.connections : it->second.refusals;
    if (admission != Admission::Dropped && count > 0) {
        --count;
    }
}

bool AddressLimits::admitLogin(const QString& address) {
    return entry(address).logins.take();
}

bool AddressLimits::mayTryPassword(const QString& address) {
    // Only looks: a right password costs nothing, and a wrong one is charged in wrongPassword.
    return entry(address).wrongPasswords.canTake();
}

void AddressLimits::wrongPassword(const QString& address) {
    TokenBucket& budget = entry(address).wrongPasswords;
    budget.take();
    if (!m_serverWrongPasswords.take()) {
        // At 5 a minute, an emptied address waits 12 seconds for its next try.
        budget.takeAll();
    }
}

}  // namespace talvoro::server
