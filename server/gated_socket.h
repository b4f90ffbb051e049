// The server's sockets, accepted by a listener of its own before any WebSocket handshake,
// so that each is counted against its address at once and can be held unread.
#pragma once

#include <QSocketNotifier>
#include <QSslSocket>
#include <QTcpServer>
#include <QTimer>

namespace talvoro::server {

// Sockets accepted at one notification, so that a burst of connections cannot hold up the
// rest of the server.
inline constexpr int kAcceptsPerRound = 16;

// A socket whose reader can be held off: while paused it shows nothing to read, and with a
// read buffer of a bounded size the kernel's window closes behind it, so that a client that
// sends while it does not read (pings, whose answers pile up here) is throttled.
class GatedSocket : public QSslSocket {
public:
    using QSslSocket::QSslSocket;

    void setPaused(bool paused);
    [[nodiscard]] bool paused() const { return m_paused; }

    [[nodiscard]] qint64 bytesAvailable() const override;
    [[nodiscard]] bool canReadLine() const override;

protected:
    qint64 readData(char* data, qint64 maxSize) override;

private:
    bool m_paused = false;
};

// Hands every accepted connection over as a GatedSocket (unencrypted until told otherwise).
// It accepts by itself rather than through QTcpServer, which takes running out of file
// descriptors for a passing error and tries again at once, at full speed for as long as it
// lasts: here accepting stops for a moment instead.
class GatedListener : public QTcpServer {
    Q_OBJECT
public:
    using QTcpServer::QTcpServer;

    // As QTcpServer's, which are not virtual: called through this class only.
    bool listen(const QHostAddress& address, quint16 port);
    void close();

signals:
    void accepted(talvoro::server::GatedSocket* socket);
    // An accept failed for want of descriptors (of the process or the system); accepting
    // waits a moment before it tries again.
    void outOfDescriptors();

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    void acceptPending();

    QSocketNotifier* m_notifier = nullptr;
    QTimer m_retry;
};

}  // namespace talvoro::server
