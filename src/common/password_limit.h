// The longest room password, for the server that keeps one and the client that sends it:
// with a name and a token it must fit in the small frame a server reads before a login.
#pragma once

namespace talvoro {

// In bytes of UTF-8.
inline constexpr int kMaxPasswordBytes = 1024;

}  // namespace talvoro
