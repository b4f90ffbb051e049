// Desktop notifications through the freedesktop notification server on the session bus
// (org.freedesktop.Notifications). Without a bus or a server nothing is shown and nothing
// fails. Every call is asynchronous: a slow or absent server never holds up the window.
//
// Threading: the UI thread only.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

namespace talvoro::notifications {

class DesktopNotifications : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kService = "org.freedesktop.Notifications";
    static constexpr const char* kPath = "/org/freedesktop/Notifications";

    explicit DesktopNotifications(QObject* parent = nullptr);

    // `summary` and `body` are plain text, names from the network included: the body is
    // escaped for a server that reads it as markup, and both lose invisible characters.
    void show(const QString& summary, const QString& body);

    // The body as the server is handed it, given whether it reads markup.
    [[nodiscard]] static QString bodyFor(const QString& body, bool markup);

private:
    void _askCapabilities();
    void _send(const QString& summary, const QString& body);

    // Asked once, before the first notification; until the answer comes, what is to be
    // shown waits.
    std::optional<bool> m_markup;
    bool m_asking = false;
    std::vector<std::pair<QString, QString>> m_waiting;
};

}  // namespace talvoro::notifications
