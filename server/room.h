// The one room: who is logged in, who shares a screen, and delivery between members.
// Ids are random and unguessable; a member whose connection ends keeps its id for a grace
// period, so that it can log in again under the same id without the others noticing.
#pragma once

#include <QObject>
#include <QElapsedTimer>
#include <QTimer>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/json.h"

namespace talvoro::server {

// A logged-in connection as the room sees it.
class Member {
public:
    virtual ~Member() = default;
    // Sends one message, as JSON text.
    virtual void send(const std::string& text) = 0;
};

class Room : public QObject {
    Q_OBJECT
public:
    explicit Room(std::chrono::milliseconds grace, QObject* parent = nullptr);

    // Logs `member` in and returns its id: the reclaimed `reconnectId` when that id's
    // connection ended within the grace period, else a fresh one. Within the grace period
    // after the server starts, an unknown `reconnectId` of the server's own format is given
    // back too: the server was restarted, and its clients are returning. Sends "login-success"
    // and "existing-users" to the member and "user-joined" to whoever has not heard of it.
    std::string login(Member& member, const std::string& username,
                      const std::optional<std::string>& reconnectId);
    // Called when a logged-in connection ends; "user-left" follows after the grace period.
    void connectionEnded(const std::string& id);

    // Delivers `text`, a message that already carries `senderId`, to `targetId`; false when
    // nobody else has that id.
    bool relay(const std::string& senderId, const std::string& targetId, const std::string& text);
    // Tells every other member that `senderId` shares a screen or stopped.
    void advertiseShare(const std::string& senderId, bool isSharing);

private:
    struct User {
        std::string username;
        bool isSharing = false;
        Member* member = nullptr;           // none while in the grace period
        std::uint64_t joinedAt = 0;         // login sequence number of the fresh login
        std::uint64_t lostAt = 0;           // sequence number when the connection ended
        std::unique_ptr<QTimer> graceTimer;
    };

    std::string newId() const;
    [[nodiscard]] bool isOurIdFormat(const std::string& id) const;
    void sendToOthers(const std::string& id, const Json& message,
                      const std::function<bool(const User&)>& wants);
    void leave(const std::string& id);

    std::chrono::milliseconds m_grace;
    QElapsedTimer m_sinceStart;
    std::uint64_t m_sequence = 0;
    std::unordered_map<std::string, User> m_users;
};

}  // namespace talvoro::server
