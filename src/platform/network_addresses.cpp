/*
 * Reads the interfaces afresh on each call and keeps no state, so a change shows only when a
 * caller compares two results.
 */
#include "platform/network_addresses.h"

#include <QNetworkInterface>
#include <algorithm>

namespace talvoro {

std::vector<std::string> localNetworkAddresses() {
    std::vector<std::string> addresses;
    for (const QNetworkInterface& interface : QNetworkInterface::allInterfaces()) {
        const auto flags = interface.flags();
        if (!flags.testFlag(QNetworkInterface::IsUp) ||
            flags.testFlag(QNetworkInterface::IsLoopBack)) {
            continue;
        }
        for (const QNetworkAddressEntry& entry : interface.addressEntries()) {
            addresses.push_back(entry.ip().toString().toStdString());
        }
    }
    // Two calls that find the same addresses compare equal, whatever order the interfaces came in.
    std::sort(addresses.begin(), addresses.end());
    return addresses;
}

}  // namespace talvoro
