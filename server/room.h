// The one room: who is logged in, who shares a screen, and delivery between members.
// Each id is derived from a secret resume token that only its own client gets; a member
// whose connection is lost keeps its id, and its name, for a grace period, so that it can
// log in again with the token under the same id without the others noticing. A token is
// good only while its id is in the room: not after its member left or its grace ended. A member who
// stays is sent fresh TURN credentials before its last ones expire.
#pragma once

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
#include "server/room_record.h"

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

    // Keeps who is in the room in `record` from now on, and gives the ids that it named
    // back to their tokens for a grace period: the server was restarted, and those who were
    // in the room are returning.
    void keepRecord(RoomRecord record);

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
    // record was taken up, for an id it names. Anything else gets a fresh id. An id given
    // back keeps its name: `username` may not change it. Sends "login-success" with the
    // id, its token and the ICE servers (when there are any), and "existing-users" to the member
    // (those connected, and the ids it awaits back),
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
    // Whether `isSharing` differs from what the others know of `senderId`'s screen.
    [[nodiscard]] bool shareChanges(const std::string& senderId, bool isSharing) const;
    // The "share-advertise" the others get.
    [[nodiscard]] static std::string shareAdvertiseText(const std::string& senderId,
                                                        bool isSharing);
    // Keeps `isSharing` for "existing-users" and relays `text`, its message, to every other
    // member within each pair's relay budget; returns how many dropped it for that budget.
    int advertiseShare(const std::string& senderId, bool isSharing, const std::string& text);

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
        std::unique_ptr<QTimer> iceRenewal;  // while it has TURN credentials to renew
    };

    // Whether a newcomer from `address` may have a place; frees the one it takes. An id
    // `returning` after a restart does not count against itself.
    std::optional<Refusal> admitNewcomer(const QString& address, const std::string& returning);
    // A fresh token whose id nobody in the room has, nor is expected back.
    std::string newToken() const;
    void saveRecord();
    void sendToOthers(const std::string& id, const Json& message,
                      const std::function<bool(const User&)>& wants);
    // Relays `text` from `senderId` to every other connected member; how many dropped it.
    int relayToOthers(const std::string& senderId, const std::string& text);
    void leave(const std::string& id);
    // Sends `id` fresh TURN credentials from now on, each renewal period, while it is
    // connected; the ones of its login-success were just made.
    void startIceRenewal(const std::string& id, User& user);

    std::chrono::milliseconds m_grace;
    AdmissionRules m_rules;
    IceServers m_iceServers;
    std::uint64_t m_sequence = 0;
    std::unordered_map<std::string, User> m_users;
    RoomRecord m_record;
    RoomRecord::Members m_returning;  // in the room when the server stopped, not back yet
    QTimer m_returnTimer;
    struct Removal {
        Refusal refusal;
        std::chrono::steady_clock::time_point until;
    };
    std::unordered_map<std::string, Removal> m_removed;  // ids the operator removed, of late
    Bans m_bans;
};

}  // namespace talvoro::server
