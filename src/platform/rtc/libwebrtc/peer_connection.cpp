/*
 * Runs one libwebrtc peer connection for the engine. Requests go straight to the native
 * connection, and those that finish later settle a Completion, through an observer or a callback,
 * which the calling coroutine awaits. What the connection reports unasked arrives at Observer on
 * the signaling thread and is posted to the UI thread, where it is dropped if the connection has
 * closed or gone meanwhile. The native connection needs the observer before it can be made, so it
 * is handed over afterwards by attach(), which has to come before any request.
 */
#include "platform/rtc/libwebrtc/peer_connection.h"

#include <api/jsep.h>
#include <api/stats/rtc_stats_collector_callback.h>
#include <api/stats/rtc_stats_report.h>
#include <QCoroFuture>
#include <set>

#include "platform/rtc/libwebrtc/completion.h"
#include "platform/rtc/libwebrtc/data_channel.h"
#include "platform/rtc/libwebrtc/dtls_identity.h"
#include "platform/rtc/libwebrtc/ice_configuration.h"
#include "platform/rtc/libwebrtc/media.h"
#include "platform/ui_thread.h"

namespace talvoro::rtc::lw {

namespace {

SignalingState fromNative(webrtc::PeerConnectionInterface::SignalingState state) {
    using Native = webrtc::PeerConnectionInterface::SignalingState;
    switch (state) {
        case Native::kStable:
            return SignalingState::Stable;
        case Native::kHaveLocalOffer:
            return SignalingState::HaveLocalOffer;
        case Native::kHaveLocalPrAnswer:
            return SignalingState::HaveLocalPranswer;
        case Native::kHaveRemoteOffer:
            return SignalingState::HaveRemoteOffer;
        case Native::kHaveRemotePrAnswer:
            return SignalingState::HaveRemotePranswer;
        case Native::kClosed:
            return SignalingState::Closed;
    }
    // Each enumerator has its own arm, so only a value outside them gets here. Without a default
    // arm the compiler can warn when a new state has none.
    return SignalingState::Closed;
}

IceConnectionState fromNative(webrtc::PeerConnectionInterface::IceConnectionState state) {
    using Native = webrtc::PeerConnectionInterface::IceConnectionState;
    switch (state) {
        case Native::kIceConnectionNew:
            return IceConnectionState::New;
        case Native::kIceConnectionChecking:
            return IceConnectionState::Checking;
        case Native::kIceConnectionConnected:
            return IceConnectionState::Connected;
        case Native::kIceConnectionCompleted:
            return IceConnectionState::Completed;
        case Native::kIceConnectionFailed:
            return IceConnectionState::Failed;
        case Native::kIceConnectionDisconnected:
            return IceConnectionState::Disconnected;
        case Native::kIceConnectionClosed:
            return IceConnectionState::Closed;
        // Marks the end of the enumeration and is no state of a connection; it falls through to
        // the return below.
        case Native::kIceConnectionMax:
            break;
    }
    return IceConnectionState::Closed;
}

// The type goes along under libwebrtc's own name for it, such as "offer", which toNative parses
// back.
SessionDescription fromNative(const webrtc::SessionDescriptionInterface& description) {
    std::string sdp;
    description.ToString(&sdp);
    return {std::move(sdp), description.type()};
}

// Checks and parses the whole description before the connection sees any of it: a missing part, an
// unknown type or bad SDP throws and leaves the connection as it was. The caller owns the result.
std::unique_ptr<webrtc::SessionDescriptionInterface> toNative(
    const SessionDescription& description) {
    if (!description.sdp || !description.type) {
        throw EngineError("a session description needs both sdp and type");
    }
    const auto type = webrtc::SdpTypeFromString(*description.type);
    if (!type) {
        throw EngineError("unknown session description type \"" + *description.type + "\"");
    }
    webrtc::SdpParseError error;
    auto native = webrtc::CreateSessionDescription(*type, *description.sdp, &error);
    if (!native) {
        // The parser's message comes with the SDP line it stopped at.
        throw EngineError("invalid SDP: " + error.description + " in \"" + error.line + "\"");
    }
    return native;
}

// The member must be defined, as fromNative checks before it calls this. Each cast has to match
// the type the member reports, and integers keep their width and sign instead of passing through a
// double.
Json statValue(const webrtc::RTCStatsMemberInterface& member) {
    using Type = webrtc::RTCStatsMemberInterface::Type;
    switch (member.type()) {
        case Type::kBool:
            return *member.cast_to<webrtc::RTCStatsMember<bool>>();
        case Type::kInt32:
            return *member.cast_to<webrtc::RTCStatsMember<int32_t>>();
        case Type::kUint32:
            return *member.cast_to<webrtc::RTCStatsMember<uint32_t>>();
        case Type::kInt64:
            return *member.cast_to<webrtc::RTCStatsMember<int64_t>>();
        case Type::kUint64:
            return *member.cast_to<webrtc::RTCStatsMember<uint64_t>>();
        case Type::kDouble:
            return *member.cast_to<webrtc::RTCStatsMember<double>>();
        case Type::kString:
            return *member.cast_to<webrtc::RTCStatsMember<std::string>>();
        default:
            return member.ValueToString();  // sequences and maps: nothing reads them
    }
}

std::vector<StatsReport> fromNative(const webrtc::RTCStatsReport& report) {
    std::vector<StatsReport> result;
    for (const webrtc::RTCStats& stats : report) {
        StatsReport converted{stats.type(), Json{{"id", stats.id()}}};  // as a browser names it
        for (const webrtc::RTCStatsMemberInterface* member : stats.Members()) {
            // A member without a value is left out, so a reader must take a missing key as
            // unknown, not as zero.
            if (member->is_defined()) {
                converted.values[member->name()] = statValue(*member);
            }
        }
        result.push_back(std::move(converted));
    }
    return result;
}

// The fingerprint of the certificate the peer proved in the DTLS handshake of each media
// transport now connected (the chat's is bundled on one; its SCTP side may be asked only on
// the network thread); none unless there is one and every such transport saw the same.
// Called on the signaling thread.
std::optional<std::string> remoteFingerprint(webrtc::PeerConnectionInterface& connection) {
    std::vector<::rtc::scoped_refptr<webrtc::DtlsTransportInterface>> transports;
    for (const auto& transceiver : connection.GetTransceivers()) {
        // A transceiver has no transport before it is negotiated. Bundled ones share a transport,
        // which is then listed once for each of them; that does no harm, as equal fingerprints
        // agree below.
        if (auto transport = transceiver->sender()->dtls_transport()) {
            transports.push_back(std::move(transport));
        }
    }
    std::optional<std::string> seen;
    for (const auto& transport : transports) {
        const webrtc::DtlsTransportInformation information = transport->Information();
        // A transport still in its handshake, or already closed, has no say: it neither supplies a
        // fingerprint nor spoils the others'.
        if (information.state() != webrtc::DtlsTransportState::kConnected) {
            continue;
        }
        const ::rtc::SSLCertChain* chain = information.remote_ssl_certificates();
        // A connected transport without a certificate voids the whole answer. Were it skipped, the
        // fingerprint of the others would seem to cover it too.
        if (chain == nullptr || chain->GetSize() == 0) {
            return std::nullopt;
        }
        // The first certificate of the chain is the peer's own. Two connected transports that saw
        // A and A give A; A and B give none.
        const std::string fingerprint = fingerprintOf(chain->Get(0));
        if (fingerprint.empty() || (seen && *seen != fingerprint)) {
            return std::nullopt;
        }
        seen = fingerprint;
    }
    return seen;
}

// Observers that settle a completion; libwebrtc calls them on the signaling thread.
class CreateObserver : public webrtc::CreateSessionDescriptionObserver {
public:
    explicit CreateObserver(Completion<SessionDescription> done) : m_done(std::move(done)) {}
    // libwebrtc hands over ownership of the description here. Its text and type are copied into
    // the result first, then it is deleted.
    void OnSuccess(webrtc::SessionDescriptionInterface* description) override {
        m_done.resolve(fromNative(*description));
        delete description;
    }
    void OnFailure(webrtc::RTCError error) override { m_done.reject(error.message()); }

private:
    Completion<SessionDescription> m_done;
};

// Reference counted, like the other observers here: libwebrtc keeps its own reference until it has
// reported, so the caller need not hold on to one.
class SetLocalObserver : public webrtc::SetLocalDescriptionObserverInterface {
public:
    explicit SetLocalObserver(Completion<void> done) : m_done(std::move(done)) {}
    void OnSetLocalDescriptionComplete(webrtc::RTCError error) override {
        error.ok() ? m_done.resolve() : m_done.reject(error.message());
    }

private:
    Completion<void> m_done;
};

class SetRemoteObserver : public webrtc::SetRemoteDescriptionObserverInterface {
public:
    explicit SetRemoteObserver(Completion<void> done) : m_done(std::move(done)) {}
    void OnSetRemoteDescriptionComplete(webrtc::RTCError error) override {
        error.ok() ? m_done.resolve() : m_done.reject(error.message());
    }

private:
    Completion<void> m_done;
};

// Has no failure to report, so it only ever resolves. The report is converted on the signaling
// thread, and the waiting coroutine gets plain values.
class StatsObserver : public webrtc::RTCStatsCollectorCallback {
public:
    explicit StatsObserver(Completion<std::vector<StatsReport>> done) : m_done(std::move(done)) {}
    void OnStatsDelivered(
        const ::rtc::scoped_refptr<const webrtc::RTCStatsReport>& report) override {
        m_done.resolve(fromNative(*report));
    }

private:
    Completion<std::vector<StatsReport>> m_done;
};

}  // namespace

// Turns libwebrtc's callbacks into events for the UI thread. What a callback only lends is copied
// or referenced before the post, since the event runs after the callback has returned.
class Connection::Observer : public webrtc::PeerConnectionObserver {
public:
    explicit Observer(Connection& owner) : m_owner(owner) {}

