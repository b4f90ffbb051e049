// A WebSocket client written out by hand over a plain TCP socket, for tests that must
// decide what a client reads, how fast, and what it sends below the message level: frames
// that never finish, pings, handshakes that never end, a source address of its choosing.
#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QSslSocket>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"

namespace talvoro::testing {

class BareWebSocket {
public:
    // Connects to `host`:`port`, from `source` when given; true once connected (over TLS,
    // of any certificate, when `secure`).
    bool connectTo(const QHostAddress& host, quint16 port, const QHostAddress& source = {},
                   bool secure = false, int timeoutMs = 10000);
    // Sends the handshake's request and waits for its answer; true when it is a 101.
    bool handshake(int timeoutMs = 10000);
    // connectTo and handshake.
    bool open(const QHostAddress& host, quint16 port, const QHostAddress& source = {},
              bool secure = false);

    // Queues one masked frame (a zero key, which leaves the payload as it is).
    void sendFrame(quint8 opcode, const QByteArray& payload, bool final = true);
    void sendJson(const Json& message) {
        sendFrame(0x1, QByteArray::fromStdString(message.dump()));
    }

    // Reads at most `maxBytes` of what has arrived (all of it when negative) and keeps the
    // text messages it completes; the server's pings are counted, and left unanswered
    // unless `answerPings`.
    void read(qint64 maxBytes = -1);
    // Waits until a text message has been read, reading everything as it comes.
    std::optional<Json> next(int timeoutMs = 10000);
    // Sends "login" and waits for its answer; the id of a "login-success", else empty.
    std::string login(const std::string& username, const Json& extra = Json::object());

    [[nodiscard]] bool connected() const {
        return socket.state() == QAbstractSocket::ConnectedState;
    }

    QSslSocket socket;           // unencrypted unless asked
    std::vector<Json> messages;  // text messages read, in order
    bool answerPings = false;    // as a WebSocket does by itself
    int pingsRead = 0;
    std::string resumeToken;  // from the last login-success
    qint64 bytesRead = 0;

private:
    QByteArray m_buffer;
    std::size_t m_taken = 0;  // messages handed out by next()
};

// The peak resident memory of process `pid`, in MiB.
double peakMemoryMiB(qint64 pid);

}  // namespace talvoro::testing
