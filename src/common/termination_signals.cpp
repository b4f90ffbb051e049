/*
 * Carries a signal into the event loop: the handler writes one byte to a socket pair, and a
 * notifier on the other end reads it and runs the callback as ordinary code.
 */
#include "common/termination_signals.h"

#include <sys/socket.h>
#include <unistd.h>
#include <QSocketNotifier>
#include <csignal>

namespace talvoro {

namespace {

// A signal handler may only write to a descriptor; the event loop reads the other end.
int g_signalPipe[2];

void onSignal(int) {
    const char byte = 1;
    [[maybe_unused]] auto written = ::write(g_signalPipe[1], &byte, 1);
}

}  // namespace

void onTerminationSignals(QObject* context, std::function<void()> handler) {
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe);
    auto* notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, context);
    QObject::connect(notifier, &QSocketNotifier::activated, context,
                     [handler = std::move(handler)] {
                         char byte = 0;
                         // An unread byte would keep the notifier firing.
                         [[maybe_unused]] auto read = ::read(g_signalPipe[0], &byte, 1);
                         handler();
                     });
    // The handler is installed last, so that no signal reaches it before the descriptors exist.
    struct sigaction action {};
    action.sa_handler = onSignal;
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

}  // namespace talvoro
