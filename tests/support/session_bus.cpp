/*
 * Starts a private dbus-daemon from a configuration written to a temporary directory and publishes
 * its address in this process's environment. Processes started afterwards inherit that address,
 * and the destructor puts the earlier one back. If a step of the construction fails, m_address
 * stays empty, which isRunning reports. The name wait and the method call use command-line tools
 * that are given the address explicitly.
 */
#include "session_bus.h"

#include <QFile>
#include <QTest>

namespace talvoro::testing {

SessionBus::SessionBus() : m_previous(qgetenv("DBUS_SESSION_BUS_ADDRESS")) {
    // A session bus that starts no services of the machine by itself: a call to a name
    // nobody owns fails, instead of starting the installed portal, say, on the test's bus.
    QFile config(m_directory.filePath("bus.conf"));
    if (!config.open(QIODevice::WriteOnly) ||
        config.write("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
                     "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/"
                     "busconfig.dtd\">\n"
                     "<busconfig><type>session</type><listen>unix:path=" +
                     m_directory.filePath("bus").toUtf8() +
                     "</listen><auth>EXTERNAL</auth>"
                     "<policy context=\"default\"><allow send_destination=\"*\" "
                     "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/>"
                     "</policy></busconfig>\n") < 0) {
        return;
    }
    // Closing flushes the buffered text to disk before the daemon reads it.
    config.close();
    // Without forking, the daemon stays this object's child, so terminate reaches it; it prints
    // its address on standard output.
    m_daemon.start("dbus-daemon",
                   {"--config-file=" + config.fileName(), "--nofork", "--print-address=1"});
    if (!m_daemon.waitForStarted(5000)) {
        return;
    }
    QByteArray output;
    (void)QTest::qWaitFor(
        [&] {
            output += m_daemon.readAllStandardOutput();
            // Waits for a whole line, or gives up early when the daemon has exited.
            return output.contains('\n') || m_daemon.state() == QProcess::NotRunning;
        },
        20000);
    if (output.contains('\n')) {
        m_address = output.left(output.indexOf('\n'));
        qputenv("DBUS_SESSION_BUS_ADDRESS", m_address);
    }
}

SessionBus::~SessionBus() {
    // An unset and an empty variable both read as empty, and both end up unset.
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

// Each poll runs busctl to its end, for up to ten seconds, so the wait can outlast timeoutMs.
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
    // This blocks without running the event loop, so an object served from this same thread could
    // not answer.
    return gdbus.waitForFinished(20000) && gdbus.exitStatus() == QProcess::NormalExit &&
           gdbus.exitCode() == 0;
}

}  // namespace talvoro::testing
