// With --events the application tells scripts and tests what happens as JSON lines on its
// standard output ({"event": NAME, ...}), so that nobody has to read its log to know.
#pragma once

class QQuickWindow;

namespace talvoro {

class CallManager;

// Reports "window-shown" after the window's first frame, and "login-success" with the id
// and "login-error" with the reason each time the server answers a login; "chat" for each
// message received, as the bot tells it.
void reportEvents(QQuickWindow& window, CallManager& calls);

}  // namespace talvoro
