// The one observable model of the call that the window shows. It owns the signaling
// service, turns what the service reports into plain state (one record per remote user:
// name, microphone, share, renderers, the listener's mute and volume choices) and
// announces every change with one `changed` signal. The live indicators bypass it: they
// travel through each user's own observable values.
#pragma once

#include <QObject>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "common/display_name.h"
#include "common/lifetime_token.h"
#include "common/observable_value.h"
#include "common/ordered_map.h"
#include "managers/call_manager/audio_devices.h"
#include "managers/call_manager/call_sounds.h"
#include "managers/call_manager/chat_messages.h"
#include "managers/call_manager/connection_status.h"
#include "managers/call_manager/listener_choices.h"
#include "managers/call_manager/muted_speech.h"
#include "managers/call_manager/push_to_talk.h"
#include "managers/call_manager/remote_user.h"
#include "managers/call_manager/room_tiles.h"
#include "managers/call_manager/screen_share_event.h"
#include "managers/call_manager/trusted_certificates.h"
#include "managers/call_manager/user_indicators.h"
#include "platform/permission.h"
#include "platform/video_renderer.h"
#include "services/signaling/signaling_service.h"

namespace talvoro {

struct CallManagerSettings {
    SignalingSettings signaling;
    PermissionRequest requestPermission = requestMicrophonePermission;
    std::function<VideoRenderer*()> createRenderer = [] { return new VideoRenderer; };
    // The speaking indicators' period. Pings and losses need a statistics request to each
    // connection, which walks the engine's threads: they come every `fullStatsPeriod` (at
    // least every tick, and every tick while a user has no round trip yet), which loses
    // nothing shown, since the engine measures a settled connection's round trip every 2.5 s
    // and its losses once per receiver report.
    std::chrono::milliseconds statsPeriod{250};
    std::chrono::milliseconds fullStatsPeriod{2'000};
    // The fingerprint of the only certificate any server may present, whoever signed it
    // (talvoro-bot --trust-fingerprint); none: the trusted certificates decide.
    std::optional<QString> requiredCertificate;
    // Watch the microphone's level while muted, to say when one talks unheard (the window
    // does; a bot has no one to tell).
    bool noticeSpeechWhileMuted = false;
    // Where the identities verified by name are kept; empty for this object's life only.
    QString verifiedIdentitiesFile;
};

class CallManager : public QObject {
    Q_OBJECT
    // What the window reads; every change comes with `changed`. Read-only: joinRoom, leave,
    // toggleMicrophone and toggleDeafened change them, with all that goes with it.
    Q_PROPERTY(bool isInRoom READ isInRoom NOTIFY changed)
    Q_PROPERTY(bool isMuted READ isMuted NOTIFY changed)
    // The microphone is open: not muted, and the push-to-talk key held when that is on.
    // Its own signal: a key held does not rebuild the room.
    Q_PROPERTY(bool isTalking READ isTalking NOTIFY talkingChanged)
    // The own screen is shared: a capture is running and advertised.
    Q_PROPERTY(bool isScreenSharing READ isScreenSharing NOTIFY changed)
    // Every remote voice silenced and the microphone muted, undone as one.
    Q_PROPERTY(bool isDeafened READ isDeafened NOTIFY changed)
    // Muted, and talking all the same for about a second.
    Q_PROPERTY(bool speakingWhileMuted READ speakingWhileMuted NOTIFY speakingWhileMutedChanged)
    // How many peers the own screen goes to now; 0 while not sharing.
    Q_PROPERTY(int screenWatchers READ screenWatchers NOTIFY changed)
    // Their names, as their tiles show them.
    Q_PROPERTY(QStringList screenWatcherNames READ screenWatcherNames NOTIFY changed)
    Q_PROPERTY(QString myId READ myIdText NOTIFY changed)
    Q_PROPERTY(QObject* localRenderer READ localRendererObject NOTIFY changed)
    // The tiles in grid order: the own one first, then each remote user followed by the
    // user's screen while it is watched. Rows change in place.
    Q_PROPERTY(QAbstractItemModel* tiles READ tilesModel CONSTANT)
    // Why the last join failed: the server's refusal ("room-full", "too-many-connections",
    // ...), "invalid-address", "insecure-address", "unknown-host", "no-server-at-path" (a
    // server that hung up at the typed path before the login), or "untrusted-certificate" (a first
    // certificate that no authority signed) and "certificate-changed" (another than the
    // trusted one), which come with a question in `certificates`; empty otherwise. Cleared
    // by the next join.
    Q_PROPERTY(QString loginError READ loginErrorText NOTIFY changed)
    // The most characters a name may have (see nameProblem).
    Q_PROPERTY(int maxNameLength READ maxNameLength CONSTANT)
    // The microphone and output in use (an AudioDevices).
    Q_PROPERTY(QObject* audioDevices READ audioDevicesObject CONSTANT)
    // Push-to-talk (a PushToTalk).
    Q_PROPERTY(QObject* pushToTalk READ pushToTalkObject CONSTANT)
    // The call's cues and their switch (a CallSounds).
    Q_PROPERTY(QObject* sounds READ soundsObject CONSTANT)
    // The certificates trusted by address, and the question about one (a
    // TrustedCertificates). Trusting a first certificate joins again as before.
    Q_PROPERTY(QObject* certificates READ certificatesObject CONSTANT)
    // "Connecting to …", "Cannot reach …: connection refused" or "Reconnecting…" while the
    // link to the server is not up; empty otherwise. Leaving cancels the attempts.
    Q_PROPERTY(QString connectionStatus READ connectionStatusText NOTIFY changed)
    // The call's text chat (a ChatMessages).
    Q_PROPERTY(QObject* chat READ chatObject CONSTANT)
public:
    using PeerId = SignalingService::PeerId;

