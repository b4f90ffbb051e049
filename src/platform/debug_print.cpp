#include "platform/debug_print.h"

#include <QElapsedTimer>
#include <QTimer>
#include <cstdio>
#include <deque>

namespace talvoro {

DebugPrintFunction debugPrint = debugPrintThrottled;

namespace {

constexpr qsizetype kBurstCharacters = 12 * 1024;
constexpr int kPauseMs = 1000;
// Lines beyond this wait nowhere: a peer or server that makes the client log without end
// must not make it hold the lines without end.
constexpr std::size_t kMaxQueuedLines = 2000;

struct ThrottledPrinter {
    std::deque<QString> queue;
    std::size_t dropped = 0;  // lines lost since the queue was last full
    qsizetype printedInBurst = 0;
    QElapsedTimer burstClock;
    bool paused = false;

    void drain() {
        if (!burstClock.isValid() || burstClock.elapsed() >= kPauseMs) {
            printedInBurst = 0;
            burstClock.start();
        }
        while (!queue.empty() && printedInBurst < kBurstCharacters) {
            const QByteArray bytes = queue.front().toUtf8() + '\n';
            std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stderr);
            printedInBurst += queue.front().size();
            queue.pop_front();
        }
        std::fflush(stderr);
        if (!queue.empty() && !paused) {
            paused = true;
            QTimer::singleShot(kPauseMs, [this] {
                paused = false;
                drain();
            });
        }
    }
};

}  // namespace

void debugPrintThrottled(const QString& line) {
    static ThrottledPrinter printer;
    if (printer.queue.size() >= kMaxQueuedLines) {
        ++printer.dropped;
        return;
    }
    if (printer.dropped > 0) {
        printer.queue.push_back(QString("(%1 log lines dropped)").arg(printer.dropped));
        printer.dropped = 0;
    }
    printer.queue.push_back(line);
    if (!printer.paused) {
        printer.drain();
    }
}

}  // namespace talvoro
