// Tells at once when this machine's network addresses may have changed (an address added or
// removed, an interface up or down), from the kernel's routing messages, so that a call need
// not wait for its connections to time out before it looks for a new path.
#pragma once

#include <QObject>
#include <QTimer>
#include <functional>

class QSocketNotifier;

namespace talvoro {

class NetworkChangeWatch : public QObject {
    Q_OBJECT
public:
    // `changed` runs on the thread that owns the watch, once for each burst of messages (a
    // move is a removal and an addition, a few milliseconds apart). Where the kernel's
    // messages cannot be had, the watch says so in the log and never calls it.
    explicit NetworkChangeWatch(std::function<void()> changed, QObject* parent = nullptr);
    ~NetworkChangeWatch() override;
    NetworkChangeWatch(const NetworkChangeWatch&) = delete;
    NetworkChangeWatch& operator=(const NetworkChangeWatch&) = delete;

private:
    void _drain();

    std::function<void()> _changed;
    int _socket = -1;
    QSocketNotifier* _notifier = nullptr;
    QTimer _settle;
};

}  // namespace talvoro
