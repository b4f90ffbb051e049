// A WebSocket client channel with the guarantees the signaling service relies on:
// the handshake runs in the background, text added before it completes is held and sent
// in order, a failed attempt reports one error then one end, closing ends the events at
// once, and every event arrives on the thread that owns the channel (the UI thread).
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QWebSocket>
#include <variant>

namespace talvoro {

// A received frame: a text frame as text, any other frame as bytes.
using WebSocketFrame = std::variant<QString, QByteArray>;

class WebSocketChannel : public QObject {
    Q_OBJECT
public:
    // Starts the handshake and returns at once.
    explicit WebSocketChannel(const QUrl& url, QObject* parent = nullptr);
    ~WebSocketChannel() override;

    // Sends a text frame, or holds it until the handshake completes.
    void add(const QString& text);
    // Closes the connection; the end event is delivered before this returns.
    void close();

signals:
    void data(const talvoro::WebSocketFrame& frame);
    void error(const QString& message);
    void ended();

private:
    void onConnected();
    void onError();
    void onDisconnected();
    void finish();

    QWebSocket m_socket;
    QStringList m_held;
    bool m_open = false;
    bool m_ended = false;
};

}  // namespace talvoro
