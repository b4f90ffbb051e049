// Logs a refusal once, not once per attempt: a client hammering at a limit would otherwise
// fill the log as fast as it can connect.
#pragma once

#include <QHashFunctions>  // std::hash for QString
#include <QString>
#include <chrono>
#include <unordered_map>

namespace talvoro::server {

class RefusalLog {
public:
    // Logs `line` unless a refusal of the same `kind` (a reason and where it came from) was
    // logged within the last minute.
    void refused(const QString& kind, const QString& line);

private:
    std::unordered_map<QString, std::chrono::steady_clock::time_point> m_lastLogged;
};

}  // namespace talvoro::server
