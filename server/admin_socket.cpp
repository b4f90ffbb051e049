/*
 * Takes one command line per connection from the operator, has Moderation execute it and sends
 * back the answer. After listen(), each new connection goes through onConnection(), which checks
 * the peer's user, starts a deadline and waits for a full line. runAdminCommand() is the other
 * end, run in a separate call of the program: it sends the line and reads until the server hangs
 * up, so closing the connection is what marks the end of an answer.
 */
#include "server/admin_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QLocalSocket>
#include <QPointer>
#include <QTimer>
#include <cstdio>

#include "server/network_text.h"
#include "server/server_log.h"

namespace talvoro::server {

namespace {

// Far more than any command; a client that sends more, or nothing for this long, is closed.
constexpr qint64 kMaxCommandBytes = 4096;
constexpr std::chrono::seconds kCommandTimeout{5};

// The socket's file mode already keeps others out; the peer's user is checked as well, in
// case the file's directory lets another user swap or reach it.
bool peerIsOperator(const QLocalSocket& socket) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    // The kernel supplies these credentials, not the peer; when they cannot be read the peer
    // counts as a stranger.
    if (::getsockopt(static_cast<int>(socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED,
                     &credentials, &size) != 0) {
        return false;
    }
    return credentials.uid == ::geteuid() || credentials.uid == 0;
}

}  // namespace

AdminSocket::AdminSocket(Moderation& moderation, QObject* parent)
    : QObject(parent), m_moderation(moderation) {
    // QLocalServer applies its options when it creates the socket, so they must be set before
    // listen().
    m_server.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&m_server, &QLocalServer::newConnection, this, &AdminSocket::onConnection);
}

AdminSocket::~AdminSocket() {
    m_server.close();  // and its file goes
}

bool AdminSocket::listen(const QString& path, QString& error) {
    struct stat status {};
    // lstat() does not follow a symbolic link, so a link at the path counts as no socket and
    // stays.
    if (::lstat(path.toLocal8Bit().constData(), &status) == 0) {
        if (!S_ISSOCK(status.st_mode)) {
            error = path + " exists and is no socket";
            return false;
        }
        QLocalServer::removeServer(path);  // left by a server that is gone
    }
    if (!m_server.listen(path)) {
        error = "cannot listen on " + path + ": " + m_server.errorString();
        return false;
    }
    return true;
}

void AdminSocket::onConnection() {
    while (QLocalSocket* socket = m_server.nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        if (!peerIsOperator(*socket)) {
            serverLog("admin socket: refused a connection from another user");
            socket->abort();
            continue;
        }
        // The socket is the timer's context: if it is deleted first, the callback does not run on
        // a dangling pointer. The time counts from the connection, not from the last byte.
        QTimer::singleShot(kCommandTimeout, socket, [socket] { socket->abort(); });
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            if (socket->state() != QLocalSocket::ConnectedState) {
                return;  // answered already: one command per connection
            }
            if (!socket->canReadLine()) {
                if (socket->bytesAvailable() > kMaxCommandBytes) {
                    socket->abort();
                }
                return;
            }
            const QString line = QString::fromUtf8(socket->readLine(kMaxCommandBytes)).trimmed();
            serverLog("admin: " + printable(line.toStdString()));
            socket->write(m_moderation.execute(line).toUtf8() + '\n');
            // Closes once the pending answer is written; abort() here would discard it.
            socket->disconnectFromServer();
        });
    }
}

int runAdminCommand(const QString& path, const QStringList& command) {
    QLocalSocket socket;
    socket.connectToServer(path);
    if (!socket.waitForConnected(5000)) {
        std::fprintf(stderr, "talvoro-server admin: cannot reach %s: %s\n",
                     path.toLocal8Bit().constData(),
                     socket.errorString().toLocal8Bit().constData());
        return 2;
    }
    socket.write(command.join(' ').toUtf8() + '\n');
    QByteArray answer;
    while (socket.state() == QLocalSocket::ConnectedState && socket.waitForReadyRead(5000)) {
        answer += socket.readAll();
    }
    // Bytes that came in together with the hang-up are still buffered when the loop ends.
    answer += socket.readAll();
    std::fputs(answer.constData(), stdout);
    return answer.startsWith("ok") ? 0 : 1;
}

}  // namespace talvoro::server
