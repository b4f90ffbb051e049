// SIGINT and SIGTERM as events of the Qt event loop, so that a program asked to stop from
// outside ends the way it ends from within: destructors run and sanitizers check it.
#pragma once

#include <QObject>
#include <functional>

namespace talvoro {

// From now on SIGINT and SIGTERM call `handler` on `context`'s thread, for as long as
// `context` lives, instead of ending the process. Called once per program.
void onTerminationSignals(QObject* context, std::function<void()> handler);

}  // namespace talvoro
