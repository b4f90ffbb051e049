// Push-to-talk: while it is on, the microphone is open only while the chosen key is held.
// The call manager closes and opens the microphone on `changed`.
#pragma once

#include <QObject>
#include <QString>

#include "platform/input/global_shortcut.h"
#include "platform/input/key_watcher.h"

namespace talvoro {

class PushToTalk : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool enabled READ enabled WRITE setEnabled NOTIFY changed)
    Q_PROPERTY(int key READ key NOTIFY changed)  // a Qt::Key
    Q_PROPERTY(QString keyName READ keyName NOTIFY changed)
    Q_PROPERTY(bool held READ held NOTIFY changed)
    // False where the desktop shows our windows only their own keys (not X11) and has not
    // bound the key as a global shortcut, or where X11 has no key for the chosen one.
    Q_PROPERTY(bool desktopWide READ desktopWide NOTIFY changed)
    // The key is the desktop's global shortcut (its portal): the desktop may let the person
    // put it on another key.
    Q_PROPERTY(bool desktopShortcut READ desktopShortcut NOTIFY changed)
public:
    explicit PushToTalk(QObject* parent = nullptr);

    void setEnabled(bool on);
    // A Qt::Key, as a key event brings it.
    Q_INVOKABLE void chooseKey(int key);
    // Held or let go from outside the window (a desktop shortcut over the session bus), for
    // desktops that show the application no keys but its own.
    void holdFromOutside(bool held);

    [[nodiscard]] bool enabled() const { return m_enabled; }
    [[nodiscard]] int key() const { return m_key; }
    [[nodiscard]] QString keyName() const;
    [[nodiscard]] bool held() const {
        return m_enabled && (m_watcher.held() || m_shortcut.held() || m_heldOutside);
    }
    [[nodiscard]] bool desktopWide() const { return m_watcher.desktopWide() || desktopShortcut(); }
    [[nodiscard]] bool desktopShortcut() const { return m_shortcut.bound(); }
    // The desktop was asked for the shortcut and has not answered yet.
    [[nodiscard]] bool askingDesktop() const { return m_shortcut.asking(); }

signals:
    void changed();

private:
    void watch();

    input::KeyWatcher m_watcher;
    input::GlobalShortcut m_shortcut;
    bool m_enabled = false;
    int m_key = Qt::Key_F8;
    bool m_heldOutside = false;
};

}  // namespace talvoro
