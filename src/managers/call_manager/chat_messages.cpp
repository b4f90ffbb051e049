/*
 * Feeds a list model from two callbacks on the chat and from the person's own sends. Incoming
 * texts, own messages and the panel's notice all become rows through `_append`, which bounds the
 * list. Delivery reports find their row by message id; those that come while `send` is still
 * running wait in `_pendingDeliveries` until the row exists. The views' delivery state and missed
 * names are worked out from the row's reports on each read.
 */
#include "managers/call_manager/chat_messages.h"

#include <QFile>
#include <QRegularExpression>
#include <QUrl>

namespace talvoro {

namespace {

// The oldest rows go beyond this: a long call, or a peer at its rate limit, stays in bounds.
constexpr std::size_t kMostRows = 1000;

QString deliveryName(ChatDelivery state) {
    switch (state) {
        case ChatDelivery::Sent:
            return QStringLiteral("sent");
        case ChatDelivery::Pending:
            return QStringLiteral("sending");
        case ChatDelivery::NotDelivered:
            break;
    }
    return QStringLiteral("not-delivered");
}

}  // namespace

// Matches are found in the raw text and each piece is escaped on its own, since escaping first
// would shift the offsets and put entities such as `&amp;` inside the addresses. The plain text
// between two matches runs from `done` to the next match's start.
QString linkedChatText(const QString& text) {
    // Up to the first space or character that no address holds unescaped; a full stop,
    // comma or closing bracket at its end belongs to the sentence.
    static const QRegularExpression address(
        QStringLiteral(R"(\bhttps?://[^\s<>"'`]*[^\s<>"'`.,;:!?)\]}])"),
        QRegularExpression::CaseInsensitiveOption);
    QString linked;
    qsizetype done = 0;
    auto it = address.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        linked += text.mid(done, match.capturedStart() - done).toHtmlEscaped();
        const QString url = match.captured().toHtmlEscaped();
        linked += QStringLiteral("<a href=\"%1\">%1</a>").arg(url);
        done = match.capturedEnd();
    }
    linked += text.mid(done).toHtmlEscaped();
    // Breaks go in last, because escaping would turn their tags into visible text. No address
    // holds a newline, so none lands inside a link.
    return linked.replace(QLatin1Char('\n'), QStringLiteral("<br>"));
}

ChatMessages::ChatMessages(Chat& chat, std::function<QString(const std::string&)> nameOf,
                           QObject* parent)
    : QAbstractListModel(parent), _chat(chat), _nameOf(std::move(nameOf)) {
    _chat.onMessage = [this](const std::string& peerId, const std::string& text) {
        const QString name = _nameOf(peerId);
        const QString shown = QString::fromStdString(text);
        _append({.name = name, .text = shown, .time = QDateTime::currentDateTime()});
        if (!_panelOpen) {
            ++_unread;
            emit unreadChanged();
        }
        // Told last, so that a listener already finds the row in the model and the unread count
        // raised.
        emit received(QString::fromStdString(peerId), name, shown);
    };
    _chat.onDelivery = [this](Chat::MessageId id, const std::string& peerId, ChatDelivery state) {
        _onDelivery(id, peerId, state);
    };
}

ChatMessages::~ChatMessages() {
    // Both callbacks capture `this`; left in place, the next message or report would call into a
    // destroyed model.
    _chat.onMessage = nullptr;
    _chat.onDelivery = nullptr;
}

int ChatMessages::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(_rows.size());
}

QVariant ChatMessages::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) {
        return {};
    }
    const Row& row = _rows[static_cast<std::size_t>(index.row())];
    switch (role) {
        case NameRole:
            return row.name;
        case TextRole:
            return row.text;
        case TimeRole:
            return row.time.toLocalTime().toString(QStringLiteral("HH:mm"));
        case OwnRole:
            return row.own;
        case NoticeRole:
            return row.notice;
        case DeliveryRole:
            return _deliveryOf(row);
        case MissedByRole:
            return _missedBy(row);
        case LinkedTextRole:
            return linkedChatText(row.text);
        default:
            return {};
    }
}

QHash<int, QByteArray> ChatMessages::roleNames() const {
    return {{NameRole, "name"},         {TextRole, "text"},
            {TimeRole, "time"},         {OwnRole, "own"},
            {NoticeRole, "notice"},     {DeliveryRole, "delivery"},
            {MissedByRole, "missedBy"}, {LinkedTextRole, "linkedText"}};
}

void ChatMessages::setPanelOpen(bool open) {
    if (open == _panelOpen) {
        return;
    }
    _panelOpen = open;
    emit panelOpenChanged();
    if (open && _unread != 0) {
        _unread = 0;
        emit unreadChanged();
    }
}

int ChatMessages::longestText() const {
    return static_cast<int>(ChatLimits{}.longestText);
}

QString ChatMessages::send(const QString& text) {
    return QString::fromStdString(send(text.toStdString()));
}

// The row shows the text as `displayableChatText` gives it, while the chat is handed the text as
// typed. A refused message leaves no row.
std::string ChatMessages::send(const std::string& text) {
    Row row{.name = QStringLiteral("You"),
            .text = QString::fromStdString(displayableChatText(text)),
            .time = QDateTime::currentDateTime(),
            .own = true};
    const auto result = _chat.send(text);
    if (const auto* refusal = std::get_if<Chat::Refused>(&result)) {
        emit refused(QString::fromStdString(refusal->reason));
        return refusal->reason;
    }
    row.id = std::get<Chat::MessageId>(result);
    for (const auto& [peerId, state] : _pendingDeliveries) {
        row.deliveries[peerId] = state;
        // The name is copied now, so that the row can still name a recipient after the room no
        // longer knows the peer.
        row.recipients[peerId] = _nameOf(peerId);
    }
    _pendingDeliveries.clear();
    _append(std::move(row));
    return {};
}

void ChatMessages::_onDelivery(Chat::MessageId id, const std::string& peerId, ChatDelivery state) {
    emit deliveryChanged(QString::fromStdString(peerId), deliveryName(state));
    // Searched from the newest row, where a report most likely belongs. Rows without an id, such
    // as received messages, never match.
    for (std::size_t i = _rows.size(); i-- > 0;) {
        Row& row = _rows[i];
        if (row.id == id) {
            row.deliveries[peerId] = state;
            const QModelIndex changed = index(static_cast<int>(i));
            emit dataChanged(changed, changed, {DeliveryRole, MissedByRole});
            return;
        }
    }
    // Relies on ids growing. With `_lastRowId` at 7, a report for 8 belongs to the message being
    // sent and is kept; one for 3 with no row left was trimmed or cleared, and is dropped.
    if (id > _lastRowId) {
        _pendingDeliveries[peerId] = state;  // reported while `send` runs, before its row
    }
}

// The worst report wins: one peer not reached outweighs any pending, and one pending outweighs all
// sent. An own message with no reports reads as "sent".
QString ChatMessages::_deliveryOf(const Row& row) const {
    if (!row.own) {
        return {};
    }
    bool sending = false;
    for (const auto& [peerId, state] : row.deliveries) {
        if (state == ChatDelivery::NotDelivered) {
            return QStringLiteral("not-delivered");
        }
        sending = sending || state == ChatDelivery::Pending;
    }
    return sending ? QStringLiteral("sending") : QStringLiteral("sent");
}

QStringList ChatMessages::_missedBy(const Row& row) const {
    QStringList names;
    for (const auto& [peerId, state] : row.deliveries) {
        if (state == ChatDelivery::NotDelivered) {
            const auto name = row.recipients.find(peerId);
            // A peer whose first report came after the row was made has no stored name, so it is
            // looked up now.
            names << (name != row.recipients.end() ? name->second : _nameOf(peerId));
        }
    }
    return names;
}

void ChatMessages::_append(Row row) {
    // Rows come one at a time, so dropping one keeps the list at 1000 at most. The removal is
    // announced and finished before the insertion, as views need each change bracketed by its own
    // begin and end calls.
    if (_rows.size() >= kMostRows) {
        beginRemoveRows({}, 0, 0);
        _rows.erase(_rows.begin());
        endRemoveRows();
    }
    if (row.id) {
        _lastRowId = *row.id;
    }
    const int at = static_cast<int>(_rows.size());
    beginInsertRows({}, at, at);
    _rows.push_back(std::move(row));
    endInsertRows();
}

// `_lastRowId` is kept on purpose of order: late reports for cleared messages still compare as old
// and are ignored. Whether the panel is open stays as it was.
void ChatMessages::clear() {
    beginResetModel();
    _rows.clear();
    endResetModel();
    _toldJoinedLate = false;
    if (_unread != 0) {
        _unread = 0;
        emit unreadChanged();
    }
}

void ChatMessages::joinedLate() {
    // The flag holds until `clear`, so the notice comes once per join however often this is
    // called. It does not count as unread.
    if (!std::exchange(_toldJoinedLate, true)) {
        _append({.text = QStringLiteral("Messages sent before you joined are not shown."),
                 .time = QDateTime::currentDateTime(),
                 .notice = true});
    }
}

bool ChatMessages::save(const QString& path) const {
    const QUrl url(path);
    QFile file(url.isLocalFile() ? url.toLocalFile() : path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text)) {
        return false;
    }
    for (const Row& row : _rows) {
        if (row.notice) {
            continue;
        }
        // All three values are filled in by one `arg` call, so a "%1" typed in a name or message
        // is written as it stands.
        const QString line =
            QStringLiteral("[%1] %2: %3\n")
                .arg(row.time.toLocalTime().toString(Qt::ISODate), row.name, row.text);
        file.write(line.toUtf8());
    }
    return file.error() == QFile::NoError;
}

}  // namespace talvoro
