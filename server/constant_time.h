// Comparing secrets without telling, by how long it takes, how much of a guess was right.
#pragma once

#include <string_view>

namespace talvoro::server {

// True when both are equal; the time depends only on their lengths.
inline bool equalInConstantTime(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return difference == 0;
}

}  // namespace talvoro::server
