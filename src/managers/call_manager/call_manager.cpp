/*
 * Runs a voice and screen-sharing room for the user interface: it joins through the signaling
 * service, records who is present, and turns that record into tiles, sounds and signals. Signaling
 * callbacks change `remoteUsers`, then `_notify` emits `changed` at once and queues one rebuild of
 * the tiles. Joining, leaving, preparing renderers and collecting statistics are coroutines, so
 * the room may have changed, or this object may be gone, when they resume; guards taken before
 * each wait and `_disposed` tell them so. Microphone state comes from mute, deafen and
 * push-to-talk together and is applied in one place, `_applyMicrophone`.
 */
#include "managers/call_manager/call_manager.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "common/detached_task.h"
#include "common/password_limit.h"
#include "platform/debug_print.h"
#include "services/signaling/protocol.h"

namespace talvoro {

namespace {

// Accepts null, which `localRenderer` is after `dispose`.
void releaseRenderer(VideoRenderer* renderer) {
    if (renderer != nullptr) {
        renderer->release();
    }
}

// What a step that nobody waits for reports when it fails.
TaskErrorHandler failureOf(const char* step) {
    // Just the pointer is captured, so `step` has to outlive the task; the callers here pass
    // string literals.
    return [step](const std::string& error) {
        debugPrint(QStringLiteral("[CallManager] %1 failed: %2")
                       .arg(QLatin1String(step), QString::fromStdString(error)));
    };
}

}  // namespace

// `_signaling` takes its part out of `_settings`, leaving an empty one behind, and `_chat` is
// built on the chat of `_signaling`, so the members have to be initialised in that order. The
// renderer comes before the callbacks because `onLocalStream` uses `localRenderer` without a null
// check.
CallManager::CallManager(rtc::Engine& engine, CallManagerSettings settings, QObject* parent)
    : QObject(parent),
      _settings(std::move(settings)),
      _engine(engine),
      _signaling(engine, std::exchange(_settings.signaling, {})),
      _verified(_settings.verifiedIdentitiesFile),
      _chat(_signaling.chat(), [this](const PeerId& peerId) { return _nameOf(peerId); }) {
    startDetached(_initRenderers(), failureOf("Preparing the renderers"));
    _setupSignalingCallbacks();
}

CallManager::~CallManager() {
    if (!_disposed) {
        dispose();
    }
}

// Sets `localRenderer` before the wait, so a local stream that arrives during the preparation
// already has a renderer to go to. Used at construction and again by `leaveRoom`, which replaces
// the renderer it released.
QCoro::Task<> CallManager::_initRenderers() {
    VideoRenderer* renderer = _newRenderer();
    localRenderer = renderer;
    const LifetimeToken::Guard alive = _lifetime.guard();
    co_await renderer->initialize();
    // The check is on this call's own renderer, not on `localRenderer`: leaving during the wait
    // releases this one and puts another in its place, and that other call notifies for itself.
    if (alive && !_disposed && !renderer->released()) {
        _notify();
    }
}

// Connects the room's events to this object. Several handlers test `_disposed` again after
// `_notify`, since a listener of `changed` runs inside it and may dispose of the manager before
// the next signal.
void CallManager::_setupSignalingCallbacks() {
    _signaling.onLoginSuccess = [this](const PeerId& id) {
        // Read before the two lines below overwrite both conditions. A first login finds `_inRoom`
        // false and so reports no restoration.
        const bool restored = _inRoom && _connectionStatus.reconnecting();
        _inRoom = true;
        _connectionStatus.clear();
        _startStatsPolling();
        _sounds.loggedIn();
        _notify();
        emit loggedIn(QString::fromStdString(id));
        if (restored && !_disposed) {
            emit connectionRestored();
        }
    };
    _signaling.onExistingUsers = [this](const Json& users, const std::set<PeerId>& room) {
        _onExistingUsers(users, room);
    };
    _signaling.onLoginError = [this](const std::string& reason) { _onLoginError(reason); };
    _signaling.onUntrustedCertificate = [this](const UntrustedCertificate& certificate) {
        _onUntrustedCertificate(certificate);
    };
    // A certificate the user accepts repeats the last join by itself. `_lastJoin` outlives the
    // `leaveRoom` that followed the refusal, and it is copied here because `join` assigns it anew.
    connect(&_certificates, &TrustedCertificates::trusted, this, [this] {
        if (_lastJoin && !_disposed) {
            const JoinRequest request = *_lastJoin;
            startDetached(join(request.serverAddress, request.username, request.password),
                          failureOf("Joining"));
        }
    });
    _signaling.onConnectionProblem = [this](const std::string& error) {
        // Read before `problem` changes the status. In a run of failed attempts the text is
        // already set from the second one on, so `connectionLost` is emitted for the first alone.
        const bool wasUp = _inRoom && _connectionStatus.text().isEmpty();
        _connectionStatus.problem(QString::fromStdString(error), _inRoom);
        if (_inRoom) {
            _sounds.connectionLost();
        }
        _notify();
        if (wasUp && !_disposed) {
            emit connectionLost();
        }
    };
    _signaling.onUserJoined = [this](const PeerId& id, const std::string& username) {
        const bool arrived = !remoteUsers.contains(id);  // not one back after a reconnect
        const RemoteUser* user = _knowUser(id, username);
        if (user == nullptr) {
            return;
        }
        // Copied: a listener of `changed` may change the room, and the record with it.
        const QString label = QString::fromStdString(user->label);
        if (arrived && id != myId()) {
            _sounds.userJoined();
        }
        _notify();
        if (arrived && !_disposed) {
            emit userArrived(label);
        }
    };
    _signaling.onScreenWatchersChanged = [this](std::size_t) { _notify(); };
    _signaling.onScreenSharingChanged = [this](bool) { _notify(); };
    _signaling.onScreenShareEnded = [this] {
        if (!_disposed) {
            emit screenShareEnded();
        }
    };
    _signaling.onUserLeft = [this](const PeerId& id) { _onUserLeft(id); };
    _signaling.onShareStatusChanged = [this](const PeerId& id, bool isSharing) {
        _onShareStatusChanged(id, isSharing);
    };
    _signaling.onMicStatusChanged = [this](const PeerId& id, MicStatus status) {
        _onMicStatusChanged(id, status);
    };
    _signaling.onPeerIdentity =
        [this](const PeerId& id, const std::optional<SignalingService::PeerIdentity>& proven) {
            _onPeerIdentity(id, proven);
        };
    _signaling.onRemoteStream = [this](const PeerId& id, rtc::MediaStreamPtr stream) {
        startDetached(_onRemoteStream(id, std::move(stream)), failureOf("Showing a stream"));
    };
    _signaling.onLocalStream = [this](rtc::MediaStreamPtr stream) {
        localRenderer->setStream(std::move(stream));
        // The new stream has to be given the present mute, deafen and push-to-talk state.
        _applyMicrophone();  // closed from the start under push-to-talk
        _notify();
    };
}

// `leaveRoom` runs at once up to its first real wait, so the room is already emptied when
// `loginRefused` is emitted; only the new local renderer may still be on its way.
void CallManager::_onLoginError(const std::string& reason) {
    // Out of the room, microphone closed, as after leaving; the reason stays for the window.
    startDetached(leaveRoom(), failureOf("Leaving"));
    loginError = reason;
    _notify();
    emit loginRefused(QString::fromStdString(reason));
}

void CallManager::_onUntrustedCertificate(const UntrustedCertificate& certificate) {
    startDetached(leaveRoom(), failureOf("Leaving"));
    // The two words let the window tell a certificate that differs from the known one from one it
    // has not seen accepted. `_certificates` keeps the question until it is answered or the next
    // `join` dismisses it.
    loginError = certificate.changed() ? "certificate-changed" : "untrusted-certificate";
    _certificates.ask(certificate);
    _notify();
    emit loginRefused(QString::fromStdString(loginError));
}

// A certificate required by the settings wins and the stored ones are not looked at. Otherwise the
// stored pin for the address is used, or none. Parsing the address may throw `UrlError`, so `join`
// calls this inside its try block.
std::optional<CertificatePin> CallManager::_certificatePinFor(const std::string& serverAddress) {
    if (_settings.requiredCertificate) {
        return CertificatePin{*_settings.requiredCertificate, true};
    }
    _certificates.refresh();
    const std::optional<QString> fingerprint =
        _certificates.pinFor(certificateAddress(signaling::signalingUrl(serverAddress)));
    return fingerprint ? std::optional(CertificatePin{*fingerprint}) : std::nullopt;
}

namespace {

// How a tile names the state of a user's identity.
QString identityWord(IdentityState state) {
    switch (state) {
        case IdentityState::Unproven:
            return {};
        case IdentityState::Unreadable:
            return "unreadable";
        case IdentityState::Unverified:
            return "unverified";
        case IdentityState::Verified:
            return "verified";
        case IdentityState::Changed:
            return "changed";
    }
    return {};
}

// Deafened is tested first because a deafened user is announced as muted too: {muted, deafened} of
// {true, true} gives Deafened, {true, false} gives Muted. No status at all stays Unknown rather
// than passing for an open microphone.
MicState micState(std::optional<MicStatus> status) {
    if (!status) {
        return MicState::Unknown;
    }
    return status->deafened ? MicState::Deafened : status->muted ? MicState::Muted : MicState::Open;
}

}  // namespace

QString CallManager::_nameOf(const PeerId& peerId) const {
    const RemoteUser* user = remoteUsers.get(peerId);
    return user != nullptr ? QString::fromStdString(user->label) : QStringLiteral("Unnamed");
}

// Brings the record in line with the server's list after a login or a reconnect. `room` decides
// who has gone; `users` adds or updates the others. Users who stay keep their record, and with it
// their renderers.
void CallManager::_onExistingUsers(const Json& users, const std::set<PeerId>& room) {
    // Those who left while we were away go as they would have then, cue and all.
    std::vector<PeerId> gone;
    // Collected first, since `_onUserLeft` removes entries from the map this loop walks. The
    // copies also keep each id valid after its entry is gone.
    for (const auto& [id, user] : remoteUsers) {
        if (!room.contains(id)) {
            gone.push_back(id);
        }
    }
    for (const PeerId& id : gone) {
        _onUserLeft(id);
    }
    for (const Json& entry : users) {
        RemoteUser* user = _knowUser(signaling::requireText(entry, "id"),
                                     signaling::requireText(entry, "username"));
        if (user == nullptr) {
            continue;
        }
        // An entry without the field, or with anything but true, leaves the known value as it was.
        if (const Json* sharing = member(entry, "isSharing");
            sharing != nullptr && *sharing == true) {
            user->isSharing = true;
        }
        // A list repeated by a server that restarted may not know yet what the user will
        // tell it again after its login: what we knew stands until then.
        if (const std::optional<MicStatus> mic = signaling::micStatusOfEntry(entry)) {
            user->mic = micState(mic);
        }
    }
    if (!remoteUsers.empty()) {
        _chat.joinedLate();
    }
    _notify();
}

// Finds or creates the record of a user and refreshes its name, label and listening choices.
// Returns null when the room is full for us: with `maxPeers` at 3 and three users known, a fourth
// id is refused, while the three known ones still get through. The pointer refers into
// `remoteUsers`, so don't keep it across a removal.
RemoteUser* CallManager::_knowUser(const PeerId& id, const std::string& announcedName) {
    const std::size_t most = _signaling.settings().maxPeers;
    if (!remoteUsers.contains(id) && remoteUsers.size() >= most) {
        // Says it once per join; `join` resets the flag.
        if (!std::exchange(_toldOfExcessUsers, true)) {
            debugPrint(QStringLiteral("[CallManager] The server announces more than %1 users; "
                                      "showing the first %1")
                           .arg(most));
        }
        return nullptr;
    }
    RemoteUser& user = remoteUsers[id];
    const std::string name = shownName(QString::fromStdString(announcedName)).toStdString();
    // The label is computed for a new record or a changed name only, so a user called "Ana (2)"
    // keeps that label when the first "Ana" leaves.
    if (user.label.empty() || name != user.name) {
        user.name = name;
        user.label = _uniqueLabel(id, name);
    }
    _recallChoices(user);
    return &user;
}

// Gives the first free name among the other users' labels and our own. If we are "Ana", the first
// remote "Ana" becomes "Ana (2)" and the next "Ana (3)". The user's own entry is skipped, or its
// old label would block it from keeping the same one.
std::string CallManager::_uniqueLabel(const PeerId& id, const std::string& name) const {
    const std::string base = name.empty() ? "Unnamed" : name;  // from a server without the rule
    const auto taken = [&](const std::string& label) {
        if (label == myName || label == myName + " (You)") {
            return true;
        }
        for (const auto& [otherId, other] : remoteUsers) {
            if (otherId != id && other.label == label) {
                return true;
            }
        }
        return false;
    };
    std::string label = base;
    for (int n = 2; taken(label); ++n) {
        label = base + " (" + std::to_string(n) + ")";
    }
    return label;
}

void CallManager::_onMicStatusChanged(const PeerId& peerId, MicStatus status) {
    // The same state comes again now and then, to make up for one lost: no news then.
    if (RemoteUser* user = remoteUsers.get(peerId);
        user != nullptr && user->mic != micState(status)) {
        user->mic = micState(status);
        _notify();
    }
}

// An absent proof clears the fingerprint and the code, so a code shown earlier can't be confirmed
// any more. The verified identity is looked up by the user's name, not by the peer id.
void CallManager::_onPeerIdentity(const PeerId& peerId,
                                  const std::optional<SignalingService::PeerIdentity>& proven) {
    RemoteUser* user = remoteUsers.get(peerId);
    if (user == nullptr) {
        return;
    }
    user->fingerprint = proven ? proven->fingerprint : std::string();
    user->verificationCode = proven ? proven->code : std::string();
    user->identity = _verified.stateOf(user->name, user->fingerprint);
    if (user->identity == IdentityState::Changed) {
        SignalingService::log(user->name + " shows another identity than when verified");
    }
    _notify();
}

// `code` is the one the user compared. It has to equal the present one, because a new identity may
// have arrived while the two people were reading theirs out; remembering the present fingerprint
// would then verify something nobody compared.
void CallManager::markVerified(const QString& peerId, const QString& code) {
    RemoteUser* user = remoteUsers.get(peerId.toStdString());
    if (user == nullptr || user->fingerprint.empty()) {
        return;  // nothing proven to verify
    }
    if (user->verificationCode != code.toStdString()) {
        SignalingService::log(user->name +
                              "'s identity changed while its code was compared: " + "not verified");
        return;
    }
    _verified.remember(user->name, user->fingerprint);
    user->identity = IdentityState::Verified;
    _notify();
}

// Also serves users missing from a fresh list. The sound needs a known user other than ourselves;
// the stop event is queued in any case, and an unknown id removes nothing.
void CallManager::_onUserLeft(const PeerId& peerId) {
    if (remoteUsers.contains(peerId) && peerId != myId()) {
        _sounds.userLeft();
    }
    _emitScreenShareEvent(ScreenShareEvent::stop, peerId);
    // Renderers are released while the record still lists them; removing it first would lose the
    // pointers.
    if (RemoteUser* user = remoteUsers.get(peerId)) {
        user->releaseRenderers();
        remoteUsers.remove(peerId);
    }
    if (const UserIndicators* indicators = _indicators.get(peerId)) {
        indicators->release(true);
        _indicators.remove(peerId);
    }
    _notify();
}

void CallManager::_onShareStatusChanged(const PeerId& peerId, bool isSharing) {
    RemoteUser* user = remoteUsers.get(peerId);
    if (user == nullptr) {
        return;  // not in the room: nobody to show it on
    }
    // Compared with the old value before it is overwritten, so a repeated "sharing" announces
    // nothing new.
    const bool began = isSharing && !user->isSharing;
    user->isSharing = isSharing;
    if (began && !_disposed) {
        emit userStartedSharing(QString::fromStdString(user->label));
    }
    // Index 0 holds the voice and index 1 the screen. A second entry exists only while the screen
    // is being watched, so ending an unwatched share releases nothing and sends no stop event.
    if (!isSharing && user->renderers.size() > 1) {
        releaseRenderer(user->renderers[1]);
        user->renderers.erase(user->renderers.begin() + 1);
        _emitScreenShareEvent(ScreenShareEvent::stop, peerId);
    }
    _notify();
}

// Prepares a renderer for an arriving stream and files it with its user. `peerId` and `stream` are
// taken by value because the caller's may be gone after the wait. The user is looked up after it,
// as a pointer taken before could have gone stale.
QCoro::Task<> CallManager::_onRemoteStream(PeerId peerId, rtc::MediaStreamPtr stream) {
    VideoRenderer* renderer = _newRenderer();
    const LifetimeToken::Guard alive = _lifetime.guard();
    try {
        co_await renderer->initialize();
    } catch (const std::exception&) {
        if (alive) {
            renderer->release();
        }
        co_return;  // nothing is recorded for this stream
    }
    if (!alive) {
        // Renderers are children of this object, so releasing it here would touch one already
        // deleted.
        co_return;  // the renderer went with this object
    }
    RemoteUser* user = remoteUsers.get(peerId);
    if (_disposed || user == nullptr) {
        renderer->release();  // a user who left meanwhile, or never was in the room
        co_return;
    }
    renderer->setStream(stream);
    auto& renderers = user->renderers;
    const bool hasVideo = !stream->videoTracks().empty();
    // Taken before the list changes: afterwards it would no longer be empty.
    const bool screenArrived = hasVideo && !renderers.empty();
    if (hasVideo && renderers.size() >= 2) {
        // A screen sent again (a repeated request) replaces the one shown: only index 1 is
        // ever shown, and the old one's track has ended.
        releaseRenderer(renderers[1]);
        renderers[1] = renderer;
    } else if (hasVideo) {
        renderers.push_back(renderer);
    } else {
        // A stream without video goes to the front, so the order of arrival doesn't matter: a
        // screen that came first at index 0 moves to index 1 when the voice follows.
        renderers.insert(renderers.begin(), renderer);
    }
    // A new stream knows nothing of earlier choices, so the deafening, the mute and the volume are
    // applied again.
    _applyRemoteAudio(peerId, *user);
    _notify();
    if (screenArrived) {
        _emitScreenShareEvent(ScreenShareEvent::start, peerId);
    }
}

// Checks the input, asks for the microphone, opens it, then connects. Login itself is reported
// later through the signaling callbacks, not by this task finishing. The strings are taken by
// value as they are used after the waits. The password limit counts UTF-8 bytes, so "é" weighs
// two.
QCoro::Task<> CallManager::join(std::string serverAddress, std::string username,
                                std::optional<std::string> password) {
    const QString typedName = QString::fromStdString(username);
    if (const QString problem = nameProblem(typedName); !problem.isEmpty()) {
        loginError = problem.toStdString();  // what the server would answer
        _notify();
        co_return;
    }
    // The server would hang up on a login this large before reading it.
    if (password && password->size() > static_cast<std::size_t>(kMaxPasswordBytes)) {
        loginError = "password-too-long";
        _notify();
        co_return;
    }
    username = normalizedName(typedName).toStdString();
    _lastJoin = JoinRequest{serverAddress, username, password};
    _certificates.dismiss();  // a question from an earlier join is out of date
    if (!loginError.empty()) {
        loginError.clear();
        _notify();
    }
    myName = username;
    this->serverAddress = serverAddress;
    _chat.clear();
    _toldOfExcessUsers = false;
    const LifetimeToken::Guard alive = _lifetime.guard();
    // Replacing the token ends the guard of a join still waiting, so of two overlapping joins the
    // later one goes on. `leaveRoom` empties it, which ends the join with no successor.
    _joinUnderWay.emplace();
    const LifetimeToken::Guard joining = _joinUnderWay->guard();
    const PermissionStatus status = co_await _settings.requestPermission();
    if (!alive || !joining || status == PermissionStatus::Denied || _disposed) {
        co_return;
    }
    co_await _signaling.openUserMedia();
    if (!alive || _disposed) {
        co_return;
    }
    if (!joining) {
        // The guard has ended in one of two ways. An empty `_joinUnderWay` means the user left,
        // and the microphone just opened has to close. A filled one belongs to a newer join, which
        // needs the microphone, so it is left alone.
        if (!_joinUnderWay) {
            _signaling.disconnect();  // left meanwhile: the microphone closes again
        }
        co_return;
    }
    _announceMicrophone();  // sent after the login
    _connectionStatus.connecting(QString::fromStdString(serverAddress));
    _notify();
    // Carried out of the handler because C++ allows no `co_await` inside a catch block, and
    // leaving the room has to be awaited.
    QString addressError;
    try {
        // The pin is set before connecting so that it applies to this connection and not to one
        // from an earlier address.
        _signaling.setTrustedCertificate(_certificatePinFor(serverAddress));
        _signaling.connect(serverAddress, username, std::move(password));
    } catch (const signaling::UrlError&) {
        addressError = addressProblem(QString::fromStdString(serverAddress));
    }
    if (!addressError.isEmpty()) {
        co_await leaveRoom();  // the microphone closes again
        if (!alive) {
            co_return;
        }
        // Set after leaving, so the window learns of the reason once the room is cleared.
        loginError = addressError.toStdString();
        _notify();
    }
}

// Empties the room and resets mute and deafen for the next one. Everything before the last line
// happens without a wait, so callers that start it detached find the room already empty when it
// returns to them. `loginError` is left alone, which lets a refusal keep its reason.
QCoro::Task<> CallManager::leaveRoom() {
    // Ends a join still waiting for the permission or the microphone.
    _joinUnderWay.reset();
    _statsTimer.reset();
    _signaling.disconnect();
    _inRoom = false;
    _connectionStatus.clear();
    for (auto& [peerId, user] : remoteUsers) {
        user.releaseRenderers();
    }
    remoteUsers.clear();
    _releaseIndicators();
    _muted = false;
    _deafened = false;
    // The flags are reset here without `_applyMicrophone`, so the muted-speech watch has to be
    // told separately.
    if (_mutedSpeech) {
        _mutedSpeech->setMuted(false);
    }

    releaseRenderer(localRenderer);
    co_await _initRenderers();  // notifies once the new local renderer is ready
}

// Final, unlike `leaveRoom`: no new local renderer is made. `_disposed` is set before
// disconnecting, so callbacks that come of it emit no `changed`. The destructor calls this unless
// it has been called before.
void CallManager::dispose() {
    _statsTimer.reset();
    _disposed = true;
    emit screenShareEventsClosed();
    _signaling.disconnect();
    releaseRenderer(localRenderer);
    localRenderer = nullptr;
    for (auto& [peerId, user] : remoteUsers) {
        user.releaseRenderers();
    }
    for (auto& [peerId, indicators] : _indicators) {
        indicators.release(false);
    }
}

void CallManager::toggleMic() {
    if (_deafened) {
        // For a deafened user the button means "speak again". From deafened and not muted:
        // `_muted` becomes true, `toggleDeafen` brings the voices back with the microphone still
        // closed, and the flip below opens it. Without this line the flip would end in muted.
        _muted = true;  // and so unmuted below, with the voices back
        toggleDeafen();
    }
    _muted = !_muted;
    _sounds.microphoneMuted(_muted);
    _applyMicrophone();
    _notify();
}

void CallManager::toggleDeafen() {
    _deafened = !_deafened;
    // Goes through each user because a personal mute has to survive: hearing again must not open a
    // user who was muted alone.
    for (const auto& [peerId, user] : remoteUsers) {
        _applyRemoteAudio(peerId, user);
    }
    _applyMicrophone();
    _notify();
}

// Open when neither muted nor deafened and, if push-to-talk exists and is enabled, while its key
// is held. Muting wins over the key.
bool CallManager::isTalking() const {
    return !_muted && !_deafened &&
           (!_pushToTalk || !_pushToTalk->enabled() || _pushToTalk->held());
}

// Call this after a change to what `isTalking` depends on. It passes the state on to the signaling
// service, tells the room, and keeps the watch for speech while muted in step.
void CallManager::_applyMicrophone() {
    _signaling.toggleMic(!isTalking());
    _announceMicrophone();
    if (_settings.noticeSpeechWhileMuted && !_disposed) {
        // Made on first use. Its callbacks reach the audio devices through `audioDevices()`, which
        // makes them on demand too.
        if (!_mutedSpeech) {
            _mutedSpeech = std::make_unique<MutedSpeech>(
                [this] { return audioDevices().inputLevel(); },
                [this](bool on) { audioDevices().setBackgroundMetering(on); });
            connect(_mutedSpeech.get(), &MutedSpeech::activeChanged, this,
                    &CallManager::speakingWhileMutedChanged);
        }
        // Only mute and deafen count, within a room. A released push-to-talk key doesn't start the
        // watch.
        _mutedSpeech->setMuted(_inRoom && (_muted || _deafened));
    }
    if (!_disposed) {
        emit talkingChanged();
    }
}

// Push-to-talk is not told: a key held is no change of mind, and would flood the room.
void CallManager::_announceMicrophone() {
    // Deafened implies muted in what is sent, matching `isTalking`.
    _signaling.announceMicStatus(MicStatus{.muted = _muted || _deafened, .deafened = _deafened});
}

// Silence is the deafening or the personal mute. The volume is sent only for an audible user with
// a choice of volume or boost; one left at the defaults is not touched.
void CallManager::_applyRemoteAudio(const PeerId& peerId, const RemoteUser& user) {
    const bool silent = _deafened || user.localMute;
    _signaling.muteRemoteAudio(peerId, silent);
    if (!silent && (user.volume || user.boost != 1.0)) {
        _signaling.setRemoteVolume(peerId, user.playoutVolume());
    }
}

void CallManager::setMute(const PeerId& peerId, bool muted) {
    RemoteUser* user = remoteUsers.get(peerId);
    if (user == nullptr) {
        return;
    }
    user->localMute = muted;
    _choices.setMuted(user->name, muted);
    // Unmuting a user while deafened keeps them silent; `toggleDeafen` opens them later from
    // `localMute`.
    _signaling.muteRemoteAudio(peerId, muted || _deafened);
    _notify();
}

void CallManager::setVolume(const PeerId& peerId, double volume) {
    RemoteUser* user = remoteUsers.get(peerId);
    if (user == nullptr) {
        return;
    }
    // The slider's range: the boost is what goes above 1.
    user->volume = std::isnan(volume) ? 0.0 : std::clamp(volume, 0.0, 1.0);
    _choices.setVolume(user->name, *user->volume);
    _signaling.setRemoteVolume(peerId, user->playoutVolume());
    _notify();
}

void CallManager::setBoost(const PeerId& peerId, double boost) {
    RemoteUser* user = remoteUsers.get(peerId);
    if (user == nullptr) {
        return;  // nobody of that id, nothing to keep it under
    }
    _choices.setBoost(user->name, boost);
    user->boost = _choices.of(user->name).boost;  // the offered boost nearest to the asked one
    _signaling.setRemoteVolume(peerId, user->playoutVolume());
    _notify();
}

// Choices are kept under the user's name, so they return when the same name comes back with
// another peer id. A name without stored choices leaves the record as it is.
void CallManager::_recallChoices(RemoteUser& user) {
    if (!_choices.knows(user.name)) {
        return;
    }
    const ListenerChoice choice = _choices.of(user.name);
    user.volume = choice.volume;
    user.boost = choice.boost;
    user.localMute = choice.muted;
}

QCoro::Task<std::vector<rtc::DesktopSource>> CallManager::getDesktopSources() {
    return _signaling.getDesktopSources();
}

// Outcomes other than success become signals instead of exceptions. A cancelled capture has its
// own signal, so the window need not show it as an error; its handler stands before the general
// one, as the first that matches is taken.
QCoro::Task<> CallManager::startScreenShare(std::string sourceId, ScreenConfig config,
                                            std::optional<std::int64_t> maxBitrateKbps) {
    const LifetimeToken::Guard alive = _lifetime.guard();
    try {
        co_await _signaling.startScreenShare(std::move(sourceId), config, maxBitrateKbps);
    } catch (const rtc::CaptureCancelled&) {
        if (alive && !_disposed) {
            emit screenShareCancelled();
        }
    } catch (const std::exception& error) {
        if (alive && !_disposed) {
            emit screenShareFailed(QString::fromUtf8(error.what()));
        }
    }
}

void CallManager::stopScreenShare() {
    _signaling.stopScreenShare();
}

// Watchers who are not in `remoteUsers` are left out, so the list may be shorter than the number
// of watchers.
QStringList CallManager::screenWatcherNames() const {
    QStringList names;
    for (const PeerId& id : _signaling.screenWatcherIds()) {
        if (const RemoteUser* user = remoteUsers.get(id)) {
            names << QString::fromStdString(user->label);
        }
    }
    return names;
}

void CallManager::requestShare(const PeerId& peerId) {
    _signaling.requestShare(peerId);
}

// Closes the shown screen on our side only. `isSharing` stays set, so the tile still offers the
// share and it can be requested again. Does nothing when no screen is shown.
void CallManager::stopWatching(const PeerId& peerId) {
    RemoteUser* user = remoteUsers.get(peerId);
    if (user == nullptr || user->renderers.size() < 2) {
        return;
    }
    VideoRenderer* screen = user->renderers[1];
    user->renderers.erase(user->renderers.begin() + 1);
    releaseRenderer(screen);
    _signaling.stopWatching(peerId);
    _notify();
}

AudioDevices& CallManager::audioDevices() {
    if (!_audioDevices) {
        _audioDevices = std::make_unique<AudioDevices>(_engine);
    }
    return *_audioDevices;
}

// Made on first use; until then `isTalking` treats push-to-talk as off. Each change of it, a key
// pressed or released included, goes through `_applyMicrophone`.
PushToTalk& CallManager::pushToTalk() {
    if (!_pushToTalk) {
        _pushToTalk = std::make_unique<PushToTalk>();
        connect(_pushToTalk.get(), &PushToTalk::changed, this, &CallManager::_applyMicrophone);
    }
    return *_pushToTalk;
}

UserIndicators& CallManager::_indicatorsOf(const PeerId& peerId) {
    if (UserIndicators* indicators = _indicators.get(peerId)) {
        return *indicators;
    }
    _indicators.set(peerId, UserIndicators::madeFor(this));
    // Looked up again, so the reference is to the stored entry and not to the value passed in.
    return *_indicators.get(peerId);
}

// Runs on each login, a reconnect included. The new timer replaces and deletes the old one, so two
// never poll together, and a count of 0 makes the first tick a full request.
void CallManager::_startStatsPolling() {
    _statsTimer = std::make_unique<QTimer>();
    _statsTicks = 0;
    QTimer* timer = _statsTimer.get();
    connect(timer, &QTimer::timeout, this, [this, timer] {
        startDetached(_collectStats(timer), failureOf("Collecting statistics"));
    });
    timer->start(_settings.statsPeriod);
}

// Voice levels are published on each tick; round trips and losses come from the costlier full
// request, made less often. `timer` is used before the wait only, as leaving the room deletes it.
QCoro::Task<> CallManager::_collectStats(QTimer* timer) {
    if (!_inRoom) {
        timer->stop();
        co_return;
    }
    // With a tick of 100 ms and a full period of 1000 ms, ticks 0, 10, 20 and so on ask for
    // everything. The lower bound of 1 keeps the remainder below from dividing by zero when the
    // full period is the shorter one.
    const auto ticksPerRequest = static_cast<std::size_t>(
        std::max<std::int64_t>(1, _settings.fullStatsPeriod / _settings.statsPeriod));
    // The count stands first so that it advances on each tick, whatever the second condition says.
    const bool full = _statsTicks++ % ticksPerRequest == 0 || _awaitsFirstPing();
    // While a full request is pending, further ticks take the levels alone, so slow answers don't
    // pile up.
    if (!full || _statsInFlight) {
        _publishLevels(_signaling.voiceLevels());
        co_return;
    }
    // Cleared on every way out, the object's end aside.
    struct InFlight {
        // A reference into the manager, hence the guard beside it: if the manager was destroyed
        // during the wait, the flag no longer exists and must not be written.
        bool& flag;
        LifetimeToken::Guard alive;
        ~InFlight() {
            if (alive) {
                flag = false;
            }
        }
    };
    _statsInFlight = true;
    const InFlight inFlight{_statsInFlight, _lifetime.guard()};
    const auto indicators = co_await _signaling.getLiveIndicators();
    if (!inFlight.alive || _disposed) {
        co_return;
    }
    _publishLevels(indicators.audioLevels);
    for (const auto& [peerId, milliseconds] : indicators.roundTrips) {
        // Someone may have left during the wait, and the answer can still name them.
        if (_isPresent(peerId)) {
            getPingNotifier(peerId)->setValue(QVariant::fromValue(static_cast<int>(milliseconds)));
        }
    }
    for (const auto& [peerId, lost] : indicators.voiceLosses) {
        if (_isPresent(peerId)) {
            getLossNotifier(peerId)->setValue(lost);
        }
    }
}

void CallManager::_publishLevels(const OrderedMap<PeerId, double>& levels) {
    for (const auto& [peerId, level] : levels) {
        if (_isPresent(peerId)) {
            getAudioNotifier(peerId)->setValue(level);
        }
    }
}

// A connection's first round trip shows at the next tick, not up to a whole period later.
bool CallManager::_awaitsFirstPing() const {
    // A user without indicators counts as waiting too. In an empty room this is false, so it
    // forces no requests.
    return std::any_of(remoteUsers.begin(), remoteUsers.end(), [this](const auto& entry) {
        const UserIndicators* indicators = _indicators.get(entry.first);
        return indicators == nullptr || indicators->ping->value().isNull();
    });
}

bool CallManager::_isPresent(const PeerId& peerId) const {
    // We count as present by our own id, without needing an entry in `remoteUsers`; before the
    // login there is no own id.
    return (myId() && *myId() == peerId) || remoteUsers.contains(peerId);
}

VideoRenderer* CallManager::_newRenderer() {
    VideoRenderer* renderer = _settings.createRenderer();
    renderer->setParent(this);  // the window only borrows renderers
    return renderer;
}

// The window's form of `join`: it doesn't wait, and an empty password means none was given.
void CallManager::joinRoom(const QString& serverAddress, const QString& username,
                           const QString& password) {
    startDetached(join(serverAddress.toStdString(), username.toStdString(),
                       password.isEmpty() ? std::nullopt : std::optional(password.toStdString())),
                  failureOf("Joining"));
}

void CallManager::startSharing(const QString& sourceId, qint64 width, qint64 height,
                               qint64 frameRate, qint64 maxBitrateKbps) {
    startDetached(
        startScreenShare(sourceId.toStdString(), ScreenConfig{width, height, frameRate},
                         maxBitrateKbps > 0 ? std::optional(maxBitrateKbps) : std::nullopt),
        failureOf("Sharing"));
}

// Returns a word for the window to show, or an empty string for a usable address. The insecure
// case is caught before the general one because handlers are tried in order.
QString CallManager::addressProblem(const QString& serverAddress) {
    try {
        (void)signaling::signalingUrl(serverAddress.toStdString());
        return {};
    } catch (const signaling::InsecureUrlError&) {
        return QStringLiteral("insecure-address");
    } catch (const signaling::UrlError&) {
        return QStringLiteral("invalid-address");
    }
}

QString CallManager::nameProblem(const QString& name) {
    // The qualified name calls the free function of the namespace; unqualified, it would find this
    // method.
    return QString::fromLatin1(nameProblemReason(talvoro::nameProblem(name)));
}

QString CallManager::serverName(const QString& serverAddress) {
    try {
        return signaling::signalingUrl(serverAddress.toStdString()).authority();
    } catch (const signaling::UrlError&) {
        return {};
    }
}

void CallManager::leave() {
    // Tested before `leaveRoom` clears the flag, so giving up a join that never got in makes no
    // sound.
    if (_inRoom) {
        _sounds.left();
    }
    startDetached(leaveRoom(), failureOf("Leaving"));
}

void CallManager::listDesktopSources() {
    startDetached(_listDesktopSources(), failureOf("Listing the screens"));
}

QCoro::Task<> CallManager::_listDesktopSources() {
    const LifetimeToken::Guard alive = _lifetime.guard();
    const auto sources = co_await getDesktopSources();
    if (!alive) {
        co_return;
    }
    QVariantList listed;
    for (const auto& source : sources) {
        listed.append(QVariantMap{{"id", QString::fromStdString(source.id)},
                                  {"name", QString::fromStdString(source.name)}});
    }
    if (!_disposed) {
        emit desktopSourcesListed(listed);
    }
}

// Our own tile comes first, then each remote user, with a watched screen right behind its user:
// one remote user whose screen is watched gives Local, User, Screen. Without an own id, so before
// the login, there are no tiles.
std::vector<Tile> CallManager::_buildTiles() const {
    std::vector<Tile> tiles;
    if (!myId()) {
        return tiles;
    }
    Tile own;
    own.kind = Tile::Kind::Local;
    own.name = QString::fromStdString(myName);
    own.renderer = localRenderer;
    tiles.push_back(own);
    for (const auto& [id, remote] : remoteUsers) {
        // A server may list us among the users; we have our tile already.
        if (id == *myId()) {
            continue;
        }
        VideoRenderer* screen = remote.screen();
        const Tile user{
            .kind = Tile::Kind::User,
            .userId = QString::fromStdString(id),
            .name = QString::fromStdString(remote.label),
            .renderer = remote.voice(),
            .isSharing = remote.isSharing,
            .isWatched = screen != nullptr,
            .volume = remote.volume.value_or(1.0),
            .boost = remote.boost,
            .isAudioMuted = remote.localMute,
            .isMicMuted = remote.mic == MicState::Muted || remote.mic == MicState::Deafened,
            .isDeafened = remote.mic == MicState::Deafened,
            .verificationCode = QString::fromStdString(remote.verificationCode),
            .identity = identityWord(remote.identity)};
        tiles.push_back(user);
        if (screen) {
            Tile shown;
            shown.kind = Tile::Kind::Screen;
            shown.userId = user.userId;
            shown.name = user.name;
            shown.renderer = screen;
            tiles.push_back(shown);
        }
    }
    return tiles;
}

// Call it after the state has changed, not midway: `changed` reaches direct listeners inside this
// call, and they may read or alter the room. Pointers and references into `remoteUsers` should not
// be relied on afterwards.
void CallManager::_notify() {
    if (_disposed) {
        return;
    }
    emit changed();
    // The tiles follow once per turn of the event loop: a burst of changes (a room of
    // hundreds arriving at once) costs one pass over the room, not one per change.
    if (!std::exchange(_tilesUpdateQueued, true)) {
        QMetaObject::invokeMethod(
            this,
            [this] {
                // Cleared before the update, so a change made by listeners during it queues
                // another pass instead of being lost.
                _tilesUpdateQueued = false;
                if (!_disposed) {
                    _tiles.update(_buildTiles());
                }
            },
            Qt::QueuedConnection);
    }
}

void CallManager::_emitScreenShareEvent(ScreenShareEvent event, const PeerId& peerId) {
    // Listeners hear of it after the step that emitted it has finished.
    QMetaObject::invokeMethod(
        this,
        [this, data = ScreenShareData{event, peerId}] {
            // The event holds its own copy of the peer id, since the caller's may be gone by now.
            // Disposal may also have happened between queuing and delivery.
            if (!_disposed) {
                emit screenShareEvent(data);
            }
        },
        Qt::QueuedConnection);
}

void CallManager::_releaseIndicators() {
    for (auto& [peerId, indicators] : _indicators) {
        indicators.release(true);
    }
    _indicators.clear();
}

}  // namespace talvoro
