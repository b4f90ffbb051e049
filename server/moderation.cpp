/*
 * Carries out one line of operator text on the room and answers in text, failures included.
 * execute() splits off the first word and passes the rest to the command's method. Kicking and
 * banning first go through resolve(), which turns what the operator typed into address keys and
 * member ids; unban() builds its key directly, since a banned address need not have a member. The
 * bans belong to the room, so this class holds no state beyond its reference to it and the prefix
 * length, which must match the one behind the members' address keys.
 */
#include "server/moderation.h"

#include <QHostAddress>
#include <QRegularExpression>
#include <optional>

#include "server/address_key.h"
#include "server/network_text.h"

namespace talvoro::server {

namespace {

constexpr std::chrono::seconds kDefaultBan{3600};

// "90", "90s", "30m", "2h", "7d"; none for anything else.
std::optional<std::chrono::seconds> parseDuration(const QString& text) {
    // At most nine digits, so the count times 86400 stays far inside a qint64: 999999999 days are
    // about 8.6e13 seconds.
    static const QRegularExpression form("^(\\d{1,9})([smhd]?)$");
    const QRegularExpressionMatch match = form.match(text);
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    const qint64 count = match.captured(1).toLongLong();
    const QString unit = match.captured(2);
    // No unit and "s" both end at 1; "30m" gives 30 * 60 = 1800.
    const qint64 scale = unit == "m" ? 60 : unit == "h" ? 3600 : unit == "d" ? 86400 : 1;
    // A ban of no length is refused like a malformed one.
    if (count == 0) {
        return std::nullopt;
    }
    return std::chrono::seconds(count * scale);
}

QString joined(const std::vector<std::string>& ids) {
    QStringList list;
    for (const std::string& id : ids) {
        list << QString::fromStdString(id);
    }
    return list.join(' ');
}

}  // namespace

QString Moderation::execute(const QString& line) {
    // Only the first space splits, so a target may contain spaces: "ban Anna B for 2h" gives "ban"
    // and "Anna B for 2h". A command lacking its argument, or "list" and "bans" with one too many,
    // falls through to the error at the end.
    const QString command = line.section(' ', 0, 0);
    const QString rest = line.section(' ', 1).trimmed();
    if (command == "list" && rest.isEmpty()) {
        return list();
    }
    if (command == "kick" && !rest.isEmpty()) {
        return kick(rest);
    }
    if (command == "ban" && !rest.isEmpty()) {
        return ban(rest);
    }
    if (command == "unban" && !rest.isEmpty()) {
        return unban(rest);
    }
    if (command == "bans" && rest.isEmpty()) {
        return bans();
    }
    return "error: commands are list, kick TARGET, ban TARGET [for DURATION], unban ADDRESS, "
           "bans";
}

// Tries id, then address, then name, and the first kind that fits decides. A member whose name
// reads as an address can therefore not be reached by that name, only by id or address.
Moderation::Targets Moderation::resolve(const QString& target) const {
    Targets targets;
    const std::vector<Room::Entry> entries = m_room.entries();
    const std::string text = target.toStdString();
    for (const Room::Entry& entry : entries) {
        if (entry.id == text) {
            targets.addresses << entry.address;
            targets.ids.push_back(entry.id);
            return targets;
        }
    }
    QHostAddress address;
    const QString host = target.section('/', 0, 0);  // an address key of an IPv6 prefix too
    if (address.setAddress(host)) {
        // The key is added even if no member comes from there, so an absent address can be banned
        // while `ids` stays empty.
        targets.addresses << addressKey(address, m_prefixLength);
        for (const Room::Entry& entry : entries) {
            if (entry.address == targets.addresses.front()) {
                targets.ids.push_back(entry.id);
            }
        }
        return targets;
    }
    // Several members may share a name, and some of them an address; each address is listed once,
    // so that ban() handles it once.
    for (const Room::Entry& entry : entries) {
        if (entry.username == text) {
            targets.ids.push_back(entry.id);
            if (!targets.addresses.contains(entry.address)) {
                targets.addresses << entry.address;
            }
        }
    }
    return targets;
}

QString Moderation::list() const {
    const std::vector<Room::Entry> entries = m_room.entries();
    QString answer = QString("ok: %1 members").arg(entries.size());
    for (const Room::Entry& entry : entries) {
        // All four values go in with one arg() call, so a "%1" inside a name is not taken for a
        // place to fill. The name comes last because it may contain spaces.
        answer += QString("\n%1 %2 %3 %4")
                      .arg(QString::fromStdString(entry.id), entry.address,
                           entry.connected ? "connected" : "lost", printable(entry.username));
    }
    return answer;
}

QString Moderation::kick(const QString& target) {
    const Targets targets = resolve(target);
    // Looks at the ids, not the addresses: an address nobody is connected from resolves, but
    // leaves no one to kick.
    if (targets.ids.empty()) {
        return "error: no member is " + target;
    }
    for (const std::string& id : targets.ids) {
        m_room.remove(id, Refusal::Kicked);
    }
    return "ok: kicked " + joined(targets.ids);
}

QString Moderation::ban(const QString& arguments) {
    QString target = arguments;
    std::chrono::seconds duration = kDefaultBan;
    // The last " for " counts, so "Ann for Bob for 2h" bans "Ann for Bob" for 7200 s. A name
    // containing " for " needs a duration after it, or its own end is read as one.
    const qsizetype forAt = arguments.lastIndexOf(" for ");
    if (forAt > 0) {
        const std::optional<std::chrono::seconds> given =
            parseDuration(arguments.mid(forAt + 5).trimmed());
        if (!given) {
            return "error: a duration is a number of seconds, or of minutes, hours or days "
                   "(90s, 30m, 2h, 7d)";
        }
        duration = *given;
        target = arguments.left(forAt).trimmed();
    }
    const Targets targets = resolve(target);
    if (targets.addresses.isEmpty()) {
        return "error: no member is " + target + ", and it is no address";
    }
    // Gathered separately from targets.ids, since removal goes by address and can take more
    // members than the target named.
    std::vector<std::string> removed;
    for (const QString& address : targets.addresses) {
        m_room.bans().ban(address, duration);
        for (const Room::Entry& entry : m_room.entries()) {
            if (entry.address == address) {  // everybody from there, and the target's self
                m_room.remove(entry.id, Refusal::Banned);
                removed.push_back(entry.id);
            }
        }
    }
    return QString("ok: banned %1 for %2 s%3")
        .arg(targets.addresses.join(' '))
        .arg(duration.count())
        .arg(removed.empty() ? QString() : ", removed " + joined(removed));
}

QString Moderation::unban(const QString& address) {
    QHostAddress parsed;
    // Drops a "/64" and builds the key anew, as resolve() does, so any address within a banned
    // prefix lifts its ban. Other text is looked up as it stands.
    const QString key = parsed.setAddress(address.section('/', 0, 0))
                            ? addressKey(parsed, m_prefixLength)
                            : address;
    return m_room.bans().unban(key) ? "ok: unbanned " + key : "error: " + key + " is not banned";
}

QString Moderation::bans() {
    const std::vector<Bans::Entry> entries = m_room.bans().list();
    QString answer = QString("ok: %1 bans").arg(entries.size());
    for (const Bans::Entry& entry : entries) {
        answer += QString("\n%1 %2 s").arg(entry.address).arg(entry.left.count());
    }
    return answer;
}

}  // namespace talvoro::server
