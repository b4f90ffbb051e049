/*
 * Connects signals of the window, the call manager and its chat to lambdas that each print one
 * JSON object through emitEvent. `calls` is the context of each connection, so they end with it,
 * and the lambdas capture nothing. A signal emitted before reportEvents has run goes unreported,
 * which is why main calls it before entering the event loop.
 */
#include "main/app_events.h"

#include <QQuickWindow>
#include <iostream>

#include "common/json.h"
#include "managers/call_manager/call_manager.h"

namespace talvoro {

namespace {

// Ids and reasons come from the server: text that is not UTF-8 is replaced, never thrown on.
void emitEvent(const Json& event) {
    // Indent -1 keeps an event on one line, and a line break inside a string is written as \n, so
    // readers can split on lines. std::endl flushes, or a script reading a pipe would wait for the
    // buffer to fill.
    std::cout << event.dump(-1, ' ', false, Json::error_handler_t::replace) << std::endl;
}

}  // namespace

void reportEvents(QQuickWindow& window, CallManager& calls) {
    // Swapped on the render thread; reported on this one.
    QObject::connect(
        &window, &QQuickWindow::frameSwapped, &calls,
        [] {
            // Printed once although each frame emits the signal: the single-shot flag drops the
            // connection at the first.
            emitEvent({{"event", "window-shown"}});
        },
        static_cast<Qt::ConnectionType>(Qt::QueuedConnection | Qt::SingleShotConnection));
    QObject::connect(&calls, &CallManager::loggedIn, &calls, [](const QString& id) {
        emitEvent({{"event", "login-success"}, {"id", id.toStdString()}});
    });
    QObject::connect(&calls, &CallManager::loginRefused, &calls, [](const QString& reason) {
        emitEvent({{"event", "login-error"}, {"reason", reason.toStdString()}});
    });
    QObject::connect(&calls, &CallManager::screenShareCancelled, &calls, [] {
        emitEvent({{"event", "share-cancelled"}});
    });
    QObject::connect(&calls, &CallManager::screenShareFailed, &calls, [](const QString& reason) {
        emitEvent({{"event", "share-failed"}, {"reason", reason.toStdString()}});
    });
    QObject::connect(&calls, &CallManager::screenShareEnded, &calls, [] {
        emitEvent({{"event", "share-ended"}});
    });
    QObject::connect(&calls, &CallManager::connectionRestored, &calls, [] {
        emitEvent({{"event", "reconnected"}});
    });
    QObject::connect(&calls.chat(), &ChatMessages::received, &calls,
                     [](const QString& peerId, const QString& name, const QString& text) {
                         // Json keeps insertion order, so "event" comes first in the line.
                         emitEvent({{"event", "chat"},
                                    {"from", peerId.toStdString()},
                                    {"name", name.toStdString()},
                                    {"text", text.toStdString()}});
                     });
}

}  // namespace talvoro
