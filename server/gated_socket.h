// The server's sockets, accepted by a listener of its own before any WebSocket handshake,
// so that each is counted against its address at once and can be held unread.
#pragma once

#include <QSslSocket>
#include <QTcpServer>

namespace talvoro::server {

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
class GatedListener : public QTcpServer {
    Q_OBJECT
public:
    using QTcpServer::QTcpServer;

signals:
    void accepted(talvoro::server::GatedSocket* socket);

protected:
    void incomingConnection(qintptr descriptor) override;
};

}  // namespace talvoro::server
