/*
 * Plays the client side of the WebSocket protocol by hand on one socket. A connection is made
 * first, then the HTTP upgrade, and only then do frames make sense. Bytes that arrive behind the
 * upgrade's answer go to m_buffer, where read() adds what comes later and cuts off whole frames.
 * Text frames end up in `messages`, which keeps them all, while next() moves m_taken along to hand
 * out each one once. login() is built on sendJson() and next().
 */
#include "bare_websocket.h"

#include <QFile>
#include <QTest>

namespace talvoro::testing {

bool BareWebSocket::connectTo(const QHostAddress& host, quint16 port, const QHostAddress& source,
                              bool secure, int timeoutMs) {
    // The source address must be bound before connecting, or the system picks one itself. A null
    // address leaves the choice to it.
    if (!source.isNull() && !socket.bind(source)) {
        qWarning("cannot bind %s: %s", qPrintable(source.toString()),
                 qPrintable(socket.errorString()));
        return false;
    }
    if (!secure) {
        socket.connectToHost(host, port);
        return QTest::qWaitFor([&] { return connected(); }, timeoutMs);
    }
    // Any certificate will do, so that a test server can sign its own. The wait below is for
    // isEncrypted() and not for connected(), which already holds before the TLS handshake is
    // through.
    socket.setPeerVerifyMode(QSslSocket::VerifyNone);
    socket.connectToHostEncrypted(host.toString(), port);
    return QTest::qWaitFor([&] { return socket.isEncrypted(); }, timeoutMs);
}

bool BareWebSocket::handshake(int timeoutMs) {
    socket.write(
        "GET /ws HTTP/1.1\r\nHost: talvoro.test\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    QByteArray answer;
    const bool answered = QTest::qWaitFor(
        [&] {
            // Never takes more than 4096 bytes in all: after 4000 it asks for 96 at most. What
            // lies beyond stays in the socket for read(). A closed connection ends the wait as
            // well, so a refusal need not run into the timeout.
            answer += socket.read(4096 - answer.size());
            return answer.contains("\r\n\r\n") || !connected() || answer.size() >= 4096;
        },
        timeoutMs);
    // An answer cut off before its blank line counts as failed, even if its status line was a 101.
    const qsizetype end = answer.indexOf("\r\n\r\n");
    if (!answered || end < 0) {
        return false;
    }
    m_buffer = answer.mid(end + 4);  // frames that came with it
    return answer.startsWith("HTTP/1.1 101");
}

bool BareWebSocket::open(const QHostAddress& host, quint16 port, const QHostAddress& source,
                         bool secure) {
    return connectTo(host, port, source, secure) && handshake();
}

void BareWebSocket::sendFrame(quint8 opcode, const QByteArray& payload, bool final) {
    QByteArray frame;
    // The top bit marks the last frame of a message: a whole text frame starts with 0x81, an
    // unfinished one with 0x01.
    frame += char((final ? 0x80 : 0x00) | opcode);
    const qsizetype size = payload.size();
    // The length takes the shortest of three forms, high byte first, with the mask bit 0x80 set in
    // its first byte. A payload of 5 gives 0x85, one of 300 gives 0xFE 0x01 0x2C, and from 65536
    // on eight bytes follow 0xFF.
    if (size < 126) {
        frame += char(0x80 | size);
    } else if (size < 65536) {
        frame += char(0x80 | 126);
        frame += char(size >> 8);
        frame += char(size & 0xff);
    } else {
        frame += char(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8) {
            frame += char((quint64(size) >> shift) & 0xff);
        }
    }
    frame += QByteArray(4, '\0');
    socket.write(frame + payload);
}

void BareWebSocket::read(qint64 maxBytes) {
    const QByteArray data = maxBytes < 0 ? socket.readAll() : socket.read(maxBytes);
    bytesRead += data.size();
    m_buffer += data;
    // Frames from a server are not masked; ours are never fragmented.
    while (m_buffer.size() >= 2) {
        const auto opcode = quint8(m_buffer[0]) & 0x0f;
        quint64 length = quint8(m_buffer[1]) & 0x7f;
        qsizetype header = 2;
        if (length == 126) {
            // A header that has not fully arrived stays in m_buffer, and the next read() starts on
            // it again from its first byte.
            if (m_buffer.size() < 4) {
                return;
            }
            length = (quint64(quint8(m_buffer[2])) << 8) | quint8(m_buffer[3]);
            header = 4;
        } else if (length == 127) {
            if (m_buffer.size() < 10) {
                return;
            }
            length = 0;
            for (int i = 0; i < 8; ++i) {
                length = (length << 8) | quint8(m_buffer[2 + i]);
            }
            header = 10;
        }
        // The header is known to be complete here, so the difference cannot be negative and the
        // cast to unsigned holds.
        if (quint64(m_buffer.size() - header) < length) {
            return;
        }
        const QByteArray payload = m_buffer.mid(header, qsizetype(length));
        if (opcode == 0x1) {
            // Text that is no JSON does not throw: it is stored as a discarded value and still
            // counts as a message.
            messages.push_back(Json::parse(payload.toStdString(), nullptr, false));
        } else if (opcode == 0x9) {
            ++pingsRead;
            if (answerPings) {
                // A pong carries the payload of the ping it answers.
                sendFrame(0xA, payload);
            }
        }
        // Frames of other opcodes are dropped here without a trace.
        m_buffer.remove(0, header + qsizetype(length));
    }
}

std::optional<Json> BareWebSocket::next(int timeoutMs) {
    if (!QTest::qWaitFor(
            [&] {
                read();
                return messages.size() > m_taken;
            },
            timeoutMs)) {
        return std::nullopt;
    }
    return messages[m_taken++];
}

// Takes the next message not yet handed out for the answer, so earlier ones have to be taken
// first. Fields in `extra` replace those of the same name, "type" and "username" included.
std::string BareWebSocket::login(const std::string& username, const Json& extra) {
    Json login{{"type", "login"}, {"username", username}};
    login.update(extra);
    sendJson(login);
    const std::optional<Json> answer = next();
    if (!answer || answer->value("type", "") != "login-success") {
        return {};
    }
    resumeToken = answer->value("resumeToken", "");
    return answer->value("id", "");
}

double peakMemoryMiB(qint64 pid) {
    QFile status(QString("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) {
        qFatal("cannot read the memory of process %lld", pid);
    }
    // The line reads like "VmHWM:   20480 kB": without its first 6 characters and the blanks, the
    // first word is 20480, which makes 20 MiB.
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:")) {
            return line.mid(6).trimmed().split(' ')[0].toDouble() / 1024;
        }
    }
    qFatal("no VmHWM for process %lld", pid);
}

}  // namespace talvoro::testing
