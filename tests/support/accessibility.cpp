/*
 * Runs a private D-Bus session bus with the AT-SPI launcher on it and reads the accessibility tree
 * of a given process through a Python helper. The constructor brings the pieces up in order of
 * dependency and sets m_running only once the accessibility bus answers; the destructor ends them
 * in reverse. No tree is kept: tree() starts a new helper on each call, and shown() and focused()
 * pick from its result.
 */
#include "accessibility.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

namespace talvoro::testing {

QString AccessibleNode::describe() const {
    QString text = "[" + role + "] \"" + name + "\"";
    if (!description.isEmpty()) {
        text += " (" + description + ")";
    }
    return text;
}

AccessibilityBus::AccessibilityBus() {
    const QString address = "unix:path=" + m_dir.filePath("bus");
    m_sessionBus.start("dbus-daemon",
                       {"--session", "--nofork", "--nosyslog", "--address=" + address});
    // A started process does not accept clients yet. They can connect once the daemon has created
    // its socket, so the file is awaited too.
    if (!m_sessionBus.waitForStarted(5000) ||
        !QTest::qWaitFor([&] { return QFile::exists(m_dir.filePath("bus")); }, 10000)) {
        qWarning("the session bus did not start");
        return;
    }
    // Set before the launcher starts, because a child takes its environment at its start. The
    // probe below and the helper in tree() find the bus the same way.
    qputenv("DBUS_SESSION_BUS_ADDRESS", address.toUtf8());
    // Qt publishes its tree only when asked to, or when it sees a screen reader running.
    qputenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
    m_launcher.start("/usr/libexec/at-spi-bus-launcher", {"--launch-immediately"});
    if (!m_launcher.waitForStarted(5000)) {
        qWarning("at-spi-bus-launcher did not start");
        return;
    }
    // Registered once it answers on the session bus.
    m_running = QTest::qWaitFor(
        [&] {
            QProcess probe;
            probe.start("dbus-send", {"--session", "--print-reply", "--dest=org.a11y.Bus",
                                      "/org/a11y/bus", "org.a11y.Bus.GetAddress"});
            probe.waitForFinished(5000);
            return probe.exitCode() == 0 && probe.readAllStandardOutput().contains("unix:");
        },
        10000);
    if (!m_running) {
        qWarning("the accessibility bus did not come up");
    }
}

AccessibilityBus::~AccessibilityBus() {
    // The launcher is a client of the session bus, so it ends first. One that never started, after
    // an early return of the constructor, is passed over.
    for (QProcess* process : {&m_launcher, &m_sessionBus}) {
        if (process->state() != QProcess::NotRunning) {
            process->terminate();
            if (!process->waitForFinished(5000)) {
                process->kill();
                process->waitForFinished(2000);
            }
        }
    }
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    qunsetenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON");
}

std::vector<AccessibleNode> AccessibilityBus::tree(qint64 pid) const {
    QProcess reader;
    reader.start("/usr/bin/python3", {TALVORO_ACCESSIBILITY_TREE, QString::number(pid)});
    // A timeout, a failed start and a failing script give the same empty list as a process without
    // accessible objects; only the warning tells them apart.
    if (!reader.waitForFinished(30000) || reader.exitCode() != 0) {
        qWarning("reading the accessibility tree failed: %s",
                 reader.readAllStandardError().constData());
        return {};
    }
    std::vector<AccessibleNode> nodes;
    for (const QByteArray& line : reader.readAllStandardOutput().split('\n')) {
        const QJsonObject object = QJsonDocument::fromJson(line).object();
        // The helper prints one JSON object per line, so the empty piece after the last newline
        // ends up here.
        if (object.isEmpty()) {
            continue;
        }
        AccessibleNode node;
        node.depth = object["depth"].toInt();
        node.role = object["role"].toString();
        node.name = object["name"].toString();
        node.description = object["description"].toString();
        for (const auto state : object["states"].toArray()) {
            node.states << state.toString();
        }
        // Stays unset without the key, so that a slider at 0 differs from an object that has no
        // value.
        if (object.contains("value")) {
            node.value = object["value"].toDouble();
        }
        nodes.push_back(std::move(node));
    }
    return nodes;
}

std::vector<AccessibleNode> AccessibilityBus::shown(qint64 pid) const {
    std::vector<AccessibleNode> all = tree(pid);
    std::erase_if(all, [](const AccessibleNode& node) { return !node.is("showing"); });
    return all;
}

std::optional<AccessibleNode> AccessibilityBus::focused(qint64 pid) const {
    // Qt marks the focus scopes around the focused object as focused too; the object itself
    // is the innermost, the last of them in tree order.
    std::optional<AccessibleNode> innermost;
    for (AccessibleNode& node : tree(pid)) {
        if (node.is("focused")) {
            innermost = std::move(node);
        }
    }
    return innermost;
}

}  // namespace talvoro::testing
