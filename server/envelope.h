// The top level of a message as the server reads it: the whole text checked to be
// well-formed JSON in one pass, and the object's members kept as the text they are. The
// server passes most messages on untouched, so it never builds a tree of them.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talvoro::server {

enum class JsonKind { Null, Boolean, Number, String, Array, Object };

struct RawValue {
    JsonKind kind;
    std::string_view text;  // as it stands in the message, quotes and escapes included
};

struct Envelope {
    enum class Problem { None, Invalid, TooDeep, NotAnObject };

    // The member named `key`; of several, the last, as JSON readers take it. Null if absent.
    [[nodiscard]] const RawValue* find(std::string_view key) const;

    Problem problem = Problem::None;
    std::vector<std::pair<std::string, RawValue>> members;  // names decoded, in order
};

// Reads `text` as the JSON its peers' readers accept: UTF-8 without a byte order mark,
// numbers that fit a double, arrays and objects nested at most kMaxNesting deep.
Envelope readEnvelope(std::string_view text);

// The characters of a string value, escapes resolved.
std::string decodeString(const RawValue& value);

}  // namespace talvoro::server
