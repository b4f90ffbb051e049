#include "platform/websocket_channel.h"

#include <QHostInfo>

namespace talvoro {

namespace {

// Far above any message a signaling server sends (a room's user list included); Qt's own
// limit would let a hostile server make the client buffer gigabytes.
constexpr quint64 kMaxIncomingBytes = 8 * 1024 * 1024;

}  // namespace

WebSocketChannel::WebSocketChannel(const QUrl& url, std::optional<CertificatePin> pin,
                                   QObject* parent)
    : QObject(parent),
      m_address(certificateAddress(url)),
      m_pin(std::move(pin)),
      m_secure(url.scheme() == QLatin1String("wss")) {
    m_socket.setMaxAllowedIncomingMessageSize(kMaxIncomingBytes);
    m_socket.setMaxAllowedIncomingFrameSize(kMaxIncomingBytes);
    connect(&m_socket, &QWebSocket::connected, this, &WebSocketChannel::onConnected);
    connect(&m_socket, &QWebSocket::disconnected, this, &WebSocketChannel::onDisconnected);
    connect(&m_socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
            &WebSocketChannel::onError);
    connect(&m_socket, &QWebSocket::sslErrors, this, &WebSocketChannel::onSslErrors);
    connect(&m_socket, &QWebSocket::textMessageReceived, this,
            [this](const QString& text) { emit data(WebSocketFrame{text}); });
    connect(&m_socket, &QWebSocket::binaryMessageReceived, this,
            [this](const QByteArray& bytes) { emit data(WebSocketFrame{bytes}); });
    // Opened from the event loop, so that whoever made the channel hears even an error
    // that the socket reports while opening.
    QMetaObject::invokeMethod(
        this,
        [this, url] {
            if (!m_ended) {
                open(url);
            }
        },
        Qt::QueuedConnection);
}

// The socket reports a name that nothing resolves as any other failure; looked up first, it
// is told apart, since no retry mends it. Qt keeps the answer, so the socket does not ask
// the resolver again.
void WebSocketChannel::open(const QUrl& url) {
    if (!QHostAddress(url.host()).isNull()) {
        m_socket.open(url);
        return;
    }
    QHostInfo::lookupHost(url.host(), this, [this, url](const QHostInfo& info) {
        if (m_ended) {
            return;
        }
        if (info.error() == QHostInfo::HostNotFound) {
            m_hostUnknown = true;
            emit error(QStringLiteral("The host %1 is unknown").arg(url.host()));
            finish();
            return;
        }
        m_socket.open(url);
    });
}

WebSocketChannel::~WebSocketChannel() {
    m_socket.disconnect(this);
    m_socket.abort();
}

void WebSocketChannel::add(const QString& text) {
    if (m_ended) {
        return;
    }
    if (m_open) {
        m_socket.sendTextMessage(text);
    } else {
        m_held.append(text);
    }
}

void WebSocketChannel::close() {
    if (m_ended) {
        return;
    }
    m_socket.disconnect(this);
    m_socket.close();
    finish();
}

void WebSocketChannel::onConnected() {
    // An exclusive pin holds against an authority's signature too; checked before the
    // held text (a login with its password) goes out.
    if (m_pin && m_pin->exclusive) {
        const QSslCertificate presented = m_socket.sslConfiguration().peerCertificate();
        const QString fingerprint =
            presented.isNull() ? QString() : certificateFingerprint(presented);
        if (fingerprint != m_pin->fingerprint) {
            m_untrusted = UntrustedCertificate{
                m_address, fingerprint, m_pin->fingerprint,
                presented.isNull() ? "the connection is not encrypted" : "not the one required"};
            m_socket.disconnect(this);
            m_socket.abort();
            failUntrusted();
            return;
        }
    }
    m_open = true;
    const QStringList held = std::exchange(m_held, {});
    for (const QString& text : held) {
        m_socket.sendTextMessage(text);
    }
}

void WebSocketChannel::onError() {
    if (m_ended) {
        return;
    }
    if (m_untrusted) {
        failUntrusted();
        return;
    }
    emit error(errorText());
    // A failed handshake may not be followed by a disconnect from the socket: end it here.
    if (!m_open) {
        finish();
    }
}

void WebSocketChannel::onDisconnected() {
    if (m_untrusted && !m_ended) {
        failUntrusted();
        return;
    }
    // The socket may drop a connection that never opened without reporting an error first.
    if (!m_open && !m_ended) {
        emit error(errorText());
    }
    finish();
}

QString WebSocketChannel::errorText() const {
    // A server that hangs up on a TLS handshake without a word of TLS serves plain ws://
    // there, as one does that listens for its own machine alone.
    if (m_secure && !m_open && m_socket.error() == QAbstractSocket::RemoteHostClosedError &&
        m_socket.sslConfiguration().peerCertificate().isNull()) {
        return QStringLiteral(
            "The server closed the connection before any TLS: it serves no "
            "wss:// at this address");
    }
    const QString reason = m_socket.errorString();
    return reason.isEmpty() || reason == QLatin1String("Unknown error")
               ? QStringLiteral("Connection failed")
               : reason;
}

// Decided here, while the handshake waits: errors are ignored only from within this slot.
// Whatever the errors are, they concern a certificate that the user pinned byte for byte,
// so the pinned one is taken despite them (a host name it was not made for included).
void WebSocketChannel::onSslErrors(const QList<QSslError>& errors) {
    const QSslCertificate presented = m_socket.sslConfiguration().peerCertificate();
    QStringList problems;
    for (const QSslError& error : errors) {
        problems.append(error.errorString());
    }
    if (presented.isNull()) {
        return;  // nothing to pin: the handshake fails with its error
    }
    const QString fingerprint = certificateFingerprint(presented);
    const std::optional<QString> pinned = m_pin ? std::optional(m_pin->fingerprint) : std::nullopt;
    if (decideTrust(pinned, fingerprint) == TrustDecision::Accept) {
        m_socket.ignoreSslErrors();
        return;
    }
    m_untrusted = UntrustedCertificate{m_address, fingerprint, pinned, problems.join("; ")};
}

// Reported once the socket has given up the handshake: its listeners may close the channel
// from their handlers, which they must not do inside the socket's own TLS callback.
void WebSocketChannel::failUntrusted() {
    const UntrustedCertificate certificate = *std::exchange(m_untrusted, std::nullopt);
    m_ended = true;  // a close() from a handler below has nothing left to do
    m_held.clear();
    emit untrustedCertificate(certificate);
    emit error(certificate.changed()
                   ? QStringLiteral("The server's certificate is not the one trusted for ") +
                         certificate.address
                   : QStringLiteral("The server's certificate is not trusted: ") +
                         certificate.problem);
    emit ended();
}

void WebSocketChannel::finish() {
    if (m_ended) {
        return;
    }
    m_ended = true;
    m_held.clear();
    emit ended();
}

}  // namespace talvoro