    explicit CallManager(rtc::Engine& engine, CallManagerSettings settings = {},
                         QObject* parent = nullptr);
    ~CallManager() override;

    QCoro::Task<> join(std::string serverAddress, std::string username,
                       std::optional<std::string> password = std::nullopt);
    QCoro::Task<> leaveRoom();
    // Ends the call for good; the window calls it as it goes away.
    Q_INVOKABLE void dispose();
    void toggleMic();
    // Deafening silences every remote voice and mutes the microphone; undeafening gives back
    // the microphone as it was and each user's own local mute. Unmuting while deafened
    // undeafens too: one wants to talk, and to hear the answer.
    void toggleDeafen();
    void setMute(const PeerId& peerId, bool muted);
    void setVolume(const PeerId& peerId, double volume);
    // Multiplies the volume: 1.0, 1.5 or 2.0 (ListenerChoices::kBoosts).
    void setBoost(const PeerId& peerId, double boost);

    QCoro::Task<std::vector<rtc::DesktopSource>> getDesktopSources();
    // `maxBitrateKbps`: the most the screen sends to each watcher; none for no limit.
    QCoro::Task<> startScreenShare(std::string sourceId, ScreenConfig config,
                                   std::optional<std::int64_t> maxBitrateKbps = std::nullopt);
    void stopScreenShare();
    [[nodiscard]] bool isScreenSharing() const { return _signaling.isScreenSharing(); }
    [[nodiscard]] int screenWatchers() const {
        return static_cast<int>(_signaling.screenWatchers());
    }
    [[nodiscard]] QStringList screenWatcherNames() const;
    void requestShare(const PeerId& peerId);
    void stopWatching(const PeerId& peerId);
    // Every peer connection's statistics reports, for diagnostics.
    QCoro::Task<OrderedMap<PeerId, std::vector<rtc::StatsReport>>> statsReports() {
        return _signaling.getStatsReports();
    }

    // Made on first use, so that a participant that never chooses never watches devices.
    AudioDevices& audioDevices();
    PushToTalk& pushToTalk();
    CallSounds& sounds() { return _sounds; }
    ChatMessages& chat() { return _chat; }
    TrustedCertificates& certificates() { return _certificates; }
    [[nodiscard]] bool isTalking() const;

    // The peer's live audio level (0.0 to 1.0), ping (milliseconds, or null) and the share
    // of the voice it lost lately (0.0 to 1.0, or null); created on first use and owned by
    // the call manager.
    ObservableValue* getAudioNotifier(const PeerId& peerId) { return _indicatorsOf(peerId).level; }
    ObservableValue* getPingNotifier(const PeerId& peerId) { return _indicatorsOf(peerId).ping; }
    ObservableValue* getLossNotifier(const PeerId& peerId) { return _indicatorsOf(peerId).loss; }

