// A WebSocket client channel with the guarantees the signaling service relies on:
// the handshake runs in the background, text added before it completes is held and sent
// in order, a failed attempt reports one error then one end, closing ends the events at
// once, and every event arrives on the thread that owns the channel (the UI thread).
// A server certificate that the system's authorities do not vouch for is taken only when
// it is the one pinned for the channel; any other ends the attempt with
// `untrustedCertificate` before its error.
#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QWebSocket>
#include <optional>
#include <variant>

#include "platform/certificate_trust.h"

namespace talvoro {

// A received frame: a text frame as text, any other frame as bytes.
using WebSocketFrame = std::variant<QString, QByteArray>;

class WebSocketChannel : public QObject {
    Q_OBJECT
public:
    // Starts the handshake and returns at once. `pin` names the one certificate taken
    // besides those an authority signed, or the only one taken when it is exclusive.
    explicit WebSocketChannel(const QUrl& url, std::optional<CertificatePin> pin = {},
                              QObject* parent = nullptr);
    ~WebSocketChannel() override;

    // Sends a text frame, or holds it until the handshake completes.
    void add(const QString& text);
    // Closes the connection; the end event is delivered before this returns.
    void close();
    // The address this end of the connection has; null before the connection is made.
    [[nodiscard]] QHostAddress localAddress() const { return m_socket.localAddress(); }
    // The handshake completed: a server answered at the URL.
    [[nodiscard]] bool opened() const { return m_open; }
    // The attempt failed for want of any address for the host's name.
    [[nodiscard]] bool hostUnknown() const { return m_hostUnknown; }

signals:
    void data(const talvoro::WebSocketFrame& frame);
    void error(const QString& message);
    void ended();
    // The server's certificate was not taken; `error` and `ended` follow.
    void untrustedCertificate(const talvoro::UntrustedCertificate& certificate);

private:
    void open(const QUrl& url);
    void onConnected();
    void onError();
    void onDisconnected();
    void onSslErrors(const QList<QSslError>& errors);
    void failUntrusted();
    void finish();
    // The socket's error in words, told apart from a lost network where the cause is known.
    [[nodiscard]] QString errorText() const;

    QWebSocket m_socket;
    QString m_address;  // what certificates are pinned for
    std::optional<CertificatePin> m_pin;
    std::optional<UntrustedCertificate> m_untrusted;  // found during the handshake
    QStringList m_held;
    bool m_secure = false;  // wss
    bool m_open = false;
    bool m_ended = false;
    bool m_hostUnknown = false;
};

}  // namespace talvoro
