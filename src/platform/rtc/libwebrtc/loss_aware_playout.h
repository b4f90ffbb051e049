// Lets a connection's jitter buffers wait for the redundant copies of lost audio packets
// while its audio is losing packets, and keeps them short while it is not.
#pragma once

#include <api/peer_connection_interface.h>
#include <rtc_base/thread.h>

#include <memory>

namespace talvoro::rtc::lw {

class LossAwarePlayout {
public:
    // Called on the UI thread; `connection` outlives this.
    LossAwarePlayout(::rtc::Thread* signaling, webrtc::PeerConnectionInterface* connection);
    ~LossAwarePlayout();
    LossAwarePlayout(const LossAwarePlayout&) = delete;
    LossAwarePlayout& operator=(const LossAwarePlayout&) = delete;

private:
    struct State;
    ::rtc::Thread* m_signaling;
    std::shared_ptr<State> m_state;
};

}  // namespace talvoro::rtc::lw
