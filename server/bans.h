// Addresses the operator has banned from the room, each until its time runs out. Kept in
// memory only: a restart lifts them.
#pragma once

#include <QHashFunctions>  // std::hash for QString
#include <QString>
#include <chrono>
#include <unordered_map>
#include <vector>

namespace talvoro::server {

class Bans {
public:
    using Clock = std::chrono::steady_clock;

    // Bans `address` (an address key, see address_key.h) for `duration` from `now`; a longer
    // ban that is there already stays.
    void ban(const QString& address, std::chrono::seconds duration,
             Clock::time_point now = Clock::now());
    // False when `address` was not banned.
    bool unban(const QString& address);
    [[nodiscard]] bool banned(const QString& address, Clock::time_point now = Clock::now());

    struct Entry {
        QString address;
        std::chrono::seconds left;
    };
    [[nodiscard]] std::vector<Entry> list(Clock::time_point now = Clock::now());

private:
    void forgetExpired(Clock::time_point now);

    std::unordered_map<QString, Clock::time_point> m_until;
};

}  // namespace talvoro::server
