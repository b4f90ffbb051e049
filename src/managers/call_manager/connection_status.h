// What the window says about the link to the server while it is not simply up: joining,
// failing to reach the server (the service keeps retrying), or reconnecting in a call.
#pragma once

#include <QString>

namespace talvoro {

class ConnectionStatus {
public:
    void connecting(const QString& serverAddress);
    // An attempt failed with the socket's `error`, or a connection ended (empty `error`).
    void problem(const QString& error, bool inRoom);
    void clear();
    // Lost mid-call, and not back yet.
    [[nodiscard]] bool reconnecting() const { return m_state == State::Reconnecting; }

    // One line for the window; empty while there is nothing to say.
    [[nodiscard]] QString text() const;

private:
    enum class State { Quiet, Connecting, Unreachable, Reconnecting };
    State m_state = State::Quiet;
    QString m_serverAddress;
    QString m_error;
    int m_defaultPort = -1;  // the port tried when the address names none
};

}  // namespace talvoro
