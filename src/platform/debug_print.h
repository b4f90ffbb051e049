// The application's debug output: lines go to stderr, throttled so that a burst of log
// lines cannot stall the UI thread. Tests swap `debugPrint` to capture the lines.
#pragma once

#include <QString>
#include <functional>

namespace talvoro {

using DebugPrintFunction = std::function<void(const QString& line)>;

// Where debug lines go; by default `debugPrintThrottled`. UI thread only.
extern DebugPrintFunction debugPrint;

// Queues the line and writes it to stderr, at most a burst of 12 KiB of text per second.
void debugPrintThrottled(const QString& line);

}  // namespace talvoro
