// A test's own signaling server and the raw clients it opens to it, for tests of the
// server itself: one server a case, its log shown when the case fails.
#pragma once

#include <sys/resource.h>
#include <QHostAddress>
#include <QTest>
#include <memory>
#include <vector>

#include "json_client.h"
#include "server_process.h"

namespace talvoro::testing {

// A distinct address of the loopback network, 127.0.0.`n`: another remote address to the
// server's per-address limits, with nothing leaving the machine.
inline QHostAddress loopback(int n) {
    return QHostAddress(QString("127.0.0.%1").arg(n));
}

class ServerClients {
protected:
    std::unique_ptr<ServerProcess> m_server;
    std::vector<std::unique_ptr<JsonClient>> m_clients;

    JsonClient& client() {
        auto& added = m_clients.emplace_back(std::make_unique<JsonClient>());
        if (!added->open(QUrl("ws://" + m_server->address() + "/ws"))) {
            qFatal("cannot connect to the server");
        }
        return *added;
    }

    // Abuse cases hold well over a thousand sockets.
    static void raiseDescriptorLimit() {
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }

    // The end of a case: the server's last log lines when it failed, then neither is kept.
    void dropServerAndClients() {
        if (QTest::currentTestFailed() && m_server) {
            qInfo("server log:\n%s", qPrintable(m_server->log().right(20000)));
        }
        m_clients.clear();
        m_server.reset();
    }
};

}  // namespace talvoro::testing
