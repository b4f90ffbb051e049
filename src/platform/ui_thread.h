// The one way work reaches the UI thread from another thread (libwebrtc's, PulseAudio's, an
// audio sink's): every such hand-over goes through `postToUiThread`, nothing else.
#pragma once

#include <QCoreApplication>
#include <QMetaObject>
#include <functional>

#include "common/lifetime_token.h"

namespace talvoro {

// Called on any thread; `task` runs on the UI thread, on the application object, so that no
// object that may be destroyed meanwhile is read off the UI thread.
inline void postToUiThread(std::function<void()> task) {
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(task), Qt::QueuedConnection);
}

// Called on any thread; `task` runs on the UI thread unless the owner of `alive` is gone by then.
inline void postToUiThread(LifetimeToken::Guard alive, std::function<void()> task) {
    postToUiThread([alive = std::move(alive), task = std::move(task)] {
        if (alive) {
            task();
        }
    });
}

}  // namespace talvoro
