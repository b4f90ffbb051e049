#include "session_bus.h"

#include <QTest>

namespace talvoro::testing {

SessionBus::SessionBus() : m_previous(qgetenv("DBUS_SESSION_BUS_ADDRESS")) {
    m_daemon.start("dbus-daemon", {"--session", "--nofork", "--print-address=1",
                                   "--address=unix:path=" + m_directory.filePath("bus")});
    if (!m_daemon.waitForStarted(5000)) {
        return;
    }
    QByteArray output;
    (void)QTest::qWaitFor(
        [&] {
            output += m_daemon.readAllStandardOutput();
            return output.contains('\n') || m_daemon.state() == QProcess::NotRunning;
        },
        20000);
    if (output.contains('\n')) {
        m_address = output.left(output.indexOf('\n'));
        qputenv("DBUS_SESSION_BUS_ADDRESS", m_address);
    }
}

SessionBus::~SessionBus() {
    if (m_previous.isEmpty()) {
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    } else {
        qputenv("DBUS_SESSION_BUS_ADDRESS", m_previous);
    }
    m_daemon.terminate();
    if (!m_daemon.waitForFinished(5000)) {
        m_daemon.kill();
        m_daemon.waitForFinished(2000);
    }
}

bool SessionBus::waitForName(const QString& name, int timeoutMs) {
    return QTest::qWaitFor(
        [&] {
            QProcess busctl;
            busctl.start("busctl", {"--address=" + QString::fromUtf8(m_address), "status", name});
            return busctl.waitForFinished(10000) && busctl.exitStatus() == QProcess::NormalExit &&
                   busctl.exitCode() == 0;
        },
        timeoutMs);
}

bool SessionBus::call(const QString& destination, const QString& object, const QString& method,
                      const QStringList& arguments) {
    QProcess gdbus;
    gdbus.start("gdbus", QStringList{"call", "--address", QString::fromUtf8(m_address), "--dest",
                                     destination, "--object-path", object, "--method", method} +
                             arguments);
    return gdbus.waitForFinished(20000) && gdbus.exitStatus() == QProcess::NormalExit &&
           gdbus.exitCode() == 0;
}

}  // namespace talvoro::testing
