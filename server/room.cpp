#include "server/room.h"

#include <algorithm>
#include <utility>

#include "server/network_text.h"
#include "server/resume_token.h"
#include "server/server_log.h"

namespace talvoro::server {

Room::Room(std::chrono::milliseconds grace, const Limits& limits, IceServers iceServers,
           QObject* parent)
    : QObject(parent),
      m_grace(grace),
      m_rules{.maxRoomSize = static_cast<std::size_t>(limits.maxRoomSize),
              .maxMembersPerAddress = static_cast<std::size_t>(limits.maxMembersPerAddress),
              .vanishedHold = std::min(limits.vanishedHold, grace)},
      m_iceServers(std::move(iceServers)) {
    m_returnTimer.setSingleShot(true);
    connect(&m_returnTimer, &QTimer::timeout, this, [this] {
        // Whoever is not back by now has left, and gets a new id should it come: those who
        // are back knew it from before the restart and would keep its tile for good.
        const RoomRecord::Members gone = std::exchange(m_returning, {});
        saveRecord();
        for (const auto& [id, name] : gone) {
            serverLog(QString("user-left %1 (not back after the restart)")
                          .arg(QString::fromStdString(id)));
            sendToOthers(id, Json{{"type", "user-left"}, {"userId", id}},
                         [](const User&) { return true; });
        }
    });
}

void Room::keepRecord(RoomRecord record) {
    m_record = std::move(record);
    m_returning = m_record.load();
    for (const auto& [id, user] : m_users) {
        m_returning.erase(id);
    }
    if (!m_returning.empty()) {
        serverLog(QString("expecting %1 members back for %2 s")
                      .arg(m_returning.size())
                      .arg(static_cast<double>(m_grace.count()) / 1000));
        m_returnTimer.start(m_grace);
    }
    saveRecord();
}

void Room::saveRecord() {
    RoomRecord::Members members = m_returning;  // a second restart must not lose them
    for (const auto& [id, user] : m_users) {
        members[id] = user.username;
    }
    m_record.save(members);
}

std::string Room::newToken() const {
    std::string token;
    do {
        token = newResumeToken();
    } while (m_users.contains(idForToken(token)) || m_returning.contains(idForToken(token)));
    return token;
}

std::optional<Refusal> Room::admitNewcomer(const QString& address, const std::string& returning) {
    std::vector<Place> places;
    places.reserve(m_users.size() + m_returning.size());
    for (const auto& [id, user] : m_users) {
        places.push_back(
            Place{id, user.address,
                  user.member == nullptr ? std::optional(user.vanishedAt) : std::nullopt});
    }
    // Those expected back after a restart hold their places until their time is up; from
    // what address they come is not known yet.
    for (const auto& [id, name] : m_returning) {
        if (id != returning) {
            places.push_back(Place{id, QString(), std::nullopt});
        }
    }
    const auto now = std::chrono::steady_clock::now();
    const AdmissionDecision decision = decideAdmission(places, address, m_rules, now);
    if (decision.evict) {
        const auto gone = std::chrono::duration_cast<std::chrono::seconds>(
            now - m_users.at(*decision.evict).vanishedAt);
        serverLog(QString("freeing the place of %1, lost %2 s ago, for a newcomer")
                      .arg(QString::fromStdString(*decision.evict))
                      .arg(gone.count()));
        leave(*decision.evict);
    }
    return decision.refusal;
}

Room::Login Room::login(Member& member, const std::string& username, const Claim& claim,
                        const QString& address) {
    const bool proven = claim.reconnectId && claim.resumeToken &&
                        tokenProvesId(*claim.resumeToken, *claim.reconnectId);
    auto it = proven ? m_users.find(*claim.reconnectId) : m_users.end();
    if (proven) {
        std::erase_if(m_removed, [](const auto& item) {
            return item.second.until <= std::chrono::steady_clock::now();
        });
        if (const auto removed = m_removed.find(*claim.reconnectId); removed != m_removed.end()) {
            return {std::nullopt, removed->second.refusal};
        }
    }
    const auto returning =
        proven && it == m_users.end() ? m_returning.find(*claim.reconnectId) : m_returning.end();
    const bool returningAfterRestart = returning != m_returning.end();
    if (it == m_users.end()) {
        if (const std::optional<Refusal> refusal =
                admitNewcomer(address, returningAfterRestart ? returning->first : std::string())) {
            return {std::nullopt, *refusal};  // the caller refuses the login, and logs it
        }
    }

    ++m_sequence;
    std::string id;
    std::string token;
    std::uint64_t missedSince = 0;  // members who logged in after this did not hear of the user
    if (it != m_users.end()) {
        id = it->first;
        token = *claim.resumeToken;
        User& user = it->second;
        const bool wasConnected = user.member != nullptr;
        if (wasConnected) {
            user.member->replaced();
        }
        user.graceTimer.reset();
        user.member = &member;
        user.address = address;
        missedSince = wasConnected ? m_sequence : user.lostAt;
        // The others know the id by its name, and their choices for it (muted, its volume)
        // may follow the name: a new one would go unseen by some, and shed those choices.
        const QString keptName =
            username == user.username
                ? QString()
                : QString("; keeps its name, not \"%1\"").arg(printable(username));
        serverLog(
            QString("login %1 as \"%2\" (%3%4)")
                .arg(QString::fromStdString(id), printable(user.username),
                     wasConnected ? "replaces its earlier connection" : "reconnected, id kept",
                     keptName));
    } else {
        token = returningAfterRestart ? *claim.resumeToken : newToken();
        id = idForToken(token);
        const std::string name = returningAfterRestart ? returning->second : username;
        if (returningAfterRestart) {
            m_returning.erase(returning);
        }
        User& user = m_users[id];
        user.username = name;
        user.member = &member;
        user.joinedAt = m_sequence;
        user.address = address;
        serverLog(QString("login %1 as \"%2\"%3")
                      .arg(QString::fromStdString(id), printable(name),
                           returningAfterRestart ? " (id from before a restart)" : ""));
        saveRecord();
    }
    const std::string& name = m_users.at(id).username;

    Json success{{"type", "login-success"}, {"id", id}, {"resumeToken", token}};
    // Fresh TURN credentials with every login, and renewed while the member stays.
    if (!m_iceServers.empty()) {
        success["iceServers"] = m_iceServers.forUser(id, std::chrono::system_clock::now());
        startIceRenewal(id, m_users.at(id));
    }
    member.send(success.dump());
    std::vector<std::pair<const std::string*, const User*>> present;
    for (const auto& [otherId, other] : m_users) {
        if (otherId != id && other.member != nullptr) {
            present.emplace_back(&otherId, &other);
        }
    }
    // In order of arrival, which is the order of the tiles.
    std::sort(present.begin(), present.end(),
              [](const auto& a, const auto& b) { return a.second->joinedAt < b.second->joinedAt; });
    Json users = Json::array();
    for (const auto& [otherId, other] : present) {
        Json entry{
            {"id", *otherId}, {"username", other->username}, {"isSharing", other->isSharing}};
        if (other->mic) {  // optional members: a member that never said shows nothing
            entry["isMuted"] = other->mic->muted;
            if (other->mic->deafened) {
                entry["isDeafened"] = *other->mic->deafened;
            }
        }
        users.push_back(std::move(entry));
    }
    // Those whose places are held for their return: each comes back under its id or is
    // told gone with "user-left", so a client that knew them keeps their tiles meanwhile.
    // Clients of the documented protocol ignore the member.
    Json awaited = Json::array();
    for (const auto& [otherId, other] : m_users) {
        if (otherId != id && other.member == nullptr) {
            awaited.push_back(otherId);
        }
    }
    for (const auto& [returningId, returningName] : m_returning) {
        awaited.push_back(returningId);
    }
    member.send(Json{
        {"type", "existing-users"}, {"users", std::move(users)}, {"awaited", std::move(awaited)}}
                    .dump());

    const Json joined{{"type", "user-joined"}, {"user", {{"id", id}, {"username", name}}}};
    sendToOthers(id, joined, [&](const User& other) { return other.joinedAt > missedSince; });
    return {id};
}

void Room::connectionEnded(const Member& member, const std::string& id, Departure departure) {
    auto it = m_users.find(id);
    if (it == m_users.end()) {
        return;
    }
    User& user = it->second;
    const bool stillIts = user.member == &member;
    const bool lostEarlier = user.member == nullptr;
    if (departure == Departure::Left && (stillIts || lostEarlier)) {
        leave(id);
        return;
    }
    if (!stillIts) {
        return;  // the id is in use again, or already in its grace period
    }
    user.member = nullptr;
    user.lostAt = m_sequence;
    user.vanishedAt = std::chrono::steady_clock::now();
    user.graceTimer = std::make_unique<QTimer>();
    user.graceTimer->setSingleShot(true);
    connect(user.graceTimer.get(), &QTimer::timeout, this, [this, id] { leave(id); });
    user.graceTimer->start(m_grace);
}

// Clients that know only the login's credentials ignore the message, and renew them by
// logging in again.
void Room::startIceRenewal(const std::string& id, User& user) {
    const std::chrono::milliseconds period = m_iceServers.renewalPeriod();
    if (period.count() == 0) {
        return;
    }
    user.iceRenewal = std::make_unique<QTimer>();
    connect(user.iceRenewal.get(), &QTimer::timeout, this, [this, id] {
        const auto it = m_users.find(id);
        if (it != m_users.end() && it->second.member != nullptr) {  // none for one that is gone
            it->second.member->send(
                Json{{"type", "ice-servers"},
                     {"iceServers", m_iceServers.forUser(id, std::chrono::system_clock::now())}}
                    .dump());
        }
    });
    user.iceRenewal->start(period);
}

void Room::leave(const std::string& id) {
    auto it = m_users.find(id);
    if (it == m_users.end()) {
        return;
    }
    if (QTimer* timer = it->second.graceTimer.release()) {
        timer->deleteLater();  // we may be inside its timeout
    }
    m_users.erase(it);
    saveRecord();
    serverLog(QString("user-left %1").arg(QString::fromStdString(id)));
    sendToOthers(id, Json{{"type", "user-left"}, {"userId", id}}, [](const User&) { return true; });
}

Room::Delivery Room::relay(const std::string& senderId, const std::string& targetId,
                           const std::string& text) {
    auto it = m_users.find(targetId);
    // Nothing is kept for a target in its grace period, and a member cannot send to itself.
    if (it == m_users.end() || it->second.member == nullptr || it->first == senderId) {
        return Delivery::NoSuchTarget;
    }
    return it->second.member->relay(senderId, text) ? Delivery::Delivered : Delivery::OverBudget;
}

bool Room::shareChanges(const std::string& senderId, bool isSharing) const {
    auto it = m_users.find(senderId);
    return it != m_users.end() && it->second.isSharing != isSharing;
}

std::string Room::shareAdvertiseText(const std::string& senderId, bool isSharing) {
    return Json{{"type", "share-advertise"}, {"isSharing", isSharing}, {"senderId", senderId}}
        .dump();
}

int Room::advertiseShare(const std::string& senderId, bool isSharing, const std::string& text) {
    if (!shareChanges(senderId, isSharing)) {
        return 0;  // everybody knows; a repetition would only make them all redraw
    }
    m_users[senderId].isSharing = isSharing;
    return relayToOthers(senderId, text);
}

// A member that has said nothing has an empty status, which differs from any given one, so its
// first report counts as a change.
bool Room::micStatusChanges(const std::string& senderId, const MicStatus& status) const {
    auto it = m_users.find(senderId);
    return it != m_users.end() && it->second.mic != status;
}

std::string Room::micStatusText(const std::string& senderId, const MicStatus& status) {
    Json message{{"type", "mic-status"}, {"muted", status.muted}};
    if (status.deafened) {
        message["deafened"] = *status.deafened;
    }
    message["senderId"] = senderId;
    return message.dump();
}

int Room::setMicStatus(const std::string& senderId, const MicStatus& status,
                       const std::string& text) {
    if (!micStatusChanges(senderId, status)) {
        return 0;  // a repetition would only make everybody redraw
    }
    m_users[senderId].mic = status;
    return relayToOthers(senderId, text);
}

int Room::relayToOthers(const std::string& senderId, const std::string& text) {
    int dropped = 0;
    for (auto& [otherId, other] : m_users) {
        if (otherId != senderId && other.member != nullptr &&
            !other.member->relay(senderId, text)) {
            ++dropped;
        }
    }
    return dropped;
}

std::vector<Room::Entry> Room::entries() const {
    std::vector<std::pair<std::uint64_t, Entry>> ordered;
    for (const auto& [id, user] : m_users) {
        ordered.push_back(
            {user.joinedAt, Entry{id, user.username, user.address, user.member != nullptr}});
    }
    std::sort(ordered.begin(), ordered.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Entry> result;
    for (auto& [joinedAt, entry] : ordered) {
        result.push_back(std::move(entry));
    }
    return result;
}

bool Room::remove(const std::string& id, Refusal why) {
    const std::string reason = reasonText(why);
    auto it = m_users.find(id);
    if (it == m_users.end()) {
        return false;
    }
    if (Member* member = std::exchange(it->second.member, nullptr)) {
        member->removed(reason);
    }
    // Its client, should it have lost its connection, comes back with its token: the same
    // answer then, for as long as the id would have waited for it.
    m_removed[id] = Removal{why, std::chrono::steady_clock::now() + m_grace};
    serverLog(QString("%1 %2 at the operator's word")
                  .arg(QString::fromStdString(reason), QString::fromStdString(id)));
    sendToOthers(id, Json{{"type", "member-removed"}, {"userId", id}, {"reason", reason}},
                 [](const User&) { return true; });
    leave(id);
    return true;
}

std::size_t Room::othersConnected(const std::string& id) const {
    return static_cast<std::size_t>(std::count_if(
        m_users.begin(), m_users.end(),
        [&](const auto& user) { return user.first != id && user.second.member != nullptr; }));
}

void Room::sendToOthers(const std::string& id, const Json& message,
                        const std::function<bool(const User&)>& wants) {
    const std::string text = message.dump();
    for (auto& [otherId, other] : m_users) {
        if (otherId != id && other.member != nullptr && wants(other)) {
            other.member->send(text);
        }
    }
}

}  // namespace talvoro::server
