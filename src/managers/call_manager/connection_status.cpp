#include "managers/call_manager/connection_status.h"

#include "services/signaling/protocol.h"

namespace talvoro {

void ConnectionStatus::connecting(const QString& serverAddress) {
    m_state = State::Connecting;
    m_serverAddress = serverAddress;
    m_error.clear();
    m_defaultPort = -1;
    try {
        const QUrl url = signaling::signalingUrl(serverAddress.toStdString());
        if (url.port() == -1) {
            m_defaultPort = url.scheme() == QLatin1String("ws") ? 80 : 443;
        }
    } catch (const signaling::UrlError&) {
        // said by the form
    }
}

void ConnectionStatus::problem(const QString& error, bool inRoom) {
    if (inRoom) {
        m_state = State::Reconnecting;
    } else if (!error.isEmpty()) {
        m_state = State::Unreachable;
        // Qt's socket errors are sentences ("Connection refused"); here they follow a colon.
        m_error = error.left(1).toLower() + error.mid(1);
    } else if (m_state != State::Unreachable) {
        // A failed attempt ends too: its error, said just before, stays.
        m_state = State::Unreachable;
        m_error = QStringLiteral("the server closed the connection");
    }
}

void ConnectionStatus::clear() {
    m_state = State::Quiet;
    m_error.clear();
}

QString ConnectionStatus::text() const {
    switch (m_state) {
        case State::Quiet:
            return {};
        case State::Connecting:
            return QStringLiteral("Connecting to %1…").arg(m_serverAddress);
        case State::Unreachable:
            // Whoever typed no port may not know which one was tried.
            return m_defaultPort == -1
                       ? QStringLiteral("Cannot reach %1: %2").arg(m_serverAddress, m_error)
                       : QStringLiteral(
                             "Cannot reach %1 at port %2, the port taken when none "
                             "is typed: %3")
                             .arg(m_serverAddress, QString::number(m_defaultPort), m_error);
        case State::Reconnecting:
            return QStringLiteral("Reconnecting…");
    }
    return {};
}

}  // namespace talvoro
