// The one room: who is logged in, who shares a screen, and delivery between members.
// Each id is derived from a secret resume token that only its own client gets; a member
// whose connection is lost keeps its id for a grace period, so that it can log in again with
// the token under the same id without the others noticing.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/json.h"
#include "server/admission.h"
#include "server/bans.h"
#include "server/ice_servers.h"
#include "server/limits.h"

namespace talvoro::server {

// A logged-in connection as the room sees it.
class Member {
public:
    virtual ~Member() = default;
    // Sends one message of the server's own, as JSON text.
    virtual void send(const std::string& text) = 0;
    // Passes on `text` from the member `senderId`; false when it is dropped, because that
    // sender has taken its share of what this member may have waiting.
    virtual bool relay(const std::string& senderId, const std::string& text) = 0;
    // A newer login with this member's token took its id: it must speak no more.
    virtual void replaced() = 0;
    // The operator took it out of the room: it is told `reason` in a "login-error", which
    // ends its client's reconnecting, and speaks no more.
    virtual void removed(const std::string& reason) = 0;
};

// What a login presents to take an id back: the id, and the token it was given with.
struct Claim {
    std::optional<std::string> reconnectId;
    std::optional<std::string> resumeToken;
};

class Room : public QObject {
    Q_OBJECT
public:
    Room(std::chrono::milliseconds grace, const Limits& limits, IceServers iceServers = {},
         QObject* parent = nullptr);

    // The id a login got, or why it got none.
    struct Login {
        std::optional<std::string> id;
        Refusal refusal = Refusal::RoomFull;
    };
    // Logs `member`, from `address` (its address key), in and returns its id, or why not:
    // the room is full, or holds as many members from that address as it may (see
    // decideAdmission; a newcomer may take the place of one that vanished). The claimed id
    // comes back only with its own token: while its connection is in the grace period;
    // while it is still connected (the client lost a connection the server has not noticed
    // yet, and the older connection is replaced); and, within the grace period after the
    // server starts, for an id the room does not know (the server was restarted, and its
    // clients are returning). Anything else gets a fresh id. Sends "login-success" with the
    // id, its token and the ICE servers (when there are any), and "existing-users" to the member,
    // and "user-joined" to whoever has not heard of it.
    Login login(Member& member, const std::string& username, const Claim& claim,
                const QString& address);
    // How a logged-in connection ended: closed as it should be, the user has left and the
    // others hear it at once; lost, the id waits out the grace period for its return. A
    // connection taken for lost may turn out to have been closed after all (its close frame
    // is read after the socket reports the end): then too the user has left, unless the id
    // is in use again.
    enum class Departure { Left, Lost };
    void connectionEnded(const Member& member, const std::string& id, Departure departure);

    // Delivers `text`, a message that already carries `senderId`, to `targetId`.
    enum class Delivery { Delivered, NoSuchTarget, OverBudget };
    Delivery relay(const std::string& senderId, const std::string& targetId,
                   const std::string& text);
    // Tells every other member that `senderId` shares a screen or stopped; a repetition of
    // the state they know already goes nowhere.
    void advertiseShare(const std::string& senderId, bool isSharing);

    // What a member said of its microphone; unknown until it says anything (the browser
    // page, older clients never do).
    struct MicStatus {
        bool muted = false;
        std::optional<bool> deafened;
        bool operator==(const MicStatus&) const = default;
    };
    // Whether `status` differs from what the others know of `senderId`'s microphone.
    [[nodiscard]] bool micStatusChanges(const std::string& senderId, const MicStatus& status) const;
    // The "mic-status" the others get.
    [[nodiscard]] static std::string micStatusText(const std::string& senderId,
                                                   const MicStatus& status);
    // Keeps `status` for "existing-users" and relays `text`, its message, to every other
    // member within each pair's relay budget; returns how many dropped it for that budget.
    int setMicStatus(const std::string& senderId, const MicStatus& status, const std::string& text);
    // A place in the room, as the operator sees it.
    struct Entry {
        std::string id;
        std::string username;
        QString address;
        bool connected = false;
    };
    // In order of arrival.
    [[nodiscard]] std::vector<Entry> entries() const;
    // Takes `id` out of the room at the operator's word, `why` being Kicked or Banned: its
    // client is told so, the others hear "member-removed" with the reason and then
    // "user-left", and its token gets the same answer for the grace period. False when
    // there is no such member.
    bool remove(const std::string& id, Refusal why);
    // Addresses whose logins are refused as "banned" (by the dispatcher, before anything
    // else of theirs is looked at).
    [[nodiscard]] Bans& bans() { return m_bans; }

    // Members connected now, besides `id`.
    [[nodiscard]] std::size_t othersConnected(const std::string& id) const;

private:
    struct User {
        std::string username;
        bool isSharing = false;
        std::optional<MicStatus> mic;
        Member* member = nullptr;    // none while in the grace period
        std::uint64_t joinedAt = 0;  // login sequence number of the fresh login
        std::uint64_t lostAt = 0;    // sequence number when the connection ended
        QString address;             // of its latest login
        std::chrono::steady_clock::time_point vanishedAt;  // when the connection was lost
        std::unique_ptr<QTimer> graceTimer;
    };

    // Whether a newcomer from `address` may have a place; frees the one it takes.
    std::optional<Refusal> admitNewcomer(const QString& address);
    // A fresh token whose id nobody in the room has.
    std::string newToken() const;
    void sendToOthers(const std::string& id, const Json& message,
                      const std::function<bool(const User&)>& wants);
    void leave(const std::string& id);

    std::chrono::milliseconds m_grace;
    AdmissionRules m_rules;
    IceServers m_iceServers;
    QElapsedTimer m_sinceStart;
    std::uint64_t m_sequence = 0;
    std::unordered_map<std::string, User> m_users;
    struct Removal {
        Refusal refusal;
        std::chrono::steady_clock::time_point until;
    };
    std::unordered_map<std::string, Removal> m_removed;  // ids the operator removed, of late
    Bans m_bans;
};

}  // namespace talvoro::server
