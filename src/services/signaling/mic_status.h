// What a participant says of its microphone in "mic-status" and in an "existing-users"
// entry. Peers that speak only the older protocol never say it: their state is unknown.
#pragma once

#include <optional>

#include "common/json.h"

namespace talvoro {

struct MicStatus {
    bool muted = false;
    bool deafened = false;  // hears nobody; muted too
    bool operator==(const MicStatus&) const = default;
};

namespace signaling {

// The "mic-status" fields; ProtocolError unless "muted" is a boolean and "deafened", when
// present, is one too.
MicStatus micStatusOf(const Json& message);
// An "existing-users" entry's "isMuted" and "isDeafened"; none unless "isMuted" is a
// boolean (an entry of an older server, or of a member that never said).
std::optional<MicStatus> micStatusOfEntry(const Json& entry);

}  // namespace signaling

}  // namespace talvoro
