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

struct ThrottledPrinter {
    std::deque<QString> queue;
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
    printer.queue.push_back(line);
    if (!printer.paused) {
        printer.drain();
    }
}

}  // namespace talvoro
