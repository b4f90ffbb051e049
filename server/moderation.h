// The operator's commands on the room: who is in it, kick and ban by id, name or address,
// for a time. What reaches it has proven the operator's access already (see AdminSocket).
#pragma once

#include <QString>

#include "server/room.h"

namespace talvoro::server {

class Moderation {
public:
    Moderation(Room& room, int ipv6PrefixLength) : m_room(room), m_prefixLength(ipv6PrefixLength) {}

    // Runs one command line and returns its answer: a first line starting with "ok" or
    // "error", then the lines of what was asked for.
    //   list                       the members: id, address, connected or lost, name
    //   kick TARGET                takes the members TARGET names out of the room
    //   ban TARGET [for DURATION]  refuses their address (default 1h; 90s, 30m, 2h, 7d)
    //   unban ADDRESS              lifts a ban
    //   bans                       the bans and the seconds each has left
    // TARGET is a member's id, an address (every member from it), or a name (every member
    // of that name).
    QString execute(const QString& line);

private:
    // The address keys and member ids `target` names; none when it names nothing.
    struct Targets {
        QStringList addresses;
        std::vector<std::string> ids;
    };
    Targets resolve(const QString& target) const;
    QString list() const;
    QString kick(const QString& target);
    QString ban(const QString& arguments);
    QString unban(const QString& address);
    QString bans();

    Room& m_room;
    int m_prefixLength;
};

}  // namespace talvoro::server