    // Called on the signaling thread.
    void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState) override {
        // The state passed in is ignored: refreshState() asks the connection for the current one
        // when the event runs.
        m_owner.postEvent([](Connection& c) { c.refreshState(); });
    }
    // Called on the signaling thread.
    void OnIceCandidate(const webrtc::IceCandidateInterface* candidate) override {
        // The candidate belongs to libwebrtc and is good only during this call, so its line, mid
        // and index are copied out before the event is posted.
        std::string line;
        candidate->ToString(&line);
        IceCandidate converted{std::move(line), candidate->sdp_mid(), candidate->sdp_mline_index()};
        m_owner.postEvent([converted](Connection& c) {
            if (c.m_handlers.onIceCandidate) {
                c.m_handlers.onIceCandidate(converted);
            }
        });
    }
    // Called on the signaling thread.
    void OnTrack(::rtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver) override {
        // Done before the event is posted. A volume that the handler sets is itself posted to this
        // thread, so it lands after the starting one and wins.
        scaleNewAudio(transceiver->receiver()->track());
        TrackEvent event;
        // Shares the connection's limits, so that a bitrate limit set through this wrapper is
        // applied again after later negotiations.
        event.transceiver =
            std::make_shared<Transceiver>(transceiver, m_owner.m_signaling, m_owner.m_sendLimits);
        for (const auto& stream : transceiver->receiver()->streams()) {
            event.streams.push_back(
                std::make_shared<Stream>(stream, m_owner.m_signaling, m_owner.m_volumeScale));
        }
        m_owner.postEvent([event](Connection& c) {
            if (c.m_handlers.onTrack) {
                c.m_handlers.onTrack(event);
            }
        });
    }
    // Called on the signaling thread. Whether the event still holds is decided when it
    // reaches the UI thread, as a browser does.
    void OnNegotiationNeededEvent(uint32_t eventId) override {
        m_owner.postEvent([eventId](Connection& c) {
            if (c.m_connection->ShouldFireNegotiationNeededEvent(eventId) &&
                c.m_handlers.onRenegotiationNeeded) {
                c.m_handlers.onRenegotiationNeeded();
            }
        });
    }
    // Called on the signaling thread.
    void OnStandardizedIceConnectionChange(
        webrtc::PeerConnectionInterface::IceConnectionState state) override {
        // This state travels with its event, unlike the signaling state: the handler hears of each
        // change, even when a later one has already happened.
        m_owner.postEvent([state = fromNative(state)](Connection& c) {
            if (c.m_handlers.onIceConnectionStateChange) {
                c.m_handlers.onIceConnectionStateChange(state);
            }
        });
    }
    // Called on the signaling thread.
    void OnDataChannel(::rtc::scoped_refptr<webrtc::DataChannelInterface> native) override {
        // The captured reference keeps the native channel alive until the event runs. It is
        // wrapped on the UI thread and let go again if no handler takes it.
        m_owner.postEvent([native](Connection& c) {
            auto channel = Channel::wrap(native);
            if (c.m_handlers.onDataChannel) {
                c.m_handlers.onDataChannel(std::move(channel));
            }
        });
    }
    // Called on the signaling thread.
    void OnConnectionChange(webrtc::PeerConnectionInterface::PeerConnectionState state) override {
        // Other states carry no handshake result. A connection that drops and recovers reaches
        // this state again, so the handler may be called more than once.
        if (state != webrtc::PeerConnectionInterface::PeerConnectionState::kConnected) {
            return;
        }
        // Empty until attach() has run, and without it there are no transports to ask.
        if (!m_owner.m_connection) {
            return;
        }
        // The network thread reports the state before the transports note the handshake's
        // certificate, in the same task: once that task is done, they have. Read sooner,
        // a Chromium peer's certificate was at times missing.
        m_owner.m_network->BlockingCall([] {});
        // The capture is evaluated here, on the signaling thread, where the transports may be
        // asked; only the result crosses over. No fingerprint is reported as well, so the handler
        // must be ready for an empty value.
        m_owner.postEvent([fingerprint = remoteFingerprint(*m_owner.m_connection)](Connection& c) {
            if (c.m_handlers.onDtlsConnected) {
                c.m_handlers.onDtlsConnected(fingerprint);
            }
        });
    }
    // libwebrtc requires this override; gathering progress is not passed on.
    void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState) override {}

