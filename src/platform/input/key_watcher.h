// Whether one key is held. On X11 the whole desktop counts, other windows focused included:
// the keyboard's state is polled 50 times a second on a display connection of our own.
// Elsewhere (Wayland, XWayland included) only the key events that reach the application's
// own windows count.
//
// Threading: the UI thread only.
#pragma once

#include <QObject>
#include <QTimer>

namespace talvoro::input {

class KeyWatcher : public QObject {
    Q_OBJECT
public:
    explicit KeyWatcher(QObject* parent = nullptr);
    ~KeyWatcher() override;

    // True when the watched key is seen while other windows have the focus.
    [[nodiscard]] bool desktopWide() const {
        return m_display != nullptr && (m_key == 0 || m_keycode != 0);
    }
    // Watches `qtKey` (a Qt::Key); 0 stops watching.
    void watch(int qtKey);
    [[nodiscard]] bool held() const { return m_held; }

signals:
    void heldChanged();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void poll();
    void setHeld(bool held);

    void* m_display = nullptr;  // Xlib's Display, kept out of this header
    int m_key = 0;
    unsigned m_keycode = 0;  // X11's, for m_key; 0 when it has none
    QTimer m_poll;
    bool m_held = false;
};

}  // namespace talvoro::input
