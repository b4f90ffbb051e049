// JSON as the signaling protocol needs it: members in insertion order, compact text,
// integers told apart from reals.
#pragma once

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/printable_text.h"

namespace talvoro {

using Json = nlohmann::ordered_json;

// Protocol messages nest two or three levels; anything far deeper is hostile, and copying,
// printing or relaying it would recurse once per level.
inline constexpr int kMaxNesting = 32;

// How deep arrays and objects nest in JSON text, brackets inside strings not counted.
inline int nestingDepth(std::string_view text) {
    int depth = 0;
    int deepest = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            deepest = std::max(deepest, ++depth);
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return deepest;
}

// The member `key` of `object`, or nullptr when absent or when `object` is not an object.
inline const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) {
        return nullptr;
    }
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// A value from the network as log lines show it: strings bare, absent values as null, the
// rest as JSON; escaped and shortened (see printable).
inline std::string plainText(const Json* value) {
    if (value == nullptr || value->is_null()) {
        return "null";
    }
    return printable(value->is_string() ? value->get<std::string>() : value->dump()).toStdString();
}

}  // namespace talvoro
