#include "platform/network_change_watch.h"

#include <QSocketNotifier>
#include <QtGlobal>

#include "platform/debug_print.h"

#if defined(Q_OS_LINUX)
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#endif

namespace talvoro {

namespace {

// Long enough to take the messages of one change together, short beside the two seconds a
// call may be silent for.
constexpr int kSettleMs = 50;

}  // namespace

NetworkChangeWatch::NetworkChangeWatch(std::function<void()> changed, QObject* parent)
    : QObject(parent), _changed(std::move(changed)) {
    _settle.setSingleShot(true);
    _settle.setInterval(kSettleMs);
    QObject::connect(&_settle, &QTimer::timeout, this, [this] { _changed(); });
#if defined(Q_OS_LINUX)
    _socket = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (_socket < 0 ||
        ::bind(_socket, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        debugPrint(QString("Network changes are not watched: %1").arg(std::strerror(errno)));
        if (_socket >= 0) {
            ::close(_socket);
            _socket = -1;
        }
        return;
    }
    _notifier = new QSocketNotifier(_socket, QSocketNotifier::Read, this);
    QObject::connect(_notifier, &QSocketNotifier::activated, this, [this] { _drain(); });
#else
    debugPrint("Network changes are not watched on this system");
#endif
}

NetworkChangeWatch::~NetworkChangeWatch() {
#if defined(Q_OS_LINUX)
    if (_socket >= 0) {
        ::close(_socket);
    }
#endif
}

// What the messages say is not read: any of them is reason to look at the addresses again,
// and a lost one (the socket's buffer full) is too.
void NetworkChangeWatch::_drain() {
#if defined(Q_OS_LINUX)
    std::array<char, 8192> buffer{};
    bool any = false;
    for (;;) {
        const ssize_t size = ::recv(_socket, buffer.data(), buffer.size(), 0);
        if (size > 0 || (size < 0 && errno == ENOBUFS)) {
            any = true;
            continue;
        }
        if (size < 0 && errno == EINTR) {
            continue;
        }
        break;
    }
    if (any && !_settle.isActive()) {
        _settle.start();
    }
#endif
}

}  // namespace talvoro
