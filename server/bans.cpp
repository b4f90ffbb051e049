/*
 * Maps each banned address to the moment its ban ends; both queries purge expired entries first,
 * so no timer is needed.
 */
#include "server/bans.h"

#include <algorithm>

namespace talvoro::server {

void Bans::ban(const QString& address, std::chrono::seconds duration, Clock::time_point now) {
    Clock::time_point& until = m_until[address];
    // A new ban of 60 s on an address with 100 s left leaves the 100 s.
    until = std::max(until, now + duration);
}

bool Bans::unban(const QString& address) {
    return m_until.erase(address) > 0;
}

bool Bans::banned(const QString& address, Clock::time_point now) {
    forgetExpired(now);
    return m_until.contains(address);
}

std::vector<Bans::Entry> Bans::list(Clock::time_point now) {
    forgetExpired(now);
    std::vector<Entry> entries;
    for (const auto& [address, until] : m_until) {
        // Rounded up, so 0.2 s left is listed as 1 s, not 0.
        entries.push_back({address, std::chrono::ceil<std::chrono::seconds>(until - now)});
    }
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.address < b.address; });
    return entries;
}

void Bans::forgetExpired(Clock::time_point now) {
    std::erase_if(m_until, [now](const auto& item) { return item.second <= now; });
}

}  // namespace talvoro::server