private:
    // A remote voice starts at the volume 1.0 that the listener has not chosen: scaled like
    // every volume set later, once per track, so that a renegotiation keeps the chosen one.
    void scaleNewAudio(const ::rtc::scoped_refptr<webrtc::MediaStreamTrackInterface>& track) {
        // The insertion is tested last, so only remote audio that needs scaling is remembered.
        // With a scale of 0.5 a new track starts at 0.5; if the listener then picks 0.8, it plays
        // at 0.4, and a second OnTrack for the same id leaves that alone.
        if (m_owner.m_volumeScale == 1.0 || !track ||
            track->kind() != webrtc::MediaStreamTrackInterface::kAudioKind ||
            !m_scaledTracks.insert(track->id()).second) {
            return;
        }
        if (auto* source = static_cast<webrtc::AudioTrackInterface*>(track.get())->GetSource()) {
            source->SetVolume(m_owner.m_volumeScale);
        }
    }

    Connection& m_owner;
    std::set<std::string> m_scaledTracks;  // on the signaling thread
};

Connection::Connection(::rtc::Thread* signaling, ::rtc::Thread* network, double volumeScale,
                       std::vector<webrtc::RtpCodecCapability> audioCodecs)
    : m_signaling(signaling),
      m_network(network),
      m_volumeScale(volumeScale),
      m_audioCodecs(std::move(audioCodecs)),
      m_observer(std::make_unique<Observer>(*this)) {}

