// The server's rules for what a connection sends: rate, size and shape are checked before
// anything reaches the room. Free of any transport, so that it can be driven directly.
#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QString>
#include <string>
#include <string_view>

#include "server/envelope.h"
#include "server/room.h"
#include "server/settings.h"

namespace talvoro::server {

// One connection as the rules see it.
class Client : public Member {
public:
    Client() { m_clock.start(); }

    // Ends the connection for breaking the rules.
    virtual void close() = 0;
    // The id once logged in, else where the connection comes from.
    [[nodiscard]] virtual QString name() const = 0;

    // Token bucket: true when one more message fits the connection's rate.
    bool spend(double perSecond, double burst);

    std::string id;  // empty until login
    double tokens = 0;
    int droppedInARow = 0;

private:
    QElapsedTimer m_clock;
};

class Dispatcher {
public:
    Dispatcher(const ServerSettings& settings, Room& room) : m_settings(settings), m_room(room) {}

    void connectionOpened(Client& client);
    void handleText(Client& client, const QByteArray& utf8);
    void handleBinary(Client& client);
    void connectionEnded(Client& client);

private:
    void handleMessage(Client& client, const Envelope& message, std::string_view text);
    static void drop(const Client& client, const QString& reason);

    const ServerSettings& m_settings;
    Room& m_room;
};

}  // namespace talvoro::server
