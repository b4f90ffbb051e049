// Desktop notifications of what happens in the call while the window is in the background:
// someone joins, someone starts to share, the link to the server goes down, a chat message
// comes (one notice per few seconds at most, whoever floods). Those in the
// room when we come, and those back after a reconnect, are no news; a share started again
// and again by the same person is told once a minute at most. Off by a switch.
#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <functional>
#include <optional>

#include "managers/call_manager/call_manager.h"
#include "platform/notifications/desktop_notifications.h"

namespace talvoro {

class CallNotices : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool enabled READ enabled WRITE setEnabled NOTIFY changed)
public:
    // `windowActive` says whether the person is looking at the window (then nothing is
    // shown); by default whether the application has the focus.
    explicit CallNotices(CallManager& calls, std::function<bool()> windowActive = {},
                         QObject* parent = nullptr);

    [[nodiscard]] bool enabled() const { return m_enabled; }
    void setEnabled(bool enabled);

signals:
    void changed();

private:
    void _notice(const QString& summary, const QString& body);
    void _shareStarted(const QString& name);

    notifications::DesktopNotifications m_desktop;
    std::function<bool()> m_windowActive;
    bool m_enabled = true;
    QElapsedTimer m_clock;
    QHash<QString, qint64> m_sharesTold;      // name: when, by m_clock
    std::optional<qint64> m_lastMessageTold;  // by m_clock
};

}  // namespace talvoro
