// Reads an arbitrary JSON object as each payload the client accepts from the network. What
// reads without a protocol error must write back to the members it came from: a value the
// client cannot hold must be refused, not altered.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "services/signaling/protocol.h"

using namespace talvoro;
using namespace talvoro::signaling;

namespace {

// The member as the reader saw it: absent reads as null.
Json memberOrNull(const Json& object, const char* key) {
    const Json* value = member(object, key);
    return value == nullptr ? Json(nullptr) : *value;
}

void expectSameMembers(const Json& original, const Json& written,
                       std::initializer_list<const char*> keys) {
    for (const char* key : keys) {
        if (memberOrNull(original, key) != memberOrNull(written, key)) {
            std::abort();
        }
    }
}

template <typename Read>
void readIgnoringProtocolErrors(Read read) {
    try {
        read();
    } catch (const ProtocolError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (nestingDepth(text) > kMaxNesting) {
        return 0;
    }
    const Json payload = Json::parse(text.begin(), text.end(), nullptr, false);
    if (payload.is_discarded() || !payload.is_object()) {
        return 0;
    }
    readIgnoringProtocolErrors([&] {
        expectSameMembers(payload, descriptionPayload(descriptionFromPayload(payload)),
                          {"sdp", "type"});
    });
    readIgnoringProtocolErrors([&] {
        expectSameMembers(payload, candidatePayload(candidateFromPayload(payload)),
                          {"candidate", "sdpMid", "sdpMLineIndex"});
    });
    // A user entry, as "existing-users" lists them.
    readIgnoringProtocolErrors([&] {
        requireText(payload, "id");
        requireText(payload, "username");
    });
    readIgnoringProtocolErrors([&] { requireBool(payload, "isSharing"); });
    return 0;
}
