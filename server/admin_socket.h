// The operator's way in: a Unix socket that only the server's own user (and root) may open,
// one command line per connection, answered and closed. See Moderation for the commands.
#pragma once

#include <QLocalServer>
#include <QObject>

#include "server/moderation.h"

namespace talvoro::server {

class AdminSocket : public QObject {
    Q_OBJECT
public:
    AdminSocket(Moderation& moderation, QObject* parent = nullptr);
    ~AdminSocket() override;

    // Listens at `path`, readable and writable by the owner only; a socket left there by an
    // earlier run is replaced, anything else at `path` is not. False, with `error` set, when
    // it cannot.
    bool listen(const QString& path, QString& error);

private:
    void onConnection();

    Moderation& m_moderation;
    QLocalServer m_server;
};

// `talvoro-server admin PATH COMMAND...`: sends COMMAND to the admin socket at PATH, prints
// the answer, and returns the exit status (0 when it starts with "ok").
int runAdminCommand(const QString& path, const QStringList& command);

}  // namespace talvoro::server
