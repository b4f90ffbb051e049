/*
 * Decides from a list of places alone whether a newcomer gets in, and changes nothing itself.
 * decideAdmission() tests the address's cap first and the room's size second; where a limit is
 * reached, longestVanished() looks for a place to give up. The caller has to carry out the
 * eviction that a decision names.
 */
#include "server/admission.h"

#include <algorithm>

#include "common/display_name.h"

namespace talvoro::server {

namespace {

// The member among `places` (those `counts` takes) that vanished longest ago, if it has been
// gone for at least the hold.
std::optional<std::string> longestVanished(const std::vector<Place>& places, const auto& counts,
                                           const AdmissionRules& rules,
                                           std::chrono::steady_clock::time_point now) {
    const Place* oldest = nullptr;
    for (const Place& place : places) {
        // With a hold of 5000 ms, a member gone for exactly 5000 ms can be evicted and one gone
        // for 4999 ms cannot. On a tie the earlier entry in the list wins.
        if (counts(place) && place.vanishedAt && now - *place.vanishedAt >= rules.vanishedHold &&
            (oldest == nullptr || *place.vanishedAt < *oldest->vanishedAt)) {
            oldest = &place;
        }
    }
    return oldest != nullptr ? std::optional(oldest->id) : std::nullopt;
}

}  // namespace

const char* reasonText(Refusal refusal) {
    switch (refusal) {
        case Refusal::RoomFull:
            return "room-full";
        case Refusal::TooManyFromAddress:
            return "too-many-from-address";
        case Refusal::TooManyConnections:
            return "too-many-connections";
        case Refusal::TooManyWrongPasswords:
            return "too-many-wrong-passwords";
        case Refusal::PasswordRequired:
            return "password-required";
        case Refusal::WrongPassword:
            return "wrong-password";
        case Refusal::Banned:
            return "banned";
        case Refusal::Kicked:
            return "kicked";
        case Refusal::InvalidName:
            return nameProblemReason(NameProblem::Invisible);
        case Refusal::NameTooLong:
            return nameProblemReason(NameProblem::TooLong);
    }
    // Reached only by a value outside the enumeration; there is no default case, so compilers can
    // warn about an enumerator left out.
    return "";
}

AdmissionDecision decideAdmission(const std::vector<Place>& places, const QString& address,
                                  const AdmissionRules& rules,
                                  std::chrono::steady_clock::time_point now) {
    const auto fromAddress = [&](const Place& place) { return place.address == address; };
    const auto any = [](const Place&) { return true; };
    const auto sameAddress =
        static_cast<std::size_t>(std::count_if(places.begin(), places.end(), fromAddress));
    // A place given up by the newcomer's own address frees one in the room too.
    if (sameAddress >= rules.maxMembersPerAddress) {
        if (auto evict = longestVanished(places, fromAddress, rules, now)) {
            // One of the address's own places is swapped for another, so the room does not grow
            // and its size needs no check. With a cap of 4, an address holding 4 loses its own
            // vanished member, even if somebody else's vanished earlier.
            return {std::nullopt, std::move(evict)};
        }
        return {Refusal::TooManyFromAddress, std::nullopt};
    }
    if (places.size() >= rules.maxRoomSize) {
        if (auto evict = longestVanished(places, any, rules, now)) {
            return {std::nullopt, std::move(evict)};
        }
        return {Refusal::RoomFull, std::nullopt};
    }
    return {};
}

}  // namespace talvoro::server