    // The same operations for the window.
    // An empty password joins without one.
    Q_INVOKABLE void joinRoom(const QString& serverAddress, const QString& username,
                              const QString& password = QString());
    Q_INVOKABLE void leave();
    // What is wrong with a typed server address before anything connects: "" when nothing,
    // "insecure-address" for "ws://" to another machine, else "invalid-address".
    Q_INVOKABLE static QString addressProblem(const QString& serverAddress);
    // What is wrong with a typed name, by the rule the server holds it to: "" when nothing,
    // "invalid-name" when nobody would see anything of it, "name-too-long" past
    // maxNameLength characters. A join with such a name is refused with that reason.
    Q_INVOKABLE static QString nameProblem(const QString& name);
    // The server a valid address leads to, as people name it: its host, and its port when
    // one is typed ("talk.example.org", "localhost:8080"); empty for an invalid address.
    Q_INVOKABLE static QString serverName(const QString& serverAddress);
    Q_INVOKABLE void toggleMicrophone() { toggleMic(); }
    Q_INVOKABLE void toggleDeafened() { toggleDeafen(); }
    Q_INVOKABLE void setUserMuted(const QString& peerId, bool muted) {
        setMute(peerId.toStdString(), muted);
    }
    Q_INVOKABLE void setUserVolume(const QString& peerId, double volume) {
        setVolume(peerId.toStdString(), volume);
    }
    Q_INVOKABLE void setUserBoost(const QString& peerId, double boost) {
        setBoost(peerId.toStdString(), boost);
    }
    Q_INVOKABLE void watchScreen(const QString& peerId) { requestShare(peerId.toStdString()); }
    Q_INVOKABLE void stopWatchingScreen(const QString& peerId) {
        stopWatching(peerId.toStdString());
    }
    Q_INVOKABLE void stopSharing() { stopScreenShare(); }
    // The person compared the user's `code` aloud and found it the same: the user's name is
    // verified with the identity it shows, unless that changed meanwhile and so no longer
    // gives that code (kept on this machine only).
    Q_INVOKABLE void markVerified(const QString& peerId, const QString& code);
    // A `maxBitrateKbps` of 0 or less: no limit.
    Q_INVOKABLE void startSharing(const QString& sourceId, qint64 width, qint64 height,
                                  qint64 frameRate, qint64 maxBitrateKbps = 0);
    // Lists the desktop sources; `desktopSourcesListed` brings them ({id, name} each).
    Q_INVOKABLE void listDesktopSources();
    Q_INVOKABLE QObject* audioLevelOf(const QString& peerId) {
        return getAudioNotifier(peerId.toStdString());
    }
    Q_INVOKABLE QObject* pingOf(const QString& peerId) {
        return getPingNotifier(peerId.toStdString());
    }
    Q_INVOKABLE QObject* lossOf(const QString& peerId) {
        return getLossNotifier(peerId.toStdString());
    }

    // The id the server gave this join's login; none out of the room.
    [[nodiscard]] const std::optional<PeerId>& myId() const { return _signaling.myId(); }

    [[nodiscard]] bool isInRoom() const { return _inRoom; }
    [[nodiscard]] bool isMuted() const { return _muted; }
    [[nodiscard]] bool isDeafened() const { return _deafened; }

    // The state the window shows.
    std::string myName;         // the name of this join, as the room is shown it
    std::string serverAddress;  // of this join, as typed
    std::string loginError;
    VideoRenderer* localRenderer = nullptr;
    // The users in the room besides the local one, in the order they became known (the
    // tiles' order); no more than the mesh connects to, whatever a server announces.
    OrderedMap<PeerId, RemoteUser> remoteUsers;

signals:
    // Every change of the state above ends with one of these.
    void changed();
    void talkingChanged();
    void speakingWhileMutedChanged();
    void desktopSourcesListed(const QVariantList& sources);
    // The person dismissed the desktop's chooser: nothing is shared, and the call goes on.
    void screenShareCancelled();
    // The capture could not start (`reason`, as the engine gives it): nothing more is shared
    // than before, and the call goes on.
    void screenShareFailed(const QString& reason);
    // The capture ended by itself (the desktop's "stop sharing", the shared window closed):
    // the share has stopped as if the person had stopped it.
    void screenShareEnded();
    // The server took a login (again, after each reconnect).
    void loggedIn(const QString& id);
    // The server refused a login, each time it does; `loginError` keeps the last reason.
    void loginRefused(const QString& reason);
    // The screen-share event stream: delivered after the emitting step has finished.
    void screenShareEvent(const talvoro::ScreenShareData& data);
    // The event stream has ended (dispose).
    void screenShareEventsClosed();
    // For notices: someone came into the room after us (not those there when we came), a
    // remote user began to share, and the link to the server went down mid-call.
    void userArrived(const QString& name);
    void userStartedSharing(const QString& name);
    void connectionLost();
    // The link lost mid-call is up again: the server took the login of a reconnect.
    void connectionRestored();

private:
    friend class CallManagerTestAccess;

