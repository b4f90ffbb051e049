// A peer connection over libwebrtc's. Its observer runs on the signaling thread and posts
// every event to the UI thread, where events of a closed connection are dropped.
#pragma once

#include <api/peer_connection_interface.h>

#include "platform/rtc/engine.h"
#include "platform/rtc/libwebrtc/loss_aware_playout.h"
#include "platform/rtc/libwebrtc/media.h"

namespace talvoro::rtc::lw {

class Connection : public PeerConnection, public std::enable_shared_from_this<Connection> {
public:
    // `volumeScale` goes to the remote streams' tracks (see Track); `audioCodecs`, in the
    // order preferred, to the audio its tracks send. `network` runs its transports.
    Connection(::rtc::Thread* signaling, ::rtc::Thread* network, double volumeScale,
               std::vector<webrtc::RtpCodecCapability> audioCodecs);
    ~Connection() override;

    // Called on the UI thread once the engine has created the native connection.
    void attach(::rtc::scoped_refptr<webrtc::PeerConnectionInterface> connection);
    [[nodiscard]] webrtc::PeerConnectionObserver* observer();

    void setHandlers(Handlers handlers) override { m_handlers = std::move(handlers); }
    QCoro::Task<> addTrack(MediaTrackPtr track, MediaStreamPtr stream) override;
    std::vector<RtpTransceiverPtr> transceivers() const override;
    DataChannelPtr createDataChannel(const std::string& label) override;
    void setConfiguration(Json iceConfiguration) override;
    QCoro::Task<SessionDescription> createOffer(OfferOptions options) override;
    QCoro::Task<SessionDescription> createAnswer() override;
    QCoro::Task<> setLocalDescription(SessionDescription description) override;
    QCoro::Task<> setRemoteDescription(SessionDescription description) override;
    QCoro::Task<> addIceCandidate(IceCandidate candidate) override;
    QCoro::Task<std::vector<StatsReport>> getStats() override;
    QCoro::Task<> close() override;
    std::optional<SignalingState> signalingState() const override { return m_state; }
    std::vector<MediaStreamPtr> remoteStreams() const override;

private:
    class Observer;

    void refreshState();
    // Runs `event` on the UI thread unless this connection is gone or closed by then.
    void postEvent(std::function<void(Connection&)> event);

    ::rtc::Thread* m_signaling;
    ::rtc::Thread* m_network;
    double m_volumeScale;
    const std::vector<webrtc::RtpCodecCapability> m_audioCodecs;
    std::unique_ptr<Observer> m_observer;
    ::rtc::scoped_refptr<webrtc::PeerConnectionInterface> m_connection;
    std::unique_ptr<LossAwarePlayout> m_playout;  // goes before the connection
    Handlers m_handlers;
    std::shared_ptr<SendLimits> m_sendLimits = std::make_shared<SendLimits>();
    std::optional<SignalingState> m_state;
    bool m_closed = false;
};

}  // namespace talvoro::rtc::lw
