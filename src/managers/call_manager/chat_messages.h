// The call's chat as the window shows it: one row per message (sender's name, text, local
// time, whether it is the person's own, and for an own message whom it did not reach), the
// count of messages unread while the panel is closed, and sending.
#pragma once

#include <QAbstractListModel>
#include <QDateTime>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "services/signaling/chat.h"

namespace talvoro {

// `text` as Text.StyledText shows it (see ChatMessages::LinkedTextRole).
QString linkedChatText(const QString& text);

class ChatMessages : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int unread READ unread NOTIFY unreadChanged)
    // The panel shows the messages: none counts as unread meanwhile.
    Q_PROPERTY(bool panelOpen READ panelOpen WRITE setPanelOpen NOTIFY panelOpenChanged)
    // The most bytes of UTF-8 a message may have.
    Q_PROPERTY(int longestText READ longestText CONSTANT)
public:
    enum Role {
        NameRole = Qt::UserRole + 1,
        TextRole,
        TimeRole,      // "HH:mm" in local time
        OwnRole,       // the person's own message
        NoticeRole,    // a line of the panel's own, not a message
        DeliveryRole,  // for an own message: "sent", "sending", or "not-delivered"
        MissedByRole,  // for an own message: the names it did not reach
        // The text as Text.StyledText: everything escaped, line breaks kept, and each
        // http or https address a link to itself.
        LinkedTextRole,
    };

    // `nameOf`: the name the room knows a peer by.
    ChatMessages(Chat& chat, std::function<QString(const std::string& peerId)> nameOf,
                 QObject* parent = nullptr);
    // The chat may outlive this model (the service that owns it ends later): it is told no more.
    ~ChatMessages() override;

    [[nodiscard]] int rowCount(const QModelIndex& parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex& index, int role) const override;
    [[nodiscard]] QHash<int, QByteArray> roleNames() const override;

    [[nodiscard]] int unread() const { return _unread; }
    [[nodiscard]] bool panelOpen() const { return _panelOpen; }
    void setPanelOpen(bool open);
    [[nodiscard]] int longestText() const;

    // Sends `text` to everyone in the call; "" when sent, else why not (see chat_refusal),
    // which `refused` tells too.
    Q_INVOKABLE QString send(const QString& text);
    std::string send(const std::string& text);
    // Writes the conversation as plain text to `path` (a local file URL or path); false
    // when it cannot be written.
    Q_INVOKABLE bool save(const QString& path) const;

    // A new join: what an earlier one showed goes.
    void clear();
    // Others were in the room before us: the panel says once that their earlier messages
    // are not shown.
    void joinedLate();

signals:
    void unreadChanged();
    void panelOpenChanged();
    void received(const QString& peerId, const QString& name, const QString& text);
    void refused(const QString& reason);
    // An own message reached a peer's channel ("sent"), waits for it ("sending"), or did
    // not get through ("not-delivered").
    void deliveryChanged(const QString& peerId, const QString& state);

private:
    struct Row {
        QString name;
        QString text;
        QDateTime time;
        bool own = false;
        bool notice = false;
        std::optional<Chat::MessageId> id;
        std::map<std::string, ChatDelivery> deliveries;  // by peer, for an own message
        std::map<std::string, QString> recipients;       // their names when it was sent
    };

    void _append(Row row);
    void _onDelivery(Chat::MessageId id, const std::string& peerId, ChatDelivery state);
    [[nodiscard]] QString _deliveryOf(const Row& row) const;
    [[nodiscard]] QStringList _missedBy(const Row& row) const;

    Chat& _chat;
    std::function<QString(const std::string&)> _nameOf;
    std::vector<Row> _rows;
    Chat::MessageId _lastRowId = 0;
    // Deliveries of the message being sent, until its row is made.
    std::map<std::string, ChatDelivery> _pendingDeliveries;
    int _unread = 0;
    bool _panelOpen = false;
    bool _toldJoinedLate = false;
};

}  // namespace talvoro
