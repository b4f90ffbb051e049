// Where a connection comes from, as the per-address limits count it. One person easily
// holds a whole IPv6 /64 (every home line gets one), so IPv6 addresses are counted by
// their prefix; an IPv4 address arriving on an IPv6 socket is the IPv4 address.
#pragma once

#include <QHostAddress>
#include <QString>

namespace talvoro::server {

constexpr int kDefaultIpv6PrefixLength = 64;

// "192.0.2.7" for IPv4 (mapped or not), "2001:db8:1:2::/64" for IPv6 with the default prefix.
QString addressKey(const QHostAddress& address, int ipv6PrefixLength = kDefaultIpv6PrefixLength);

}  // namespace talvoro::server
