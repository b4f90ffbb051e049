#include "managers/call_manager/push_to_talk.h"

#include <QKeySequence>
#include <utility>

namespace talvoro {

PushToTalk::PushToTalk(QObject* parent) : QObject(parent) {
    connect(&m_watcher, &input::KeyWatcher::heldChanged, this, &PushToTalk::changed);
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
    m_watcher.watch(m_enabled ? m_key : 0);
}

}  // namespace talvoro
