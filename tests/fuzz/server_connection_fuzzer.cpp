// Writes a byte stream to one connection of a real server on loopback, as a hostile client
// would: handshake and frames in pieces, with the server's short timers running between
// them, ended by a FIN, a RST or the server. Once the connection is over the server must
// hold nothing of it; a connection it keeps, or a fault, aborts.
// Input: one byte of flags, then the bytes written. Flags: bits 0-1 how it ends (0 or 1 FIN,
// 2 RST, 3 left to the server); bits 2-4 the pieces' size, 2 to the power of them;
// bit 5: the upgrade request goes first, and its answer is waited for, as a client does;
// bit 6: all of it in one write.
#include <sys/socket.h>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpSocket>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "server/signaling_server.h"

using namespace talvoro::server;

namespace {

const QByteArray kUpgrade =
    "GET /ws HTTP/1.1\r\nHost: talvoro.test\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

SignalingServer* server = nullptr;

// Runs the event loop until `done`, for at most `ms`; true when it was done.
bool spinUntil(const std::function<bool()>& done, int ms) {
    QElapsedTimer elapsed;
    elapsed.start();
    while (!done()) {
        if (elapsed.elapsed() > ms) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

void writeAll(QTcpSocket& socket, const QByteArray& bytes) {
    socket.write(bytes);
    spinUntil([&] { return socket.bytesToWrite() == 0 || !socket.isOpen(); }, 500);
    QCoreApplication::processEvents();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    new QCoreApplication(*argc, *argv);
    ServerSettings settings;
    // Every deadline short, so that inputs meet them.
    settings.grace = std::chrono::milliseconds(20);
    settings.handshakeTimeout = std::chrono::milliseconds(60);
    settings.loginTimeout = std::chrono::milliseconds(20);
    settings.silenceTimeout = std::chrono::milliseconds(30);
    settings.limits.loginsPerAddressPerMinute = 1'000'000;
    settings.limits.maxConnectionsPerAddress = 1000;
    server = new SignalingServer(settings);
    if (!server->listen(QHostAddress::LocalHost, 0)) {
        std::fprintf(stderr, "cannot listen: %s\n", qPrintable(server->errorString()));
        std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::uint8_t flags = data[0];
    const QByteArray stream(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    const int ending = flags & 0x3;
    const qsizetype piece = qsizetype(1) << ((flags >> 2) & 0x7);

    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, server->port());
    if (!spinUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; }, 2000)) {
        std::fprintf(stderr, "cannot connect to the server\n");
        std::abort();
    }
    if (flags & 0x20) {
        writeAll(socket, kUpgrade);
        QByteArray answer;
        spinUntil(
            [&] {
                answer += socket.readAll();
                return answer.contains("\r\n\r\n") ||
                       socket.state() != QAbstractSocket::ConnectedState;
            },
            500);
    }
    if (flags & 0x40) {
        writeAll(socket, stream);
    } else {
        for (qsizetype offset = 0; offset < stream.size() && socket.isOpen(); offset += piece) {
            writeAll(socket, stream.mid(offset, piece));
            socket.readAll();  // what the server answers is not judged here
        }
    }
    if (ending < 2) {
        socket.disconnectFromHost();
    } else if (ending == 2) {
        const linger immediately{1, 0};  // RST instead of FIN
        ::setsockopt(int(socket.socketDescriptor()), SOL_SOCKET, SO_LINGER, &immediately,
                     sizeof immediately);
        socket.abort();
    } else {
        // The server ends it: every connection has its deadlines.
        spinUntil(
            [&] {
                socket.readAll();
                return socket.state() == QAbstractSocket::UnconnectedState;
            },
            3000);
        socket.abort();
    }
    if (!spinUntil([] { return server->socketsHeld() == 0; }, 3000)) {
        std::fprintf(stderr, "the server still holds %zu sockets of a connection that ended\n",
                     server->socketsHeld());
        std::abort();
    }
    return 0;
}