    [[nodiscard]] QString myIdText() const {
        return myId() ? QString::fromStdString(*myId()) : QString();
    }
    [[nodiscard]] bool speakingWhileMuted() const { return _mutedSpeech && _mutedSpeech->active(); }
    [[nodiscard]] QString loginErrorText() const { return QString::fromStdString(loginError); }
    [[nodiscard]] QString connectionStatusText() const { return _connectionStatus.text(); }
    [[nodiscard]] QObject* localRendererObject() const { return localRenderer; }
    [[nodiscard]] QObject* audioDevicesObject() { return &audioDevices(); }
    [[nodiscard]] QObject* pushToTalkObject() { return &pushToTalk(); }
    [[nodiscard]] QObject* soundsObject() { return &_sounds; }
    [[nodiscard]] QObject* chatObject() { return &_chat; }
    // The name a peer's messages show: its tile's.
    [[nodiscard]] QString _nameOf(const PeerId& peerId) const;
    [[nodiscard]] static int maxNameLength() { return kMaxNameCharacters; }
    // The record of a user the server announces, made or renamed; none past the mesh's size.
    RemoteUser* _knowUser(const PeerId& id, const std::string& announcedName);
    [[nodiscard]] std::string _uniqueLabel(const PeerId& id, const std::string& name) const;
    // What the listener chose for someone of that name before, for this newcomer.
    void _recallChoices(RemoteUser& user);
    [[nodiscard]] QObject* certificatesObject() { return &_certificates; }
    void _applyMicrophone();
    // The user's voice as the listener wants it: silent while deafened or muted locally.
    void _applyRemoteAudio(const PeerId& peerId, const RemoteUser& user);
    // What the others are told of our microphone.
    void _announceMicrophone();
    void _onMicStatusChanged(const PeerId& peerId, MicStatus status);
    void _onPeerIdentity(const PeerId& peerId,
                         const std::optional<SignalingService::PeerIdentity>& proven);
    [[nodiscard]] QAbstractItemModel* tilesModel() { return &_tiles; }
    [[nodiscard]] std::vector<Tile> _buildTiles() const;
    VideoRenderer* _newRenderer();
    QCoro::Task<> _listDesktopSources();

    QCoro::Task<> _initRenderers();
    void _setupSignalingCallbacks();
    void _onExistingUsers(const Json& users, const std::set<PeerId>& room);
    void _onLoginError(const std::string& reason);
    void _onUntrustedCertificate(const UntrustedCertificate& certificate);
    [[nodiscard]] std::optional<CertificatePin> _certificatePinFor(
        const std::string& serverAddress);
    void _onUserLeft(const PeerId& peerId);
    void _onShareStatusChanged(const PeerId& peerId, bool isSharing);
    QCoro::Task<> _onRemoteStream(PeerId peerId, rtc::MediaStreamPtr stream);
    void _startStatsPolling();
    QCoro::Task<> _collectStats(QTimer* timer);
    [[nodiscard]] bool _awaitsFirstPing() const;
    void _publishLevels(const OrderedMap<PeerId, double>& levels);
    // Still in the call: a poll's answer for anyone else makes nothing.
    [[nodiscard]] bool _isPresent(const PeerId& peerId) const;
    void _notify();
    void _emitScreenShareEvent(ScreenShareEvent event, const PeerId& peerId);
    UserIndicators& _indicatorsOf(const PeerId& peerId);
    void _releaseIndicators();

    bool _inRoom = false;
    bool _muted = false;
    bool _deafened = false;
    CallManagerSettings _settings;  // but `signaling`, which went to the service
    rtc::Engine& _engine;
    SignalingService _signaling;
    ChatMessages _chat;
    std::unique_ptr<AudioDevices> _audioDevices;
    std::unique_ptr<PushToTalk> _pushToTalk;
    std::unique_ptr<MutedSpeech> _mutedSpeech;
    OrderedMap<PeerId, UserIndicators> _indicators;
    std::unique_ptr<QTimer> _statsTimer;
    std::size_t _statsTicks = 0;
    bool _statsInFlight = false;  // a statistics request is out: no tick asks again
    RoomTiles _tiles;
    bool _tilesUpdateQueued = false;
    ConnectionStatus _connectionStatus;
    TrustedCertificates _certificates;
    VerifiedIdentities _verified;
    ListenerChoices _choices;  // by name, for as long as this object lives
    CallSounds _sounds;
    // What the last join was given, to join again once its certificate is trusted.
    struct JoinRequest {
        std::string serverAddress;
        std::string username;
        std::optional<std::string> password;
    };
    std::optional<JoinRequest> _lastJoin;
    // The join under way, ended by a leave or a newer join: one that resumes after its end
    // does nothing more.
    std::optional<LifetimeToken> _joinUnderWay;
    bool _toldOfExcessUsers = false;  // logged once a join, however many come
    bool _disposed = false;           // nothing emits or notifies afterwards
    // Every coroutine here takes a guard before it waits and touches nothing once it fails.
    LifetimeToken _lifetime;  // last, so it ends before anything it guards
};

}  // namespace talvoro
