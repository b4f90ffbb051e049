// What an operator may tune on the server, with the defaults it runs with.
#pragma once

#include <QSslConfiguration>
#include <QStringList>
#include <QtGlobal>
#include <chrono>
#include <optional>

#include "server/ice_servers.h"
#include "server/limits.h"
#include "server/room_password.h"

namespace talvoro::server {

struct ServerSettings {
    std::chrono::milliseconds grace{10'000};
    // A connection must have logged in within this after its handshake; abandoned ones
    // would otherwise hold their sockets forever.
    std::chrono::milliseconds loginTimeout{10'000};
    // The WebSocket handshake, TLS included, from the moment the socket is accepted.
    std::chrono::milliseconds handshakeTimeout{5'000};
    // A connection whose queue is over --max-queued-bytes is not read from until it has
    // read half of it; one that stays over for this long is cut off.
    std::chrono::milliseconds drainTimeout{15'000};
    // A connection that sends nothing and answers none of the server's pings for this long is
    // taken for lost: a client that vanished without closing (a laptop gone to sleep, a
    // dropped network) would otherwise stay in the room. Clients send a heartbeat every
    // 30 s, and their WebSocket answers pings by itself.
    std::chrono::milliseconds silenceTimeout{90'000};
    qint64 maxMessageBytes = 64 * 1024;
    // Messages in fragments still unfinished, on all connections together: no client of
    // ours fragments what it sends, and many connections that start messages and never end
    // them would otherwise hold a message each.
    qint64 maxPendingFragmentBytes = 2 * 1024 * 1024;
    double messagesPerSecond = 100;  // sustained rate per connection
    double messageBurst = 200;       // what a connection may send at once
    Limits limits;
    // Sockets open at once, from their acceptance on: below the descriptors the process may
    // have, so that accepting never runs out of them. At the cap, the oldest socket that has
    // not logged in yet makes room for a new one; members are never closed for it.
    std::size_t maxConnections = 4096;
    // Origins whose pages may connect. Browsers send an Origin with every WebSocket
    // handshake and native clients none, so this keeps web pages out unless allowed.
    QStringList allowedOrigins;
    // Every login must carry it, reconnects included; none: anybody who finds the address.
    std::optional<RoomPassword> password;
    std::optional<QSslConfiguration> tls;
    // With a certificate made for the clients of other machines: this machine's own keep
    // plain WebSocket, as they use it for localhost.
    bool plainFromThisMachine = false;
    // The STUN and TURN servers clients are told to use; none: they keep their own.
    IceServers iceServers;
};

}  // namespace talvoro::server
