/*
 * Sits between clients and the signaling server and keeps a Link, a pair of sockets, for each
 * client. Client frames go through fromClient(), which may rewrite, drop or queue them, while
 * server frames are passed on untouched. Links are added to m_links and stay there until the proxy
 * is destroyed, also after their sockets have closed, so the raw Link pointers held by the signal
 * handlers remain valid.
 */
#include "dropping_proxy.h"

#include <QUrl>

namespace talvoro::testing {

DroppingProxy::DroppingProxy(QString serverAddress)
    : m_serverAddress(std::move(serverAddress)),
      m_server("dropping proxy", QWebSocketServer::NonSecureMode) {
    if (!m_server.listen(QHostAddress::LocalHost, 0)) {
        qFatal("the dropping proxy cannot listen: %s", qPrintable(m_server.errorString()));
    }
    connect(&m_server, &QWebSocketServer::newConnection, this, &DroppingProxy::accept);
}

DroppingProxy::~DroppingProxy() {
    // The sockets are destroyed after this body, and one that is still open may signal its end as
    // it goes. Without the handlers cut, close() would then run on a link that is partly gone.
    for (const auto& link : m_links) {
        link->client->disconnect(this);
        link->server->disconnect(this);
    }
}

void DroppingProxy::dropNext(std::function<bool(const Json&)> wanted) {
    // A new predicate replaces one that is still waiting for its message.
    m_dropWanted = std::move(wanted);
}

void DroppingProxy::setAway(bool away) {
    m_away = away;
    if (!away) {
        return;
    }
    for (const auto& link : m_links) {
        // The handlers go first, since aborting one socket would otherwise call close() through
        // its signal and end the other side in the orderly way. abort() sends no close frame.
        link->client->disconnect(this);
        link->server->disconnect(this);
        link->client->abort();
        link->server->abort();
    }
}

void DroppingProxy::accept() {
    while (QWebSocket* accepted = m_server.nextPendingConnection()) {
        // The server still listens while away, so a client gets its connection and loses it at
        // once. The socket belongs to this method here and is deleted from the event loop.
        if (m_away) {
            accepted->abort();
            accepted->deleteLater();
            continue;
        }
        auto link = std::make_unique<Link>();
        link->client.reset(accepted);
        link->server = std::make_unique<QWebSocket>();
        // The handlers need a pointer that outlives the move into m_links below. The Link itself
        // stays where it is when the vector grows.
        Link* raw = link.get();
        connect(raw->client.get(), &QWebSocket::textMessageReceived, this,
                [this, raw](const QString& text) { fromClient(raw, text); });
        connect(raw->server.get(), &QWebSocket::textMessageReceived, this,
                [raw](const QString& text) { raw->client->sendTextMessage(text); });
        connect(raw->server.get(), &QWebSocket::connected, this, [raw] {
            // Frames that came early are sent in their order of arrival, before any that
            // fromClient() sends directly.
            for (const QString& text : std::exchange(raw->pending, {})) {
                raw->server->sendTextMessage(text);
            }
        });
        // Either side's end ends the other: the client then sees the server go, and reconnects.
        connect(raw->client.get(), &QWebSocket::disconnected, this, [this, raw] { close(raw); });
        connect(raw->server.get(), &QWebSocket::disconnected, this, [this, raw] { close(raw); });
        raw->server->open(QUrl("ws://" + m_serverAddress + accepted->requestUrl().path()));
        m_links.push_back(std::move(link));
    }
}

void DroppingProxy::fromClient(Link* link, const QString& received) {
    QString text = received;
    // Rewriting comes before dropping, so the predicate and dropped() see the changed message.
    // Text that is no JSON object passes both steps as it came.
    if (m_rewrite) {
        Json message = Json::parse(text.toStdString(), nullptr, false);
        if (message.is_object()) {
            m_rewrite(message);
            text = QString::fromStdString(message.dump());
        }
    }
    if (m_dropWanted) {
        const Json message = Json::parse(text.toStdString(), nullptr, false);
        if (message.is_object() && m_dropWanted(message)) {
            // Disarmed before returning, which makes it one message only: the next match goes
            // through.
            m_dropWanted = nullptr;
            m_dropped.push_back(message);
            return;
        }
    }
    if (link->server->state() == QAbstractSocket::ConnectedState) {
        link->server->sendTextMessage(text);
    } else {
        link->pending << text;
    }
}

void DroppingProxy::close(Link* link) {
    link->client->close();
    link->server->close();
}

}  // namespace talvoro::testing
