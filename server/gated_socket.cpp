#include "server/gated_socket.h"

namespace talvoro::server {

void GatedSocket::setPaused(bool paused) {
    if (m_paused == paused) {
        return;
    }
    m_paused = paused;
    if (!paused) {
        // What arrived meanwhile is read now; nothing else would say it is there.
        QMetaObject::invokeMethod(this, &QIODevice::readyRead, Qt::QueuedConnection);
    }
}

qint64 GatedSocket::bytesAvailable() const {
    return m_paused ? 0 : QSslSocket::bytesAvailable();
}

bool GatedSocket::canReadLine() const {
    return !m_paused && QSslSocket::canReadLine();
}

qint64 GatedSocket::readData(char* data, qint64 maxSize) {
    return m_paused ? 0 : QSslSocket::readData(data, maxSize);
}

void GatedListener::incomingConnection(qintptr descriptor) {
    auto* socket = new GatedSocket;  // its owner is whoever takes it from the signal
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    emit accepted(socket);
}

}  // namespace talvoro::server
