#include "server/gated_socket.h"

#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>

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

namespace {

// Long enough for the sockets that end meanwhile to give their descriptors back, short
// enough that a user does not notice.
constexpr std::chrono::milliseconds kRetryAfterRunningOut{200};

}  // namespace

bool GatedListener::listen(const QHostAddress& address, quint16 port) {
    if (!QTcpServer::listen(address, port)) {
        return false;
    }
    QTcpServer::pauseAccepting();  // its notifier is off from now on; ours takes over
    m_notifier = new QSocketNotifier(QSocketNotifier::Read, this);
    m_notifier->setSocket(socketDescriptor());
    connect(m_notifier, &QSocketNotifier::activated, this, &GatedListener::acceptPending);
    m_notifier->setEnabled(true);
    m_retry.setSingleShot(true);
    connect(&m_retry, &QTimer::timeout, this, [this] {
        if (m_notifier != nullptr) {
            m_notifier->setEnabled(true);
            acceptPending();
        }
    });
    return true;
}

void GatedListener::close() {
    m_retry.stop();
    delete m_notifier;  // before its descriptor goes
    m_notifier = nullptr;
    QTcpServer::close();
}

void GatedListener::acceptPending() {
    for (int round = 0; round < kAcceptsPerRound; ++round) {
        const int descriptor = ::accept4(static_cast<int>(socketDescriptor()), nullptr, nullptr,
                                         SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (descriptor >= 0) {
            incomingConnection(descriptor);
            continue;
        }
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            m_notifier->setEnabled(false);
            m_retry.start(kRetryAfterRunningOut);
            emit outOfDescriptors();
        }
        return;  // nothing more waiting (EAGAIN), or a connection that went before it came
    }
}

void GatedListener::incomingConnection(qintptr descriptor) {
    auto* socket = new GatedSocket;  // its owner is whoever takes it from the signal
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        ::close(static_cast<int>(descriptor));
        return;
    }
    emit accepted(socket);
}

}  // namespace talvoro::server
