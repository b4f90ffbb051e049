/*
 * Turns an address into the text it is counted under: IPv4 in dotted form, IPv6 cut to its prefix
 * with the length appended.
 */
#include "server/address_key.h"

#include <algorithm>

namespace talvoro::server {

QString addressKey(const QHostAddress& address, int ipv6PrefixLength) {
    bool isIpv4 = false;
    const quint32 ipv4 = address.toIPv4Address(&isIpv4);  // IPv4-mapped IPv6 too
    if (isIpv4) {
        return QHostAddress(ipv4).toString();
    }
    if (address.protocol() != QAbstractSocket::IPv6Protocol) {
        return address.toString();
    }
    const int prefix = std::clamp(ipv6PrefixLength, 0, 128);
    Q_IPV6ADDR bytes = address.toIPv6Address();
    for (int bit = prefix; bit < 128; ++bit) {
        // With a prefix of 60, bit 60 lies in byte 7, where 0x80 >> 4 clears 0x08.
        bytes[bit / 8] = static_cast<quint8>(bytes[bit / 8] & ~(0x80 >> (bit % 8)));
    }
    return QString("%1/%2").arg(QHostAddress(bytes).toString()).arg(prefix);
}

}  // namespace talvoro::server
