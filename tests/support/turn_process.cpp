/*
 * Runs a turnserver on a free port, with its log, pid file and database in a directory of its own.
 * The port and arguments are settled once in the constructor, so a restart comes back with the
 * same ones. Starting polls with TCP connections until one succeeds, and stopping waits for the
 * process to end. A server that does not come up is not fatal here: m_listening stays false.
 */
#include "turn_process.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include "artifacts.h"

namespace talvoro::testing {

namespace {

quint16 freePort() {
    // Port 0 lets the system pick a free one; the listener closes on return, which releases the
    // number for turnserver.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

}  // namespace

QString writeSecretFile(const QTemporaryDir& dir, const QString& secret) {
    QFile file(dir.filePath("turn-secret"));
    // The newline alone makes one byte, so 0 or less means that nothing was written.
    if (!file.open(QIODevice::WriteOnly) || file.write((secret + "\n").toUtf8()) <= 0) {
        qFatal("cannot write the TURN secret");
    }
    file.close();
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    return file.fileName();
}

// The first listening address is the one probed for readiness.
TurnProcess::TurnProcess(const QString& secret, const QStringList& listening, const QString& relay)
    : m_probeAddress(listening.value(0)), m_port(freePort()) {
    m_arguments = QStringList{"-n",  // no configuration file
                              "--listening-port=" + QString::number(m_port),
                              "--relay-ip=" + relay,
                              "--use-auth-secret",
                              "--static-auth-secret=" + secret,
                              "--realm=talvoro.test",
                              "--no-tls",
                              "--no-dtls",
                              "--allow-loopback-peers",
                              "--no-cli",
                              "--log-file=" + m_dir.filePath("turn.log"),
                              "--simple-log",
                              "--verbose",
                              "--pidfile=" + m_dir.filePath("turn.pid"),
                              "--db=" + m_dir.filePath("turn.db")};
    for (const QString& address : listening) {
        m_arguments << "--listening-ip=" + address;
    }
    start();
}

TurnProcess::~TurnProcess() {
    // Stopped before the log is read, so that lines written during shutdown are saved too.
    stop();
    saveArtifact("turnserver.log", log().toUtf8() + m_process.readAll());
}

void TurnProcess::start() {
    // Reset for a restart: left true, it would skip the loop below and report success without a
    // probe.
    m_listening = false;
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    m_process.start("turnserver", m_arguments);
    QDeadlineTimer deadline(10000);
    // waitForStarted returns at once for a running process and false for one that could not start,
    // which ends the loop early.
    while (m_process.waitForStarted(1000) && !deadline.hasExpired() && !m_listening) {
        QTcpSocket probe;
        probe.connectToHost(m_probeAddress, m_port);
        m_listening = probe.waitForConnected(200);
        QThread::msleep(m_listening ? 0 : 100);
    }
}

void TurnProcess::stop() {
    m_process.terminate();
    if (!m_process.waitForFinished(5000)) {
        m_process.kill();
        m_process.waitForFinished(2000);
    }
}

bool TurnProcess::restart() {
    stop();
    start();
    return m_listening;
}

QString TurnProcess::log() const {
    QFile file(m_dir.filePath("turn.log"));
    // Empty when the log file cannot be opened, as before the server has created it.
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

}  // namespace talvoro::testing
