// Who may take a place in the room: its size, a cap on members from one address, and the
// places of members who vanished. Free of any transport, so that it can be driven directly.
#pragma once

#include <QString>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace talvoro::server {

// Why a login is refused, as "login-error" names it.
enum class Refusal {
    RoomFull,
    TooManyFromAddress,  // the address holds as many members as it may
    TooManyConnections,
    TooManyWrongPasswords,
    PasswordRequired,
    WrongPassword,
    Banned,
    Kicked,       // a token of a member the operator kicked, within the grace period
    InvalidName,  // nothing of it to see
    NameTooLong,
};
[[nodiscard]] const char* reasonText(Refusal refusal);

struct AdmissionRules {
    std::size_t maxRoomSize = 16;
    // Well below the room's size, so that one address cannot fill it.
    std::size_t maxMembersPerAddress = 4;
    // A member that vanished (its link lost, in its grace period) keeps its place against a
    // newcomer for this long; after that a newcomer who needs the place takes it.
    std::chrono::milliseconds vanishedHold{5'000};
};

// A place taken in the room.
struct Place {
    std::string id;
    QString address;  // its address key, see address_key.h
    // When its connection was lost; none while it is connected.
    std::optional<std::chrono::steady_clock::time_point> vanishedAt;
};

struct AdmissionDecision {
    std::optional<Refusal> refusal;  // none: admitted
    // The vanished member whose place the newcomer takes, when it needs one.
    std::optional<std::string> evict;
};

// Whether a newcomer from `address` may take a place among `places`, at `now`.
[[nodiscard]] AdmissionDecision decideAdmission(const std::vector<Place>& places,
                                                const QString& address, const AdmissionRules& rules,
                                                std::chrono::steady_clock::time_point now);

}  // namespace talvoro::server
