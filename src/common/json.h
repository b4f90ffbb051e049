// JSON as the signaling protocol needs it: members in insertion order, compact text,
// integers told apart from reals.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace talvoro {

using Json = nlohmann::ordered_json;

// The member `key` of `object`, or nullptr when absent or when `object` is not an object.
inline const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) {
        return nullptr;
    }
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// A value as log lines show it: strings bare, absent values as null, the rest as JSON.
inline std::string plainText(const Json* value) {
    if (value == nullptr || value->is_null()) {
        return "null";
    }
    return value->is_string() ? value->get<std::string>() : value->dump();
}

}  // namespace talvoro
