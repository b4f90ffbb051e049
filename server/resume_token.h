// The secret that lets a client take its id back after its connection was lost. The id is
// derived from the token, so that a restarted server can check a returning client without
// any stored state, and nobody who only knows the public id can claim it.
#pragma once

#include <string>

namespace talvoro::server {

// 128 random bits from the system's generator, as 32 hex digits.
std::string newResumeToken();

// The public id that belongs to `token`: the first 128 bits of SHA-256 over a fixed prefix
// and the token, as 32 hex digits.
std::string idForToken(const std::string& token);

// True when `token` is the one behind `id`; compared in constant time.
bool tokenProvesId(const std::string& token, const std::string& id);

}  // namespace talvoro::server
