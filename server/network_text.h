// Texts that come from the network, made safe: user names to show to others here, values
// for the log in common/printable_text.h.
#pragma once

#include <string>

#include "common/printable_text.h"

namespace talvoro::server {

// The name as others get to see it: control characters and bidirectional overrides and
// isolates removed (they could hide or reorder what is shown), trimmed, and cut to
// `maxCharacters` characters (code points, not bytes).
std::string sanitizeName(const std::string& utf8, int maxCharacters);

}  // namespace talvoro::server
