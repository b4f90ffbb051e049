// The one observable model of the call that the window shows. It owns the signaling
// service, turns what the service reports into plain state (who is in the room, who
// shares, one or two renderers per user, the listener's mute and volume choices) and
// announces every change with one `changed` signal. The live indicators bypass it: they
// travel through each user's own observable values.
#pragma once

#include <QObject>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "common/observable_value.h"
#include "common/ordered_map.h"
#include "managers/call_manager/screen_share_event.h"
#include "platform/permission.h"
#include "platform/video_renderer.h"
#include "services/signaling/signaling_service.h"

namespace talvoro {

struct CallManagerSettings {
    SignalingSettings signaling;
    PermissionRequest requestPermission = requestMicrophonePermission;
    std::function<VideoRenderer*()> createRenderer = [] { return new VideoRenderer; };
    std::chrono::milliseconds statsPeriod{250};
};

class CallManager : public QObject {
    Q_OBJECT
public:
    using PeerId = SignalingService::PeerId;

    explicit CallManager(rtc::Engine& engine, CallManagerSettings settings = {}, QObject* parent = nullptr);
    ~CallManager() override;

    QCoro::Task<> join(std::string serverAddress, std::string username);
    QCoro::Task<> leaveRoom();
    void dispose();
    void toggleMic();
    void setMute(const PeerId& peerId, bool muted);
    void setVolume(const PeerId& peerId, double volume);

    QCoro::Task<std::vector<rtc::DesktopSource>> getDesktopSources();
    QCoro::Task<> startScreenShare(std::string sourceId, ScreenConfig config);
    void stopScreenShare();
    void requestShare(const PeerId& peerId);
    void stopWatching(const PeerId& peerId);

    // The peer's live audio level (0.0 to 1.0) and ping (milliseconds, or null); created on
    // first use and owned by the call manager.
    ObservableValue* getAudioNotifier(const PeerId& peerId);
    ObservableValue* getPingNotifier(const PeerId& peerId);

    // The state the window shows.
    bool isInRoom = false;
    bool isMuted = false;
    bool isScreenSharing = false;
    std::optional<PeerId> myId;
    VideoRenderer* localRenderer = nullptr;
    OrderedMap<PeerId, std::vector<VideoRenderer*>> remoteRenderers;
    OrderedMap<PeerId, std::string> usernames;
    OrderedSet<PeerId> sharingUsers;
    OrderedMap<PeerId, double> remoteVolumes;
    OrderedMap<PeerId, bool> remoteMutes;

signals:
    // Every change of the state above ends with one of these.
    void changed();
    // The screen-share event stream: delivered after the emitting step has finished.
    void screenShareEvent(const talvoro::ScreenShareData& data);
    // The event stream has ended (dispose).
    void screenShareEventsClosed();

private:
    friend class CallManagerTestAccess;

    QCoro::Task<> _initRenderers();
    void _setupSignalingCallbacks();
    void _onExistingUsers(const Json& users);
    void _onUserLeft(const PeerId& peerId);
    void _onShareStatusChanged(const PeerId& peerId, bool isSharing);
    QCoro::Task<> _onRemoteStream(PeerId peerId, rtc::MediaStreamPtr stream);
    void _startStatsPolling();
    QCoro::Task<> _collectStats(QTimer* timer);
    void _notify();
    void _emitScreenShareEvent(ScreenShareEvent event, const PeerId& peerId);
    static void _releaseAll(OrderedMap<PeerId, ObservableValue*>& notifiers);

    CallManagerSettings _settings;
    SignalingService _signaling;
    OrderedMap<PeerId, ObservableValue*> _audioLevelNotifiers;
    OrderedMap<PeerId, ObservableValue*> _pingNotifiers;
    std::unique_ptr<QTimer> _statsTimer;
    bool _disposed = false;  // nothing emits or notifies afterwards
};

}  // namespace talvoro
