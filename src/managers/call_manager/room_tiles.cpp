/*
 * Reconciles the model's rows with a wanted list and serves them to views by role. update()
 * removes stale rows first, then walks the wanted list from the top, so that the rows before the
 * current one are already final. Each insert, move or removal in m_tiles sits between its begin
 * and end call, which attached views need to stay in step. Changed values go through changeRow(),
 * and the reading methods answer straight from m_tiles.
 */
#include "managers/call_manager/room_tiles.h"

#include <QSet>
#include <algorithm>

namespace talvoro {

namespace {

QString kindName(Tile::Kind kind) {
    switch (kind) {
        case Tile::Kind::Local:
            return QStringLiteral("local");
        case Tile::Kind::User:
            return QStringLiteral("user");
        case Tile::Kind::Screen:
            return QStringLiteral("screen");
    }
    return {};
}

}  // namespace

void RoomTiles::update(const std::vector<Tile>& tiles) {
    // 1. Rows whose tile is gone, from the last, so that the rows before keep their numbers.
    const auto key = [](const Tile& tile) {
        // Covers the same two fields as sameTile(), so a user's own tile and that user's screen
        // are separate rows: id "7" gives "17" as User and "27" as Screen. The kind is a single
        // digit, so two different tiles cannot share a key.
        return QString::number(static_cast<int>(tile.kind)) + tile.userId;
    };
    QSet<QString> wantedKeys;
    for (const Tile& tile : tiles) {
        wantedKeys.insert(key(tile));
    }
    for (int row = rowCount() - 1; row >= 0; --row) {
        if (!wantedKeys.contains(key(m_tiles[static_cast<std::size_t>(row)]))) {
            beginRemoveRows({}, row, row);
            m_tiles.erase(m_tiles.begin() + row);
            endRemoveRows();
        }
    }
    // 2. Row by row: the wanted tile is already there, further down (moved up), or new.
    for (int row = 0; row < static_cast<int>(tiles.size()); ++row) {
        const Tile& wanted = tiles[static_cast<std::size_t>(row)];
        // The search starts at `row` because the rows before it are settled and must not be taken
        // again.
        const auto found = std::find_if(m_tiles.begin() + row, m_tiles.end(),
                                        [&](const Tile& t) { return t.sameTile(wanted); });
        if (found == m_tiles.end()) {
            beginInsertRows({}, row, row);
            m_tiles.insert(m_tiles.begin() + row, wanted);
            endInsertRows();
            continue;
        }
        const int from = static_cast<int>(found - m_tiles.begin());
        // Here `from` is always the larger, so `row` is the destination Qt expects. Equal numbers
        // must not reach beginMoveRows(), which refuses a move onto itself.
        if (from != row) {
            beginMoveRows({}, from, from, {}, row);
            // Shifts the rows between down by one and keeps their order. With A, B, C held and C,
            // A, B wanted, row 0 finds C at 2 and the rotation gives C, A, B; rows 1 and 2 then
            // need no move.
            std::rotate(m_tiles.begin() + row, found, found + 1);
            endMoveRows();
        }
        // Comes after the move has ended, so that dataChanged names the row's new number. An
        // inserted row skips this, as it already holds the wanted values.
        changeRow(row, wanted);
    }
}

void RoomTiles::changeRow(int row, const Tile& tile) {
    Tile& current = m_tiles[static_cast<std::size_t>(row)];
    if (current == tile) {
        return;
    }
    current = tile;
    // No roles are listed, which tells views that any of them may have changed.
    emit dataChanged(index(row), index(row));
}

int RoomTiles::rowCount(const QModelIndex& parent) const {
    // Rows in a list have no children, so a valid parent has none to count.
    return parent.isValid() ? 0 : static_cast<int>(m_tiles.size());
}

QString RoomTiles::kindAt(int row) const {
    return row >= 0 && row < rowCount() ? kindName(m_tiles[static_cast<std::size_t>(row)].kind)
                                        : QString();
}

QVariant RoomTiles::data(const QModelIndex& index, int role) const {
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) {
        return {};
    }
    const Tile& tile = m_tiles[static_cast<std::size_t>(index.row())];
    switch (role) {
        case KindRole:
            return kindName(tile.kind);
        case UserIdRole:
            return tile.userId;
        case NameRole:
            return tile.name;
        case RendererRole:
            return QVariant::fromValue(tile.renderer);
        case IsSharingRole:
            return tile.isSharing;
        case IsWatchedRole:
            return tile.isWatched;
        case VolumeRole:
            return tile.volume;
        case IsAudioMutedRole:
            return tile.isAudioMuted;
        case IsMicMutedRole:
            return tile.isMicMuted;
        case IsDeafenedRole:
            return tile.isDeafened;
        case BoostRole:
            return tile.boost;
        case VerificationCodeRole:
            return tile.verificationCode;
        case IdentityRole:
            return tile.identity;
        default:
            return {};
    }
}

QHash<int, QByteArray> RoomTiles::roleNames() const {
    // A new role needs an entry here, in the Role enum and in the switch of data().
    return {{KindRole, "kind"},
            {UserIdRole, "userId"},
            {NameRole, "name"},
            {RendererRole, "renderer"},
            {IsSharingRole, "isSharing"},
            {IsWatchedRole, "isWatched"},
            {VolumeRole, "volume"},
            {IsAudioMutedRole, "isAudioMuted"},
            {IsMicMutedRole, "isMicMuted"},
            {IsDeafenedRole, "isDeafened"},
            {BoostRole, "boost"},
            {VerificationCodeRole, "verificationCode"},
            {IdentityRole, "identity"}};
}

}  // namespace talvoro
