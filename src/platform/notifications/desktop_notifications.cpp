#include "platform/notifications/desktop_notifications.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

#include "common/printable_text.h"

namespace talvoro::notifications {

namespace {

constexpr qsizetype kMaxWaiting = 16;  // a burst beyond this while the server is asked is lost

// Invisible characters (controls, bidirectional overrides) taken out: a name cannot break
// the notice into lines or turn the text around it.
QString visible(const QString& text) {
    QString kept;
    for (const uint c : text.toUcs4()) {
        if (!isInvisibleControl(c)) {
            const char32_t character = c;
            kept += QString::fromUcs4(&character, 1);
        }
    }
    return kept;
}

QDBusMessage call(const char* method) {
    return QDBusMessage::createMethodCall(DesktopNotifications::kService,
                                          DesktopNotifications::kPath,
                                          DesktopNotifications::kService, method);
}

}  // namespace

DesktopNotifications::DesktopNotifications(QObject* parent) : QObject(parent) {}

QString DesktopNotifications::bodyFor(const QString& body, bool markup) {
    const QString text = visible(body);
    return markup ? text.toHtmlEscaped() : text;
}

void DesktopNotifications::show(const QString& summary, const QString& body) {
    if (m_markup) {
        _send(summary, body);
        return;
    }
    if (m_waiting.size() < kMaxWaiting) {
        m_waiting.emplace_back(summary, body);
    }
    _askCapabilities();
}

void DesktopNotifications::_askCapabilities() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (m_asking || !bus.isConnected()) {
        return;
    }
    m_asking = true;
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call("GetCapabilities")), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher] {
        watcher->deleteLater();
        m_asking = false;
        const QDBusPendingReply<QStringList> reply = *watcher;
        if (reply.isError()) {
            m_waiting.clear();  // no server now; the next notice asks again
            return;
        }
        m_markup = reply.value().contains(QStringLiteral("body-markup"));
        for (const auto& [summary, body] : std::exchange(m_waiting, {})) {
            _send(summary, body);
        }
    });
}

void DesktopNotifications::_send(const QString& summary, const QString& body) {
    QDBusMessage notify = call("Notify");
    const QVariantMap hints{{"desktop-entry", QStringLiteral("org.talvoro.Talvoro")}};
    notify << QStringLiteral("Talvoro") << uint(0) << QStringLiteral("talvoro")  // the icon
           << visible(summary) << bodyFor(body, *m_markup) << QStringList() << hints << int(-1);
    // Nobody waits for the id: a server that does not answer costs nothing.
    QDBusConnection::sessionBus().asyncCall(notify);
}

}  // namespace talvoro::notifications
