// Captures the application's debug lines for the life of the object.
#pragma once

#include <QStringList>

#include "platform/debug_print.h"

namespace talvoro::testing {

class LogCapture {
public:
    LogCapture() : m_previous(debugPrint) {
        debugPrint = [this](const QString& line) { lines.append(line); };
    }
    ~LogCapture() { debugPrint = m_previous; }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The captured lines with the "[Signaling] " prefix taken off.
    [[nodiscard]] QStringList signalingLines() const {
        QStringList result;
        for (const QString& line : lines) {
            result.append(line.startsWith("[Signaling] ") ? line.mid(12) : line);
        }
        return result;
    }
    [[nodiscard]] int count(const QString& text) const {
        return static_cast<int>(signalingLines().count(text));
    }
    void clear() { lines.clear(); }

    QStringList lines;

private:
    DebugPrintFunction m_previous;
};

}  // namespace talvoro::testing
