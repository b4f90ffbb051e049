// A session bus with the accessibility bus on it, as a desktop session has, so that the
// application publishes its accessibility tree there and a test reads that tree as a
// screen reader does (AT-SPI, through tests/support/accessibility_tree.py).
#pragma once

#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <optional>
#include <vector>

namespace talvoro::testing {

struct AccessibleNode {
    int depth = 0;
    QString role;  // AT-SPI's role name, such as "push button", "slider", "panel"
    QString name;
    QString description;
    QStringList states;  // "showing", "focused", "enabled", ...
    std::optional<double> value;

    [[nodiscard]] bool is(const char* state) const { return states.contains(state); }
    [[nodiscard]] QString describe() const;  // for messages: [role] "name" (description)
};

class AccessibilityBus {
public:
    // Starts the buses and points this process's environment at them, so that the
    // processes the test starts afterwards (the application) publish their trees there.
    AccessibilityBus();
    ~AccessibilityBus();

    [[nodiscard]] bool running() const { return m_running; }
    // The accessible objects of process `pid`, in tree order; empty while it has none.
    [[nodiscard]] std::vector<AccessibleNode> tree(qint64 pid) const;
    // The showing objects of `pid`'s tree (a screen reader skips hidden ones).
    [[nodiscard]] std::vector<AccessibleNode> shown(qint64 pid) const;
    // The object that has the keyboard focus, if any (not the scopes around it).
    [[nodiscard]] std::optional<AccessibleNode> focused(qint64 pid) const;

private:
    QTemporaryDir m_dir;
    QProcess m_sessionBus;
    QProcess m_launcher;
    bool m_running = false;
};

}  // namespace talvoro::testing
