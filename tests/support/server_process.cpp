#include "server_process.h"

#include <sys/prctl.h>
#include <csignal>

#include <QDeadlineTimer>
#include <QRegularExpression>
#include <QThread>

namespace talvoro::testing {

QStringList certificateFlags(const QTemporaryDir& dir) {
    QProcess generate;
    generate.start(TALVORO_SERVER_PATH, {"--generate-certificate", dir.path()});
    if (!generate.waitForFinished(60000) || generate.exitCode() != 0) {
        return {};
    }
    return {"--cert", dir.filePath("cert.pem"), "--key", dir.filePath("key.pem")};
}

// Every client of a test comes from loopback, one address: the room's size holds them, not the
// cap per address, unless the test gives one (the last of an option counts).
ServerProcess::ServerProcess(QStringList arguments, quint16 port)
    : m_arguments(QStringList{"--max-members-per-address", "1000"} + std::move(arguments)) {
    if (!m_arguments.contains("--state-directory")) {
        m_arguments << "--state-directory" << m_stateDirectory.path();
    }
    start(port);
}

ServerProcess::~ServerProcess() {
    if (running()) {
        m_process.terminate();
        m_process.waitForFinished(5000);
    }
}

void ServerProcess::start(quint16 port) {
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
    // A test that stops at a fatal error runs no destructor: the server goes with it.
    m_process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    m_process.start(TALVORO_SERVER_PATH,
                    QStringList{"--listen", QString("127.0.0.1:%1").arg(port)} + m_arguments);
    const QRegularExpression listening("listening on [^ ]*:(\\d+)");
    QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired()) {
        // The port may still be held for a moment after a kill: retry.
        if (m_process.state() == QProcess::NotRunning && port != 0) {
            QThread::msleep(100);
            m_process.start(
                TALVORO_SERVER_PATH,
                QStringList{"--listen", QString("127.0.0.1:%1").arg(port)} + m_arguments);
        }
        m_process.waitForReadyRead(100);
        // Appended before matching, since the line may arrive split over two reads.
        m_log += QString::fromUtf8(m_process.readAllStandardError());
        if (const auto match = listening.match(m_log); match.hasMatch()) {
            m_port = static_cast<quint16>(match.captured(1).toUInt());
            return;
        }
    }
    qFatal("talvoro-server did not start: %s", qPrintable(m_log));
}

QString ServerProcess::log() {
    m_log += QString::fromUtf8(m_process.readAllStandardError());
    return m_log;
}

void ServerProcess::kill() {
    m_process.kill();
    m_process.waitForFinished(5000);
    m_log += QString::fromUtf8(m_process.readAllStandardError());
}

void ServerProcess::restart() {
    // Must come before start, which searches the whole log: the old listening line would match
    // before the new process listens.
    m_log.clear();
    start(m_port);
}

}  // namespace talvoro::testing
