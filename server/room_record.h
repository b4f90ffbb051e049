// Who is in the room, kept in a file, so that a restarted server gives back the ids of those
// who were there when it stopped, under the names they had, and of nobody else: a member
// who left, or whose grace period ended, is no longer in it.
#pragma once

#include <QString>
#include <string>
#include <unordered_map>

namespace talvoro::server {

class RoomRecord {
public:
    // Each id with its name.
    using Members = std::unordered_map<std::string, std::string>;

    RoomRecord() = default;  // keeps nothing: a restart gives everybody a new id
    explicit RoomRecord(QString path) : m_path(std::move(path)) {}

    // The members the file names; none when there is no file or it cannot be read (logged).
    [[nodiscard]] Members load() const;
    // Replaces the file's content, whole or not at all, readable by the server alone; a
    // failure is logged once.
    void save(const Members& members);

private:
    QString m_path;
    bool m_failureLogged = false;
};

}  // namespace talvoro::server