Connection::~Connection() {
    // Nothing is left to shut when attach() never ran or close() has already done it.
    if (m_connection && !m_closed) {
        m_connection->Close();
    }
}

// The playout control works on a bare pointer to the connection, so the connection is stored first
// and has to outlive it.
void Connection::attach(::rtc::scoped_refptr<webrtc::PeerConnectionInterface> connection) {
    m_connection = std::move(connection);
    m_playout = std::make_unique<LossAwarePlayout>(m_signaling, m_connection.get());
}

// Ownership stays here: libwebrtc keeps the bare pointer and does not delete it.
webrtc::PeerConnectionObserver* Connection::observer() {
    return m_observer.get();
}

void Connection::postEvent(std::function<void(Connection&)> event) {
    // A queued event does not keep the connection alive. Closing is checked when the event runs,
    // not when it is posted, so events still queued at close() reach no handler. The locked
    // pointer then holds the connection until the handler returns, even if the handler drops the
    // last other reference.
    postToUiThread([weak = weak_from_this(), event = std::move(event)] {
        if (auto self = weak.lock(); self && !self->m_closed && self->m_connection) {
            event(*self);
        }
    });
}

QCoro::Task<> Connection::addTrack(MediaTrackPtr track, MediaStreamPtr stream) {
    // A null track gives null here as well and is refused; taking a track off is what replaceTrack
    // is for.
    auto* native = dynamic_cast<Track*>(track.get());
    if (native == nullptr) {
        throw EngineError("addTrack: not a track of this engine");
    }
    auto added = m_connection->AddTrack(native->native(), {stream ? stream->id() : std::string()});
    if (!added.ok()) {
        throw EngineError(std::string("addTrack: ") + added.error().message());
    }
    // The codec order is set on the transceiver that now holds the new sender, found by comparing
    // senders, since AddTrack may reuse an existing one. It shows only in descriptions created
    // afterwards, so it is set before any offer with this track.
    if (native->kind() == webrtc::MediaStreamTrackInterface::kAudioKind) {
        for (const auto& transceiver : m_connection->GetTransceivers()) {
            if (transceiver->sender() == added.value()) {
                // SetCodecPreferences takes a view of mutable elements; a copy leaves the
                // connection's own list as it is for the next track.
                std::vector<webrtc::RtpCodecCapability> codecs = m_audioCodecs;
                const webrtc::RTCError error = transceiver->SetCodecPreferences(codecs);
                if (!error.ok()) {
                    throw EngineError(std::string("addTrack: ") + error.message());
                }
            }
        }
    }
    // Nothing is awaited above, but this makes the function a coroutine: its errors are held in
    // the task and thrown where the caller awaits it.
    co_return;
}

