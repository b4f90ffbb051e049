// A network monitor for libwebrtc's network manager. On Linux the manager has none of its own
// and sees a change of addresses only at its next look, every two seconds; a candidate
// gathered before then is gathered on the addresses that were. Told of a change, every
// monitor made here has its manager look again at once.
#pragma once

#include <rtc_base/network_monitor_factory.h>

#include <memory>

namespace talvoro::rtc::lw {

// The monitors a factory made that still live; used on the network thread only.
class NetworkMonitors;

std::shared_ptr<NetworkMonitors> createNetworkMonitors();

// A factory, for the peer connection factory's dependencies, whose monitors join `monitors`.
std::unique_ptr<::rtc::NetworkMonitorFactory> createNetworkMonitorFactory(
    std::shared_ptr<NetworkMonitors> monitors);

// Has the manager of every started monitor look at the networks again. Called on the
// network thread.
void announceNetworksChanged(NetworkMonitors& monitors);

}  // namespace talvoro::rtc::lw
