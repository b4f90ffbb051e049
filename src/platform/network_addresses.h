// The machine's own network addresses, to notice a change of network (Wi-Fi to tethering,
// a VPN coming up) between two logins.
#pragma once

#include <string>
#include <vector>

namespace talvoro {

// Every address of every interface that is up, loopback aside, sorted.
std::vector<std::string> localNetworkAddresses();

}  // namespace talvoro