std::vector<RtpTransceiverPtr> Connection::transceivers() const {
    std::vector<RtpTransceiverPtr> all;
    for (auto& transceiver : m_connection->GetTransceivers()) {
        // A stopped transceiver cannot be used again, so it is left out. The wrappers are new on
        // each call, and two for the same section are not the same object.
        if (!transceiver->stopped()) {
            all.push_back(std::make_shared<Transceiver>(transceiver, m_signaling, m_sendLimits));
        }
    }
    return all;
}

DataChannelPtr Connection::createDataChannel(const std::string& label) {
    webrtc::DataChannelInit init;  // reliable and ordered, announced in band
    auto created = m_connection->CreateDataChannelOrError(label, &init);
    if (!created.ok()) {
        throw EngineError(std::string("createDataChannel: ") + created.error().message());
    }
    return Channel::wrap(created.MoveValue());
}

void Connection::setConfiguration(Json iceConfiguration) {
    // Everything but the ICE servers and the transport policy stays as the connection began.
    webrtc::PeerConnectionInterface::RTCConfiguration configuration =
        m_connection->GetConfiguration();
    // libwebrtc refuses a change to most other fields, which is why the current configuration is
    // the starting point. New servers serve the next gathering of candidates, such as after an ICE
    // restart; a connected path stays as it is.
    const auto wanted = iceConfigurationFromJson(iceConfiguration);
    configuration.servers = wanted.servers;
    configuration.type = wanted.type;
    if (const webrtc::RTCError error = m_connection->SetConfiguration(configuration); !error.ok()) {
        throw EngineError(std::string("setConfiguration: ") + error.message());
    }
}

QCoro::Task<SessionDescription> Connection::createOffer(OfferOptions options) {
    Completion<SessionDescription> done;
    webrtc::PeerConnectionInterface::RTCOfferAnswerOptions native;
    native.ice_restart = options.iceRestart;
    // The observer gets a copy of `done`, which settles the same future that is awaited below. The
    // offer changes nothing on the connection until it is passed to setLocalDescription.
    m_connection->CreateOffer(::rtc::make_ref_counted<CreateObserver>(done).get(), native);
    co_return co_await done.future();
}

