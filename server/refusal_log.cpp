/*
 * Keeps the time of the last logged line for each kind and drops repeats until the quiet time is
 * over; dropped ones do not prolong it.
 */
#include "server/refusal_log.h"

#include "server/server_log.h"

namespace talvoro::server {

namespace {

constexpr std::chrono::minutes kQuietFor{1};
constexpr std::size_t kMaxKinds = 4096;  // many sources at once: forget the old ones

}  // namespace

void RefusalLog::refused(const QString& kind, const QString& line) {
    const auto now = std::chrono::steady_clock::now();
    if (m_lastLogged.size() >= kMaxKinds) {
        std::erase_if(m_lastLogged,
                      [&](const auto& item) { return now - item.second >= kQuietFor; });
        // Nothing was old enough to go: all is forgotten, at the price of some early repeats, so
        // that the table stays bounded.
        if (m_lastLogged.size() >= kMaxKinds) {
            m_lastLogged.clear();
        }
    }
    auto [it, isNew] = m_lastLogged.try_emplace(kind, now);
    if (!isNew && now - it->second < kQuietFor) {
        return;
    }
    it->second = now;
    serverLog(line + " (more like it within a minute go unlogged)");
}

}  // namespace talvoro::server
