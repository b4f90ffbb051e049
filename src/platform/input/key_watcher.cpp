#include "platform/input/key_watcher.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QKeySequence>

// After Qt's headers: Xlib defines names such as None and Status that Qt's use.
#include <X11/Xlib.h>
#include <X11/keysym.h>
// Xlib's names for event types would hide Qt's.
#undef KeyPress
#undef KeyRelease

namespace talvoro::input {

namespace {

Display* display(void* handle) {
    return static_cast<Display*>(handle);
}

// X11's symbol for a Qt key: the keys people pick for talking.
KeySym keySymFor(int qtKey) {
    if (qtKey >= Qt::Key_F1 && qtKey <= Qt::Key_F35) {
        return XK_F1 + (qtKey - Qt::Key_F1);
    }
    switch (qtKey) {
        case Qt::Key_Control:
            return XK_Control_L;
        case Qt::Key_Shift:
            return XK_Shift_L;
        case Qt::Key_Alt:
            return XK_Alt_L;
        case Qt::Key_Meta:
            return XK_Super_L;
        case Qt::Key_CapsLock:
            return XK_Caps_Lock;
        case Qt::Key_Space:
            return XK_space;
        default:
            break;
    }
    // Letters, digits and named keys ("Pause", "Insert") by their name.
    return XStringToKeysym(QKeySequence(qtKey).toString().toLatin1().constData());
}

}  // namespace

KeyWatcher::KeyWatcher(QObject* parent) : QObject(parent) {
    // X11 under a Wayland desktop (XWayland) sees keys only while one of its windows has
    // the focus: no more than the window's own events give.
    if (QGuiApplication::platformName() == "xcb" && qgetenv("XDG_SESSION_TYPE") != "wayland") {
        m_display = XOpenDisplay(nullptr);
    }
    m_poll.setInterval(20);
    connect(&m_poll, &QTimer::timeout, this, &KeyWatcher::poll);
}

KeyWatcher::~KeyWatcher() {
    if (m_display != nullptr) {
        XCloseDisplay(display(m_display));
    }
}

void KeyWatcher::watch(int qtKey) {
    m_key = qtKey;
    m_keycode = m_display != nullptr && qtKey != 0
                    ? XKeysymToKeycode(display(m_display), keySymFor(qtKey))
                    : 0;
    if (m_keycode != 0) {
        m_poll.start();
    } else {
        m_poll.stop();
    }
    // Without a desktop-wide look (or an X11 key for it), the window's own events serve.
    QCoreApplication::instance()->removeEventFilter(this);
    if (qtKey != 0 && m_keycode == 0) {
        QCoreApplication::instance()->installEventFilter(this);
    }
    setHeld(false);
}

void KeyWatcher::poll() {
    char keys[32] = {};
    XQueryKeymap(display(m_display), keys);
    setHeld((keys[m_keycode / 8] & (1 << (m_keycode % 8))) != 0);
}

bool KeyWatcher::eventFilter(QObject* watched, QEvent* event) {
    // A key let go in another window is never reported: leaving the window lets it go.
    if (event->type() == QEvent::ApplicationDeactivate) {
        setHeld(false);
    } else if (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease) {
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == m_key && !key->isAutoRepeat()) {
            setHeld(event->type() == QEvent::KeyPress);
        }
    }
    return QObject::eventFilter(watched, event);
}

void KeyWatcher::setHeld(bool held) {
    if (held != m_held) {
        m_held = held;
        emit heldChanged();
    }
}

}  // namespace talvoro::input