QCoro::Task<SessionDescription> Connection::createAnswer() {
    Completion<SessionDescription> done;
    // Needs the peer's offer to be set already; otherwise libwebrtc reports a failure, which is
    // thrown from the await.
    m_connection->CreateAnswer(::rtc::make_ref_counted<CreateObserver>(done).get(), {});
    co_return co_await done.future();
}

QCoro::Task<> Connection::setLocalDescription(SessionDescription description) {
    Completion<void> done;
    m_connection->SetLocalDescription(toNative(description),
                                      ::rtc::make_ref_counted<SetLocalObserver>(done));
    // A refused description throws here, so the steps below run only after success.
    co_await done.future();
    // Read at once, so that a caller resuming from this task finds the new signaling state without
    // waiting for the posted event.
    refreshState();
    m_sendLimits->apply(m_connection->GetTransceivers());
}

QCoro::Task<> Connection::setRemoteDescription(SessionDescription description) {
    Completion<void> done;
    m_connection->SetRemoteDescription(toNative(description),
                                       ::rtc::make_ref_counted<SetRemoteObserver>(done));
    co_await done.future();
    refreshState();
    // Either description can be the one that completes a negotiation: the remote answer when this
    // side offered, the local answer when the peer did. So both methods set the limits again.
    m_sendLimits->apply(m_connection->GetTransceivers());
}

// Events and completions reach the UI thread by different paths, so the state is read
// afresh each time rather than taken from an event that may be overtaken.
void Connection::refreshState() {
    if (!m_closed) {
        m_state = fromNative(m_connection->signaling_state());
    }
}

QCoro::Task<> Connection::addIceCandidate(IceCandidate candidate) {
    if (candidate.candidate.value_or("").empty()) {
        co_return;  // the end of the peer's candidates, which this libwebrtc cannot take
    }
    webrtc::SdpParseError error;
    // libwebrtc finds the section by mid and falls back to the index when the mid is empty. A
    // candidate that names neither therefore goes to the first section, index 0.
    std::unique_ptr<webrtc::IceCandidateInterface> native(webrtc::CreateIceCandidate(
        candidate.sdpMid.value_or(""), candidate.sdpMLineIndex.value_or(0),
        candidate.candidate.value_or(""), &error));
    if (!native) {
        throw EngineError("invalid ICE candidate: " + error.description);
    }
    Completion<void> done;
    // libwebrtc queues this behind description changes still under way, so the result can come
    // long after the call; the callback holds its own copy of `done` for that.
    m_connection->AddIceCandidate(std::move(native), [done](webrtc::RTCError result) {
        result.ok() ? done.resolve() : done.reject(result.message());
    });
    co_await done.future();
}

QCoro::Task<std::vector<StatsReport>> Connection::getStats() {
    Completion<std::vector<StatsReport>> done;
    m_connection->GetStats(::rtc::make_ref_counted<StatsObserver>(done).get());
    co_return co_await done.future();
}

QCoro::Task<> Connection::close() {
    if (!m_closed) {
        // Set before anything is shut, so that events caused by Close() itself are dropped by
        // postEvent too. It also makes a second close() do nothing.
        m_closed = true;
        // Goes before Close(): its destructor waits until the signaling thread has marked it
        // stopped, so no statistics check starts on a closing connection.
        m_playout.reset();
        m_connection->Close();
    }
    co_return;
}

std::vector<MediaStreamPtr> Connection::remoteStreams() const {
    std::vector<MediaStreamPtr> streams;
    std::vector<std::string> seen;
    for (const auto& receiver : m_connection->GetReceivers()) {
        for (const auto& stream : receiver->streams()) {
            // Each receiver lists the streams of its own track, so a stream with voice and camera
            // turns up twice. Going by id keeps the first: receivers in streams a, a and b give a
            // and b, in that order.
            if (std::find(seen.begin(), seen.end(), stream->id()) == seen.end()) {
                seen.push_back(stream->id());
                streams.push_back(std::make_shared<Stream>(stream, m_signaling, m_volumeScale));
            }
        }
    }
    return streams;
}

}  // namespace talvoro::rtc::lw
