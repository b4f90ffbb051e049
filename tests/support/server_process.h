// A real talvoro-server on a free loopback port, for the life of the object.
#pragma once

#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

namespace talvoro::testing {

// "--cert" and "--key" of a self-signed certificate that talvoro-server makes in `dir`;
// empty when it cannot.
QStringList certificateFlags(const QTemporaryDir& dir);

class ServerProcess {
public:
    // Starts the server with `arguments` added and waits until it listens; `port` 0 picks one.
    explicit ServerProcess(QStringList arguments = {}, quint16 port = 0);
    ~ServerProcess();

    [[nodiscard]] bool running() const { return m_process.state() == QProcess::Running; }
    [[nodiscard]] quint16 port() const { return m_port; }
    [[nodiscard]] QString address() const { return QString("127.0.0.1:%1").arg(m_port); }
    [[nodiscard]] qint64 pid() const { return m_process.processId(); }
    // Everything the server logged so far.
    [[nodiscard]] QString log();

    void kill();
    // Starts again on the same port, as after a crash.
    void restart();

private:
    void start(quint16 port);

    // Its own, kept across restarts, unless the test gives one.
    QTemporaryDir m_stateDirectory;
    QStringList m_arguments;
    QProcess m_process;
    QString m_log;
    quint16 m_port = 0;
};

}  // namespace talvoro::testing
