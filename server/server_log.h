// One line per connection event, to stderr.
#pragma once

#include <QString>
#include <cstdio>

namespace talvoro::server {

inline void serverLog(const QString& line) {
    std::fprintf(stderr, "talvoro-server: %s\n", line.toUtf8().constData());
    std::fflush(stderr);
}

}  // namespace talvoro::server
