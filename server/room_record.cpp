#include "server/room_record.h"

#include <QFile>
#include <cstdio>

#include "common/json.h"
#include "server/server_log.h"

namespace talvoro::server {

namespace {

// The ids and names of a full room of the longest names take a few kilobytes; anything far
// larger is not a file we wrote.
constexpr qint64 kMaxBytes = 1024 * 1024;

}  // namespace

RoomRecord::Members RoomRecord::load() const {
    Members members;
    if (m_path.isEmpty() || !QFile::exists(m_path)) {
        return members;
    }
    QFile file(m_path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxBytes) {
        serverLog("cannot read the room's record " + m_path + "; nobody gets an id back");
        return members;
    }
    try {
        const Json record = Json::parse(file.readAll().toStdString());
        for (const Json& member : record.at("members")) {
            members.emplace(member.at("id").get<std::string>(),
                            member.at("username").get<std::string>());
        }
    } catch (const std::exception&) {
        serverLog("the room's record " + m_path + " is damaged; nobody gets an id back");
        members.clear();
    }
    return members;
}

void RoomRecord::save(const Members& members) {
    if (m_path.isEmpty()) {
        return;
    }
    Json list = Json::array();
    for (const auto& [id, username] : members) {
        list.push_back(Json{{"id", id}, {"username", username}});
    }
    // Written beside it and renamed over it, without waiting for the disk: it only has to
    // outlive the process, and a churn of logins must not hold the server up on fsync.
    const QString staged = m_path + ".new";
    QFile file(staged);
    const QByteArray text = QByteArray::fromStdString(Json{{"members", list}}.dump());
    const bool saved =
        file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) &&
        file.write(text) == text.size() && file.flush() &&
        ::rename(QFile::encodeName(staged).constData(), QFile::encodeName(m_path).constData()) == 0;
    if (!saved && !m_failureLogged) {
        m_failureLogged = true;
        serverLog("cannot write the room's record " + m_path + " (" + file.errorString() +
                  "); a restart will give everybody a new id");
    }
}

}  // namespace talvoro::server
