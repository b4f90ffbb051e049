// Connection life and message dispatch of the signaling service.
#include "services/signaling/signaling_service.h"

#include "common/detached_task.h"
#include "platform/debug_print.h"
#include "services/signaling/protocol.h"

namespace talvoro {

using signaling::requireBool;
using signaling::requireText;

Json defaultIceConfiguration() {
    // The list is made with Json::array because nested braces alone can be read as an object when
    // their elements look like pairs of a name and a value.
    return Json{{"iceServers", Json::array({Json{{"urls", "stun:stun.l.google.com:19302"}}})}};
}

SignalingService::SignalingService(rtc::Engine& engine, SignalingSettings settings, QObject* parent)
    : QObject(parent),
      _engine(engine),
      _settings(std::move(settings)),
      _iceConfiguration(_settings.iceConfiguration),
      _chat(_settings.chat) {
    _chat.log = [this](const std::string& line) { log(line); };
    if (_settings.watchNetworkChanges && _settings.localAddresses) {
        _addresses = _settings.localAddresses();
        _networkWatch = std::make_unique<NetworkChangeWatch>([this] { _onNetworkChange(); });
    }
}

SignalingService::~SignalingService() {
    for (auto& [peerId, peer] : _peers) {
        peer->close();  // engine events must not reach a service that is gone
    }
}

void SignalingService::log(const std::string& message) {
    debugPrint(QString::fromStdString("[Signaling] " + message));
}

void SignalingService::connect(const std::string& serverAddress, const std::string& username,
                               std::optional<std::string> password) {
    // A repeated join, such as a double click on the button, would log in a second time and
    // leave the first login in the room as a ghost until the server gave up on it.
    if (_channel && _serverAddress == serverAddress && _username == username) {
        log("Already connected to " + serverAddress + " as " + username);
        return;
    }
    log("Connecting to " + serverAddress + " as " + username);
    _serverAddress = serverAddress;
    _username = username;
    _password = std::move(password);
    _link = Link::Joining;
    _cancel(_reconnectTimer);
    _connectSocket();
}

void SignalingService::_connectSocket() {
    if (!_serverAddress || !_username) {
        return;
    }
    const QUrl url = signaling::signalingUrl(*_serverAddress);
    try {
        _channel.reset(new WebSocketChannel(url, _trustedCertificate));
        log("Socket connected");
        WebSocketChannel* channel = _channel.get();
        QObject::connect(
            channel, &WebSocketChannel::data, this, [this](const WebSocketFrame& frame) {
                startDetached(_handleMessage(frame),
                              [](const std::string& e) { log("Error handling message: " + e); });
            });
        QObject::connect(channel, &WebSocketChannel::untrustedCertificate, this,
                         [this](const UntrustedCertificate& certificate) {
                             log("Certificate of " + certificate.address.toStdString() + " (" +
                                 certificate.fingerprint.toStdString() +
                                 ") not trusted: " + certificate.problem.toStdString());
                             _stopRetrying();  // each retry would meet the same certificate
                             if (onUntrustedCertificate) {
                                 onUntrustedCertificate(certificate);
                             }
                         });
        QObject::connect(channel, &WebSocketChannel::error, this,
                         [this, channel](const QString& error) {
                             log("Socket error: " + error.toStdString());
                             if (_failsForGood(*channel)) {
                                 return;
                             }
                             if (_link != Link::Idle && onConnectionProblem) {
                                 onConnectionProblem(error.toStdString());
                             }
                             _handleDisconnect();
                         });
        QObject::connect(channel, &WebSocketChannel::ended, this, [this, channel] {
            log("Socket closed");
            if (_failsForGood(*channel)) {
                return;
            }
            if (_link != Link::Idle && onConnectionProblem) {
                onConnectionProblem({});
            }
            _handleDisconnect();
        });
        Json login{{"username", *_username}, {"reconnectId", _myId ? Json(*_myId) : Json()}};
        if (_myId && _resumeToken) {
            login["resumeToken"] = *_resumeToken;  // older servers ignore it
        }
        if (_password) {
            login["password"] = *_password;  // and so do servers without one
        }
        _send("login", std::move(login));
        _startHeartbeat();
    } catch (const std::exception& error) {
        log(std::string("Connection failed: ") + error.what());
        _handleDisconnect();
    }
}

// Before the first login of a join, some failures would only repeat: a host name nothing
// resolves, or a server that hangs up on a path it does not serve. Once in the room, every
// failure is retried: a name that resolved before fails only while the network is down.
bool SignalingService::_failsForGood(const WebSocketChannel& channel) {
    if (_link != Link::Joining || _myId || _channel.get() != &channel) {
        return false;
    }
    const QUrl url = signaling::signalingUrl(*_serverAddress);
    std::string reason;
    if (channel.hostUnknown()) {
        reason = "unknown-host";
    } else if (channel.opened() && url.path() != QLatin1String("/ws")) {
        reason = "no-server-at-path";
    } else {
        return false;
    }
    log("Not retrying: " + reason);
    _channel.reset();
    _cancel(_heartbeatTimer);
    _stopRetrying();
    if (onLoginError) {
        onLoginError(reason);
    }
    return true;
}

void SignalingService::_startHeartbeat() {
    _cancel(_heartbeatTimer);
    _heartbeatTimer = _startPeriodicTimer(_settings.heartbeatPeriod, [this] {
        if (_channel) {
            _send("ping");
            _sendMicStatus();  // again: a lost one would leave the others wrong until a change
        }
    });
}

void SignalingService::_handleDisconnect() {
    _channel.reset();
    _cancel(_heartbeatTimer);
    if (_link == Link::Idle) {
        return;  // disconnected on purpose
    }
    // A cycle whose timer still runs makes the next attempt itself. A cycle whose timer was
    // cancelled because its attempt had a channel must start again, or the service would
    // stay offline for good when that attempt fails late.
    if (_link == Link::Reconnecting && _reconnectTimer) {
        return;
    }
    _link = Link::Reconnecting;
    log("Disconnected. Attempting reconnect...");
    _attemptReconnect();
}

void SignalingService::_attemptReconnect() {
    _cancel(_reconnectTimer);
    _reconnectTimer = _startPeriodicTimer(_settings.reconnectPeriod, [this] { _reconnectTick(); });
}

void SignalingService::_reconnectTick() {
    // A tick opens a socket, and the next tick stops the timer if that socket is still there.
    // _isReconnecting stays set, as only a login-success proves the connection; if the socket
    // fails after that, _handleDisconnect starts a new timer.
    if (!_channel) {
        log("Reconnecting...");
        _connectSocket();
    } else {
        // Only the current reconnect timer ticks: cancelled ones are stopped.
        _cancel(_reconnectTimer);
    }
}

void SignalingService::disconnect() {
    log("Disconnecting service");
    _cancel(_reconnectTimer);
    _cancel(_heartbeatTimer);
    _serverAddress.reset();
    _username.reset();
    _link = Link::Idle;
    if (_channel) {
        _channel->close();  // its end event logs "Socket closed" and finds no address set
        _channel.reset();
    }
    for (auto& [peerId, peer] : _peers) {
        peer->close();
    }
    _peers.clear();
    _inRoom.clear();
    _chat.removeAllPeers();
    _reportWatchers();
    if (_localStream) {
        for (const auto& track : _localStream->tracks()) {
            track->stop();
        }
        _localStream.reset();
    }
    _captureUnderWay.reset();  // a chooser still open shares nothing once answered
    stopScreenShare();
    _micStatus.reset();
    _myId.reset();
    _resumeToken.reset();
    _password.reset();
}

// Without a channel the message is dropped, not queued. State that must survive a reconnect is
// therefore sent again by _handleLoginSuccess.
void SignalingService::_send(const std::string& type, Json fields) {
    if (!_channel) {
        return;
    }
    try {
        Json message = Json::object();
        message["type"] = type;
        for (auto& [key, value] : fields.items()) {
            // The fields were taken by value, so moving out of them leaves the caller's data
            // alone. A field named "type" would replace the one set above.
            message[key] = std::move(value);
        }
        // dump throws on text that is not valid UTF-8, which is logged here and costs just this
        // message.
        _channel->add(QString::fromStdString(message.dump()));
    } catch (const std::exception& error) {
        log(std::string("Send error: ") + error.what());
    }
}

SignalingService::TimerPtr SignalingService::_startPeriodicTimer(std::chrono::milliseconds period,
                                                                 std::function<void()> tick) {
    // The timer has no Qt parent, so the returned pointer is its only owner and must be kept for
    // the ticks to go on.
    TimerPtr timer(new QTimer);
    QObject::connect(timer.get(), &QTimer::timeout, this, std::move(tick));
    timer->start(period);
    return timer;
}

void SignalingService::_cancel(TimerPtr& timer) {
    if (timer) {
        timer->stop();
        // Empty afterwards, which _handleDisconnect reads as no attempt being scheduled.
        timer.reset();
    }
}

QCoro::Task<> SignalingService::_handleMessage(WebSocketFrame frame) {
    const QString* text = std::get_if<QString>(&frame);
    if (text == nullptr) {
        co_return;
    }
    try {
        const std::string utf8 = text->toStdString();
        if (nestingDepth(utf8) > kMaxNesting) {
            throw signaling::ProtocolError("JSON nested too deeply");
        }
        const Json message = Json::parse(utf8);
        if (!message.is_object()) {
            co_return;
        }
        const Json* type = member(message, "type");
        if (type == nullptr || !type->is_string()) {
            co_return;
        }
        const std::string& name = type->get_ref<const std::string&>();
        if (name == "login-success") {
            _handleLoginSuccess(message);
        } else if (name == "ice-servers") {
            _renewIceServers(message);
        } else if (name == "login-error") {
            _handleLoginError(message);
        } else if (name == "existing-users") {
            _handleExistingUsers(message);
        } else if (name == "user-joined") {
            _handleUserJoined(message);
        } else if (name == "user-left") {
            _handleUserLeft(message);
        } else if (name == "share-advertise") {
            _handleShareAdvertise(message);
        } else if (name == "mic-status") {
            _handleMicStatus(message);
        } else if (name == "request-share") {
            _handleRequestShare(message);
        } else if (name == "stop-watching") {
            _handleStopWatching(message);
        } else if (name == "offer") {
            log("Handling offer from " + plainText(member(message, "senderId")));
            co_await _handleOffer(message);
        } else if (name == "answer") {
            log("Handling answer from " + plainText(member(message, "senderId")));
            _handleAnswer(message);
        } else if (name == "candidate") {
            _handleCandidate(message);
        } else if (name == "offer-refused") {
            _handleOfferRefused(message);
        }
    } catch (const std::exception& error) {
        log(std::string("Error handling message: ") + error.what());
    }
}

void SignalingService::_handleLoginSuccess(const Json& message) {
    // Checked before anything changes: a login without an id is no login, and the retries
    // must go on as if it had not come.
    const std::string id = signaling::requireText(message, "id");
    const bool reconnected = _link == Link::Reconnecting;
    _link = Link::LoggedIn;
    _cancel(_reconnectTimer);
    _myId = id;
    // A server that gives no token cannot give the id back for one: none is sent then.
    const Json* token = member(message, "resumeToken");
    _resumeToken = token != nullptr && token->is_string() ? std::optional(token->get<std::string>())
                                                          : std::nullopt;
    log("Logged in with ID: " + plainText(member(message, "id")));
    _takeIceServers(message);
    _refreshIceServers();
    _announceShare();
    _sendMicStatus();
    _restartIceIfAddressesChanged(reconnected);
    if (onLoginSuccess) {
        onLoginSuccess(id);
    }
}

// The server's STUN and TURN servers, when it names any, replace our own until the next
// login; the server renews their TURN credentials meanwhile. A malformed list is no reason to
// refuse the login: our own servers serve then.
void SignalingService::_takeIceServers(const Json& message) {
    _iceConfiguration = _settings.iceConfiguration;
    try {
        if (std::optional<Json> servers = signaling::optionalIceServers(message)) {
            if (const std::size_t named = member(message, "iceServers")->size();
                named > servers->size()) {
                log("The server names " + std::to_string(named) + " ICE servers; using the first " +
                    std::to_string(servers->size()));
            }
            log("Using the server's " + std::to_string(servers->size()) + " ICE servers");
            _iceConfiguration["iceServers"] = std::move(*servers);
        }
    } catch (const signaling::ProtocolError& error) {
        log(std::string("Ignoring the server's ICE servers: ") + error.what());
    }
}

// Fresh TURN credentials from the server while we stay: for the connections to come and the
// next gathering of those there are. A malformed list keeps the ones we have.
void SignalingService::_renewIceServers(const Json& message) {
    try {
        if (std::optional<Json> servers = signaling::optionalIceServers(message)) {
            _iceConfiguration["iceServers"] = std::move(*servers);
            _refreshIceServers();
        }
    } catch (const signaling::ProtocolError& error) {
        log(std::string("Ignoring the server's renewed ICE servers: ") + error.what());
    }
}

// Until the user joins again.
void SignalingService::_stopRetrying() {
    _serverAddress.reset();
    _username.reset();
    _link = Link::Idle;
    _cancel(_reconnectTimer);
}

void SignalingService::_handleLoginError(const Json& message) {
    const std::string reason = signaling::requireText(message, "reason");
    log("Login refused: " + plainText(member(message, "reason")));
    // Before the callback, which may call connect at once: clearing afterwards would wipe the new
    // address.
    _stopRetrying();  // a retry would be refused the same way
    if (onLoginError) {
        onLoginError(reason);
    }
}

void SignalingService::_handleExistingUsers(const Json& message) {
    const Json* users = member(message, "users");
    if (users == nullptr || !users->is_array()) {
        throw signaling::ProtocolError("\"users\" must be an array");
    }
    log("Existing users: " + std::to_string(users->size()));
    const std::set<PeerId> room = _roomListedIn(message);
    // Whoever the list leaves out left while we were away: the "user-left" went to a
    // connection that is gone.
    std::vector<PeerId> gone;
    for (const auto& [peerId, peer] : _peers) {
        if (!room.contains(peerId)) {
            gone.push_back(peerId);
        }
    }
    for (const PeerId& peerId : gone) {
        _closePeerConnection(peerId);
    }
    if (onExistingUsers) {
        onExistingUsers(*users, room);
    }
    // Started one after the other without waiting, so the connections come up concurrently.
    for (const Json& user : *users) {
        if (_peers.size() >= _settings.maxPeers) {
            log("Room is larger than " + std::to_string(_settings.maxPeers) +
                " peers; not connecting to the rest");
            break;
        }
        startDetached(_createPeerConnection(requireText(user, "id"), true),
                      [](const std::string& error) { log("Connecting failed: " + error); });
    }
}

// The listed ids, and those a server that holds places for lost members awaits back
// ("awaited"): each of those returns under its id or is told gone by a "user-left".
std::set<SignalingService::PeerId> SignalingService::_roomListedIn(const Json& message) const {
    std::set<PeerId> room;
    for (const Json& user : *member(message, "users")) {
        if (const Json* id = member(user, "id"); id != nullptr && id->is_string()) {
            room.insert(id->get<std::string>());
        }
    }
    const Json* awaited = member(message, "awaited");
    if (awaited == nullptr) {
        return room;
    }
    if (!awaited->is_array()) {
        log("Ignoring \"awaited\" of existing-users: not an array");
        return room;
    }
    for (const Json& id : *awaited) {
        if (id.is_string()) {
            room.insert(id.get<std::string>());
        }
    }
    return room;
}

void SignalingService::_handleUserJoined(const Json& message) {
    const Json* user = member(message, "user");
    if (user == nullptr || !user->is_object()) {
        throw signaling::ProtocolError("\"user\" must be an object");
    }
    log("User joined: " + plainText(member(*user, "username")));
    if (onUserJoined) {
        onUserJoined(requireText(*user, "id"), requireText(*user, "username"));
    }
}

void SignalingService::_handleUserLeft(const Json& message) {
    log("User left: " + plainText(member(message, "userId")));
    const PeerId peerId = requireText(message, "userId");
    // Closed before the callback, which then finds the peer gone and the watcher count up to date.
    _closePeerConnection(peerId);
    if (onUserLeft) {
        onUserLeft(peerId);
    }
}

void SignalingService::_handleShareAdvertise(const Json& message) {
    log("User share status: " + plainText(member(message, "senderId")) + " -> " +
        plainText(member(message, "isSharing")));
    const std::string senderId = requireText(message, "senderId");
    const bool isSharing = requireBool(message, "isSharing");
    if (Peer* peer = _peer(senderId); peer != nullptr && !isSharing) {
        peer->watched = false;  // a new share needs a new request
    }
    // Reported even for a sender without a peer, as a share can be advertised before the
    // connection is made.
    if (onShareStatusChanged) {
        onShareStatusChanged(senderId, isSharing);
    }
}

void SignalingService::_handleRequestShare(const Json& message) {
    log("Received request-share from " + plainText(member(message, "senderId")));
    // Not checked against a running share here: without one, _shareScreenWith logs that and
    // changes nothing.
    _queueShareChange(requireText(message, "senderId"), true);
}

void SignalingService::_handleStopWatching(const Json& message) {
    log("Received stop-watching from " + plainText(member(message, "senderId")));
    // The stop is remembered even when a watch follows before the queue runs. The pending change
    // is then a watch with stopAsked set, and _applyShareChange takes the screen off, offers, and
    // queues the watch again.
    _queueShareChange(requireText(message, "senderId"), false);
}

}  // namespace talvoro
