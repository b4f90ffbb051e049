// Texts that come from the network, made safe: user names to show to others, and any value
// written to the server's log.
#pragma once

#include <QString>
#include <string>
#include <string_view>

namespace talvoro::server {

// The name as others get to see it: control characters and bidirectional overrides and
// isolates removed (they could hide or reorder what is shown), trimmed, and cut to
// `maxCharacters` characters (code points, not bytes).
std::string sanitizeName(const std::string& utf8, int maxCharacters);

// `text` for a log line: the same invisible characters, quotes and backslashes escaped, and
// cut to `maxCharacters` characters with the full size noted, so that a client can neither
// forge lines nor flood the log.
QString printable(std::string_view text, int maxCharacters = 64);

}  // namespace talvoro::server
