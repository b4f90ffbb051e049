#include "platform/rtc/libwebrtc/network_monitor.h"

#include <rtc_base/network.h>
#include <rtc_base/network_monitor.h>

#include <set>

// libtgowt leaves out the file that defines the factory's two empty members (and with them
// its type information): they are here instead.
namespace rtc {

NetworkMonitorFactory::NetworkMonitorFactory() = default;
NetworkMonitorFactory::~NetworkMonitorFactory() = default;

}  // namespace rtc

namespace talvoro::rtc::lw {

namespace {

class Monitor;

}  // namespace

class NetworkMonitors {
public:
    std::set<Monitor*> live;
};

namespace {

class Monitor : public ::rtc::NetworkMonitorInterface {
public:
    explicit Monitor(std::shared_ptr<NetworkMonitors> monitors) : m_monitors(std::move(monitors)) {
        m_monitors->live.insert(this);
    }
    ~Monitor() override { m_monitors->live.erase(this); }

    void Start() override { m_started = true; }
    void Stop() override { m_started = false; }

    // Every interface the manager finds is there to use, its kind told by its name as the
    // manager does without a monitor (with one, it takes the monitor's word alone).
    InterfaceInfo GetInterfaceInfo(absl::string_view name) override {
        return InterfaceInfo{.adapter_type = ::rtc::GetAdapterTypeFromName(name),
                             .available = true};
    }

    void announce() {
        if (m_started) {
            InvokeNetworksChangedCallback();
        }
    }

private:
    const std::shared_ptr<NetworkMonitors> m_monitors;
    bool m_started = false;
};

class MonitorFactory : public ::rtc::NetworkMonitorFactory {
public:
    explicit MonitorFactory(std::shared_ptr<NetworkMonitors> monitors)
        : m_monitors(std::move(monitors)) {}

    // Called on the network thread.
    ::rtc::NetworkMonitorInterface* CreateNetworkMonitor(const webrtc::FieldTrialsView&) override {
        return new Monitor(m_monitors);
    }

private:
    const std::shared_ptr<NetworkMonitors> m_monitors;
};

}  // namespace

std::shared_ptr<NetworkMonitors> createNetworkMonitors() {
    return std::make_shared<NetworkMonitors>();
}

std::unique_ptr<::rtc::NetworkMonitorFactory> createNetworkMonitorFactory(
    std::shared_ptr<NetworkMonitors> monitors) {
    return std::make_unique<MonitorFactory>(std::move(monitors));
}

void announceNetworksChanged(NetworkMonitors& monitors) {
    // A manager that looks again may drop its monitor meanwhile: each is looked up first.
    const std::set<Monitor*> live = monitors.live;
    for (Monitor* monitor : live) {
        if (monitors.live.contains(monitor)) {
            monitor->announce();
        }
    }
}

}  // namespace talvoro::rtc::lw
