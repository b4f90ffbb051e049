// The room's tiles in the order the grid shows them, as a list model that changes in
// place: a tile that stays keeps its row (and so its delegate, its video and a slider held
// by the mouse), and only what changed in it is announced.
#pragma once

#include <QAbstractListModel>
#include <QString>
#include <vector>

namespace talvoro {

struct Tile {
    enum class Kind { Local, User, Screen };
    Kind kind = Kind::User;
    QString userId;  // empty for the local tile
    QString name;
    QObject* renderer = nullptr;
    bool isSharing = false;
    bool isWatched = false;  // a user tile whose screen is being received
    double volume = 1.0;
    double boost = 1.0;  // multiplies the volume
    bool isAudioMuted = false;
    // What the user said of the microphone; both false when the user never said.
    bool isMicMuted = false;
    bool isDeafened = false;
    // A user tile's code to compare aloud (empty until there is one), and "unverified",
    // "verified", "changed" (another identity than the one verified) or "" for none yet.
    QString verificationCode;
    QString identity;

    [[nodiscard]] bool sameTile(const Tile& other) const {
        return kind == other.kind && userId == other.userId;
    }
    bool operator==(const Tile&) const = default;
};

class RoomTiles : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role {
        KindRole = Qt::UserRole + 1,
        UserIdRole,
        NameRole,
        RendererRole,
        IsSharingRole,
        IsWatchedRole,
        VolumeRole,
        IsAudioMutedRole,
        IsMicMutedRole,
        IsDeafenedRole,
        BoostRole,
        VerificationCodeRole,
        IdentityRole
    };

    using QAbstractListModel::QAbstractListModel;

    // Makes the rows equal to `tiles`, by removing, moving, inserting and changing rows.
    void update(const std::vector<Tile>& tiles);
    [[nodiscard]] const std::vector<Tile>& tiles() const { return m_tiles; }

    [[nodiscard]] int rowCount(const QModelIndex& parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex& index, int role) const override;
    [[nodiscard]] QHash<int, QByteArray> roleNames() const override;
    // The row's "kind" ("local", "user", "screen"), for a view that looks at rows as they
    // are inserted; empty past the end.
    [[nodiscard]] Q_INVOKABLE QString kindAt(int row) const;

private:
    void changeRow(int row, const Tile& tile);

    std::vector<Tile> m_tiles;
};

}  // namespace talvoro
