// The client's one owner of the connection to the signaling server and of every WebRTC
// object of the call: login, heartbeat, reconnection, message dispatch, the peer mesh with
// its negotiation queue, the microphone, remote audio control and screen sharing.
//
// Everything runs on the UI thread; the service takes no locks. Asynchronous steps
// interleave only where they wait (co_await).
#pragma once

#include <QObject>
#include <QTimer>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/lifetime_token.h"
#include "common/ordered_map.h"
#include "platform/network_addresses.h"
#include "platform/network_change_watch.h"
#include "platform/rtc/engine.h"
#include "platform/websocket_channel.h"
#include "services/signaling/chat.h"
#include "services/signaling/mic_status.h"
#include "services/signaling/peer.h"
#include "widgets/screen_config.h"

namespace talvoro {

// The ICE configuration of the product: one public STUN server.
Json defaultIceConfiguration();

struct SignalingSettings {
    // What peer connections use until a server names its own ICE servers at login; its
    // other members (such as "iceTransportPolicy") stay in force after that too.
    Json iceConfiguration = defaultIceConfiguration();
    std::chrono::milliseconds heartbeatPeriod{30'000};
    std::chrono::milliseconds reconnectPeriod{2'000};
    // A mesh beyond this is no small group; a server that lists thousands of users would
    // otherwise make the client open a connection to each.
    std::size_t maxPeers = 32;
    // How long a peer connection may stay without a working path before an ICE restart;
    // the wait doubles after each restart that brings none back, up to 30 s.
    std::chrono::milliseconds iceRecoveryDelay{2'000};
    // How long a connection whose ICE is connected may go without its DTLS handshake done
    // before it is replaced by a new one; the wait doubles with each replacement that
    // fares no better, up to 40 s. A few lost flights would otherwise cost half a minute
    // of the handshake's own retransmissions backing off.
    std::chrono::milliseconds handshakeTimeout{5'000};
    // This machine's addresses. When they change, ICE restarts with every peer at once: as
    // the system tells of it with `watchNetworkChanges`, and at a reconnect that finds them
    // changed.
    std::function<std::vector<std::string>()> localAddresses = localNetworkAddresses;
    bool watchNetworkChanges = true;
    NegotiationLimits negotiation;
    ChatLimits chat;
};

class SignalingService : public QObject {
    Q_OBJECT
public:
    using PeerId = std::string;
    // A queued change of one peer connection's tracks.
    using PeerOperation = Peer::Operation;
    // Every connection's statistics reports, by peer.
    using PeerReports = OrderedMap<PeerId, std::vector<rtc::StatsReport>>;

    explicit SignalingService(rtc::Engine& engine, SignalingSettings settings = {},
                              QObject* parent = nullptr);
    ~SignalingService() override;

    // Connection. `connect` throws signaling::UrlError when the address makes no valid URL.
    // A `password` goes with every login of this join, reconnects included, for a server
    // that keeps its room to those who know one.
    void connect(const std::string& serverAddress, const std::string& username,
                 std::optional<std::string> password = std::nullopt);
    void disconnect();
    // The id of the last login, kept through reconnects; none after `disconnect`.
    [[nodiscard]] const std::optional<PeerId>& myId() const { return _myId; }
    // Touches nothing of the service: handlers that outlive it may still log.
    static void log(const std::string& message);
    // The certificate taken besides those an authority signed (the one trusted for the
    // address), for the connections from the next `connect` on.
    void setTrustedCertificate(std::optional<CertificatePin> pin) {
        _trustedCertificate = std::move(pin);
    }

    // Microphone and remote audio.
    QCoro::Task<> openUserMedia();
    void toggleMic(bool muted);
    void muteRemoteAudio(const PeerId& peerId, bool muted);
    void setRemoteVolume(const PeerId& peerId, double volume);
    // Tells the others when it changed, and again after every login and with every heartbeat
    // (the server relays only a change); kept until `disconnect`.
    void announceMicStatus(MicStatus status);

    // Screen sharing.
    QCoro::Task<std::vector<rtc::DesktopSource>> getDesktopSources();
    // `maxBitrateKbps`: the most the screen may send to each watcher; none for no limit.
    // Throws rtc::CaptureCancelled when the person dismissed the desktop's chooser, and the
    // engine's error when the capture failed; a capture granted after `disconnect` (or after
    // a newer start) is stopped at once and shares nothing.
    QCoro::Task<> startScreenShare(std::string sourceId, ScreenConfig config,
                                   std::optional<std::int64_t> maxBitrateKbps = std::nullopt);
    void stopScreenShare();
    // A capture is advertised and sent to whoever asks for it.
    [[nodiscard]] bool isScreenSharing() const { return _screenStream != nullptr; }
    // The peers the screen goes to now; 0 while not sharing.
    [[nodiscard]] std::size_t screenWatchers() const { return screenWatcherIds().size(); }
    // Who they are, in the order the peers became known; none while not sharing.
    [[nodiscard]] std::vector<PeerId> screenWatcherIds() const;
    void requestShare(const PeerId& peerId);
    void stopWatching(const PeerId& peerId);

    // Statistics for the live indicators: audio level per peer (and the own one under the
    // own id), round-trip milliseconds per peer, and the share of our voice that each peer
    // reported lost in its latest receiver report (0.0 to 1.0); all at once from one
    // statistics request per connection, which is what a poll should ask for. Levels that
    // `voiceLevels` has take the place of the reports' own.
    struct LiveIndicators {
        OrderedMap<PeerId, double> audioLevels;
        OrderedMap<PeerId, std::int64_t> roundTrips;
        OrderedMap<PeerId, double> voiceLosses;
    };
    QCoro::Task<LiveIndicators> getLiveIndicators();
    // The audio levels measured on the voices themselves since the last call, without a
    // statistics request: each peer's as played here, and the own microphone's under the own
    // id while there is a peer to send it to. A voice that delivered nothing has no entry.
    [[nodiscard]] OrderedMap<PeerId, double> voiceLevels();
    QCoro::Task<OrderedMap<PeerId, double>> getAudioLevels();
    QCoro::Task<OrderedMap<PeerId, std::int64_t>> getPeerStats();
    // Every connection's statistics reports as the engine gives them, for diagnostics.
    QCoro::Task<PeerReports> getStatsReports();

    // Text chat with the peers, over each connection's data channel.
    [[nodiscard]] Chat& chat() { return _chat; }
    // What the service was made with.
    [[nodiscard]] const SignalingSettings& settings() const { return _settings; }

    // What the DTLS handshake with a peer proved: the certificate it holds, and the code both
    // ends read to each other to know no one sits between them.
    struct PeerIdentity {
        std::string fingerprint;
        std::string code;
    };
    // This side's certificate, as each peer sees it.
    [[nodiscard]] std::string localFingerprint() const { return _engine.localFingerprint(); }

    // Callbacks; an unset one means the event is not announced.
    std::function<void(rtc::MediaStreamPtr)> onLocalStream;
    std::function<void(const PeerId&, rtc::MediaStreamPtr)> onRemoteStream;
    std::function<void(const PeerId&)> onUserLeft;
    // `users` as received; `room`: every id in the room besides ours, those listed and those
    // the server awaits back. Whoever else was known has left meanwhile.
    std::function<void(const Json& users, const std::set<PeerId>& room)> onExistingUsers;
    std::function<void(const PeerId&, const std::string& username)> onUserJoined;
    std::function<void(const PeerId&)> onLoginSuccess;
    std::function<void(const PeerId&, bool isSharing)> onShareStatusChanged;
    std::function<void(const PeerId&, MicStatus)> onMicStatusChanged;
    // A connection's DTLS handshake is done: the peer's identity, or none when its
    // certificate cannot be read. Said for each new connection, and again when it changes.
    std::function<void(const PeerId&, const std::optional<PeerIdentity>&)> onPeerIdentity;
    // `screenWatchers()` changed.
    std::function<void(std::size_t watchers)> onScreenWatchersChanged;
    // `isScreenSharing()` changed.
    std::function<void(bool sharing)> onScreenSharingChanged;
    // The capture ended by itself (the desktop's "stop sharing", the shared window closed):
    // the share has stopped as by stopScreenShare, and `onScreenSharingChanged` said so.
    std::function<void()> onScreenShareEnded;
    // The server refused the login ("room-full", "too-many-connections", ...), or the first
    // attempt of a join failed where a retry would fail alike ("unknown-host", and
    // "no-server-at-path" for a server that hangs up at a typed path); the service has
    // stopped retrying until the next `connect`.
    std::function<void(const std::string& reason)> onLoginError;
    // A connection attempt failed (with the socket's error) or a connection ended (with no
    // error); the service keeps retrying every 2 s until a login succeeds.
    std::function<void(const std::string& error)> onConnectionProblem;
    // The server's certificate is neither signed by an authority nor the trusted one; the
    // service has stopped retrying until the next `connect`.
    std::function<void(const UntrustedCertificate&)> onUntrustedCertificate;

private:
    friend class SignalingTestAccess;

    // Cut off at once, deleted later: a replaced channel's late end or frame must not reach
    // the service, which has moved on to the next one.
    struct DeleteLater {
        void operator()(QObject* object) const {
            object->disconnect();
            object->deleteLater();
        }
    };
    using ChannelPtr = std::unique_ptr<WebSocketChannel, DeleteLater>;
    using TimerPtr = std::unique_ptr<QTimer, DeleteLater>;

    // Connection life.
    void _connectSocket();
    void _startHeartbeat();
    void _handleDisconnect();
    void _attemptReconnect();
    void _stopRetrying();
    // Whether the failure of `channel` ends the join: then it has been reported.
    bool _failsForGood(const WebSocketChannel& channel);
    void _reconnectTick();
    void _send(const std::string& type, Json fields = Json::object());
    TimerPtr _startPeriodicTimer(std::chrono::milliseconds period, std::function<void()> tick);
    static void _cancel(TimerPtr& timer);

    // Dispatch, one handler per message type.
    QCoro::Task<> _handleMessage(WebSocketFrame frame);
    void _handleLoginSuccess(const Json& message);
    void _takeIceServers(const Json& message);
    void _renewIceServers(const Json& message);
    void _handleLoginError(const Json& message);
    void _handleExistingUsers(const Json& message);
    [[nodiscard]] std::set<PeerId> _roomListedIn(const Json& message) const;
    void _handleUserJoined(const Json& message);
    void _handleUserLeft(const Json& message);
    void _handleShareAdvertise(const Json& message);
    void _handleRequestShare(const Json& message);
    void _handleStopWatching(const Json& message);
    void _handleMicStatus(const Json& message);

    // Peer mesh and negotiation.
    QCoro::Task<rtc::PeerConnectionPtr> _createPeerConnection(PeerId peerId, bool initiator);
    void _closePeerConnection(const PeerId& peerId);
    [[nodiscard]] Peer* _peer(const PeerId& peerId) const;
    QCoro::Task<> _handleOffer(Json message);
    void _handleAnswer(const Json& message);
    void _handleOfferRefused(const Json& message);
    QCoro::Task<> _rebuildPeer(PeerId peerId, std::optional<rtc::SessionDescription> offer);
    void _handleCandidate(const Json& message);
    void _enqueuePeerOperation(const PeerId& peerId, PeerOperation operation);
    void _onTrack(const PeerId& peerId, const rtc::TrackEvent& event);
    void _onDtlsConnected(const PeerId& peerId, const std::optional<std::string>& fingerprint);
    // A handshake that does not finish over a working path starts again on a new connection.
    void _watchHandshake(Peer& peer, rtc::IceConnectionState state);
    void _onHandshakeOverdue(const PeerId& peerId);
    [[nodiscard]] OrderedMap<PeerId, double> _audioLevelsIn(const PeerReports& all) const;
    [[nodiscard]] static OrderedMap<PeerId, std::int64_t> _roundTripsIn(const PeerReports& all);
    [[nodiscard]] static OrderedMap<PeerId, double> _voiceLossesIn(const PeerReports& all);
    // After a login, connections made under the last one take its ICE servers (and their
    // fresh TURN credentials) for every later gathering.
    void _refreshIceServers();

    // Recovery of a broken path by ICE restart. Of two peers only the one with the lower id
    // restarts a path that broke, so that two restarts never cross; a change of this
    // machine's addresses, which only this side knows of, restarts with every peer.
    void _onIceConnectionState(const PeerId& peerId, rtc::IceConnectionState state);
    void _onIceRecoveryTick(const PeerId& peerId);
    void _stopIceRecovery(Peer& peer);
    [[nodiscard]] bool _restartsIceWith(const PeerId& peerId) const;
    void _restartIce(Peer& peer, IceRestart when);
    void _restartIceIfAddressesChanged(bool reconnected);
    void _onNetworkChange();
    void _reconnectIfAddressGone(const std::vector<std::string>& before);
    // Whether this machine's addresses differ from those seen last; they are the last seen then.
    bool _takeAddresses();
    void _restartIceWithEveryPeer();

    // The two queued screen operations, and the one pending change per peer that picks
    // between them.
    void _queueShareChange(const PeerId& peerId, bool share);
    QCoro::Task<> _applyShareChange(PeerId peerId);
    // Each says whether what the connection sends changed.
    QCoro::Task<bool> _shareScreenWith(const rtc::PeerConnectionPtr& connection);
    bool _stopSharingWith(const PeerId& peerId, const rtc::PeerConnectionPtr& connection);
    // Every connection that sends the screen sends the new capture, or none.
    void _resendScreen(bool share);
    // A server that lost our share with its restart learns of it again at the next login.
    void _announceShare();
    // Hears of `stream`'s capture ending by itself while it is the one shared.
    void _followCaptureEnd(const rtc::MediaStreamPtr& stream);
    // A restarted server knows nothing of our microphone; each login tells it again.
    void _sendMicStatus();
    void _reportWatchers();
    [[nodiscard]] static bool _sendsScreenTo(const Peer& peer);
    // What of a received stream is handed on: its voice, or its screen once asked; none
    // for what this peer may not send.
    [[nodiscard]] rtc::MediaStreamPtr _acceptRemoteStream(Peer& peer,
                                                          const rtc::MediaStreamPtr& stream,
                                                          const rtc::RtpTransceiverPtr& section);
    void _stopReceiving(Peer& peer, rtc::RtpTransceiver& section);

    rtc::Engine& _engine;
    ChannelPtr _channel;
    OrderedMap<PeerId, PeerPtr> _peers;
    // Per peer, a token that its leaving ends: a connection the engine gives after that is
    // closed, not kept for someone gone.
    std::map<PeerId, std::shared_ptr<LifetimeToken>> _inRoom;
    rtc::MediaStreamPtr _localStream;
    rtc::MediaStreamPtr _screenStream;
    // The capture being asked for, ended by `disconnect` or by a newer one.
    std::optional<LifetimeToken> _captureUnderWay;
    std::optional<MicStatus> _micStatus;
    std::optional<std::int64_t> _screenMaxBitrate;  // bits per second
    std::vector<PeerId> _reportedWatchers;
    std::optional<PeerId> _myId;
    // The secret that proves `_myId` to the server on a reconnect; never logged.
    std::optional<std::string> _resumeToken;
    std::optional<std::string> _password;
    std::optional<CertificatePin> _trustedCertificate;
    std::optional<std::string> _serverAddress;
    std::optional<std::string> _username;
    TimerPtr _heartbeatTimer;
    TimerPtr _reconnectTimer;
    // Where the link to the server stands; `_serverAddress` and `_username` are set unless Idle.
    enum class Link {
        Idle,          // no join: nothing is retried
        Joining,       // the first attempt of a join, until its login
        LoggedIn,      // the server took the login
        Reconnecting,  // retried every reconnect period until a login succeeds
    };
    Link _link = Link::Idle;
    std::vector<std::string> _addresses;  // as seen last
    bool _restartOwed = false;            // the addresses changed while the server was out of reach
    const SignalingSettings _settings;
    Json _iceConfiguration;  // for connections made from now on
    std::unique_ptr<NetworkChangeWatch> _networkWatch;
    Chat _chat;
    // Every coroutine here takes a guard before it waits and touches nothing once it fails.
    LifetimeToken _lifetime;  // last, so it ends before anything it guards
};

}  // namespace talvoro
