#include "managers/call_manager/push_to_talk.h"

#include <QKeySequence>
#include <utility>

namespace talvoro {

PushToTalk::PushToTalk(QObject* parent) : QObject(parent) {
    connect(&m_watcher, &input::KeyWatcher::heldChanged, this, &PushToTalk::changed);
    connect(&m_shortcut, &input::GlobalShortcut::changed, this, &PushToTalk::changed);
}

void PushToTalk::setEnabled(bool on) {
    if (on != m_enabled) {
        m_enabled = on;
        m_heldOutside = false;  // a press from before does not open it when switched on
        watch();
        emit changed();
    }
}

void PushToTalk::chooseKey(int key) {
    m_key = key;
    watch();
    emit changed();
}

void PushToTalk::holdFromOutside(bool held) {
    if (held != std::exchange(m_heldOutside, held)) {
        emit changed();
    }
}

QString PushToTalk::keyName() const {
    return QKeySequence(m_key).toString(QKeySequence::NativeText);
}

void PushToTalk::watch() {
    const int key = m_enabled ? m_key : 0;
    m_watcher.watch(key);
    // Where X11 shows the key in every window, the desktop is not asked to give it up.
    m_shortcut.bind(key != 0 && !m_watcher.desktopWide() ? key : 0);
}

}  // namespace talvoro
