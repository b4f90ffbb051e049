/*
 * Stands in for the WebRTC engine without any media or network: each object records what is asked
 * of it in members that a test can read. Requests fail when their name is in `failing`, and some
 * can be held back on a promise until the test releases them, which lets it arrange what happens
 * in between. FakeEngine creates the connections and streams and keeps a shared pointer to each,
 * so the test drives the same objects as the code it tests. Connections follow WebRTC's signaling
 * states and refuse descriptions that come out of turn.
 */
#include "fake_engine.h"

#include <QCoroFuture>
#include <algorithm>

namespace talvoro::testing {

using rtc::SignalingState;

FakeStream::FakeStream(std::string id, int audioCount, int videoCount) : m_id(std::move(id)) {
    for (int i = 0; i < audioCount; ++i) {
        // Track ids derive from the stream's: "screen-1" with one video track has
        // "screen-1-video0". They use m_id, as `id` has been moved from.
        audio.push_back(std::make_shared<FakeTrack>(m_id + "-audio" + std::to_string(i), "audio"));
    }
    for (int i = 0; i < videoCount; ++i) {
        video.push_back(std::make_shared<FakeTrack>(m_id + "-video" + std::to_string(i), "video"));
    }
}

// Called first in the requests that can fail, so a failed one leaves no record and changes no
// state. A broken connection takes precedence and fails them all, with an exception type of its
// own.
void FakePeerConnection::failIfAsked(const std::string& request) const {
    if (broken) {
        throw rtc::ConnectionBroken("Session error code: ERROR_CONTENT. fake " + request);
    }
    if (failing.contains(request)) {
        throw rtc::EngineError("fake " + request + " failure");
    }
}

void FakeTransceiver::replaceTrack(rtc::MediaTrackPtr track, rtc::MediaStreamPtr newStream) {
    // A null track stops the sending but leaves the section, which addTrack() can then fill again.
    // Without a new stream the old one is kept.
    sent = std::move(track);
    if (newStream) {
        stream = std::move(newStream);
    }
}

void FakeTransceiver::setDirection(rtc::Direction newDirection) {
    direction = newDirection;
}

QCoro::Task<> FakePeerConnection::addTrack(rtc::MediaTrackPtr track, rtc::MediaStreamPtr stream) {
    failIfAsked("addTrack");
    // Reuses the first section of the same kind that sends nothing, as WebRTC does, and adds a
    // section only when there is none. Sharing a screen again after its track was taken out thus
    // leaves the number of video sections as it was.
    for (const auto& section : sections) {
        if (section->kind() == track->kind() && !section->sent) {
            section->replaceTrack(track, stream);
            section->setDirection(rtc::Direction::SendRecv);
            co_return;
        }
    }
    sections.push_back(std::make_shared<FakeTransceiver>(track->kind(), track, stream));
    co_return;
}

bool FakeDataChannel::send(const std::string& text) {
    // A refused text is not recorded, so `sent` holds just what was accepted.
    if (!open || refusing) {
        return false;
    }
    sent.push_back(text);
    return true;
}

void FakeDataChannel::openNow() {
    // Set before the handler runs, so that the handler can already send.
    open = true;
    if (handlers.onOpen) {
        handlers.onOpen();
    }
}

void FakeDataChannel::closeNow() {
    // Cleared before the handler runs, so that a send from within it is refused.
    open = false;
    if (handlers.onClose) {
        handlers.onClose();
    }
}

void FakeDataChannel::receive(const std::string& text) {
    if (handlers.onText) {
        handlers.onText(text);
    }
}

rtc::DataChannelPtr FakePeerConnection::createDataChannel(const std::string& label) {
    failIfAsked("createDataChannel");
    dataChannels.push_back(std::make_shared<FakeDataChannel>(label));
    // The caller and dataChannels share the channel, through which a test can open it, close it or
    // deliver text.
    return dataChannels.back();
}

std::vector<rtc::RtpTransceiverPtr> FakePeerConnection::transceivers() const {
    return {sections.begin(), sections.end()};
}

void FakePeerConnection::setConfiguration(Json iceConfiguration) {
    failIfAsked("setConfiguration");
    configurations.push_back(std::move(iceConfiguration));
}

QCoro::Task<rtc::SessionDescription> FakePeerConnection::createOffer(rtc::OfferOptions options) {
    failIfAsked("createOffer");
    // Offers and answers share one counter, so no two descriptions of a connection have the same
    // text: after an offer ending in -3 comes an answer ending in -4.
    offerOptions.push_back(options);
    co_return rtc::SessionDescription{
        "offer-sdp-" + std::to_string(m_number) + "-" + std::to_string(++m_descriptions), "offer"};
}

QCoro::Task<rtc::SessionDescription> FakePeerConnection::createAnswer() {
    failIfAsked("createAnswer");
    co_return rtc::SessionDescription{
        "answer-sdp-" + std::to_string(m_number) + "-" + std::to_string(++m_descriptions),
        "answer"};
}

// The states in which each kind of description may be set, as libwebrtc allows them.
void FakePeerConnection::requireState(const rtc::SessionDescription& description,
                                      bool local) const {
    // A connection whose state was never set counts as stable.
    const bool stable = !state || state == SignalingState::Stable;
    const bool ownOffer = state == SignalingState::HaveLocalOffer;
    const bool theirOffer = state == SignalingState::HaveRemoteOffer;
    // With an own offer pending, a remote offer is refused until a local rollback has made the
    // state stable again, while a new local offer may replace the old one. An answer needs the
    // other side's offer, so it is refused when stable. Types other than these three are refused
    // in every state.
    const bool allowed = description.type == "rollback" ? local && (ownOffer || theirOffer)
                         : description.type == "offer"  ? stable || (local ? ownOffer : theirOffer)
                         : description.type == "answer" ? (local ? theirOffer : ownOffer)
                                                        : false;
    if (!allowed) {
        throw rtc::EngineError("Called in wrong state: " +
                               (state ? rtc::toString(*state) : std::string("stable")));
    }
}

QCoro::Task<> FakePeerConnection::setLocalDescription(rtc::SessionDescription description) {
    failIfAsked("setLocalDescription");
    // Checked before anything is recorded, so localDescriptions holds only those that were
    // accepted.
    requireState(description, true);
    localDescriptions.push_back(description);
    // Both an answer and a rollback lead back to stable.
    state = description.type == "offer" ? SignalingState::HaveLocalOffer : SignalingState::Stable;
    co_return;
}

QCoro::Task<> FakePeerConnection::setRemoteDescription(rtc::SessionDescription description) {
    failIfAsked("setRemoteDescription");
    if (m_heldDescriptions) {
        // Counted before the wait, so calls that overlap show: two made while held bring the
        // maximum to 2, and a caller that waits for each in turn stays at 1.
        mostDescriptionsAtOnce = std::max(mostDescriptionsAtOnce, ++m_descriptionsUnderWay);
        const QFuture<void> released = m_heldDescriptions->future();
        co_await released;
        --m_descriptionsUnderWay;
    }
    // Checked after the wait, against the state at that moment, which may have changed since the
    // call.
    requireState(description, false);
    remoteDescriptions.push_back(description);
    state = description.type == "offer" ? SignalingState::HaveRemoteOffer : SignalingState::Stable;
    co_return;
}

QCoro::Task<> FakePeerConnection::addIceCandidate(rtc::IceCandidate candidate) {
    failIfAsked("addIceCandidate");
    candidates.push_back(candidate);
    co_return;
}

QCoro::Task<std::vector<rtc::StatsReport>> FakePeerConnection::getStats() {
    failIfAsked("getStats");
    // Counted before the wait, so a test can see that a request is pending while it is held.
    ++statsRequests;
    std::vector<rtc::StatsReport> answer =
        stats;  // before waiting: the connection may be gone after
    if (m_heldStats) {
        const QFuture<void> released = m_heldStats->future();
        co_await released;
    }
    co_return answer;
}

void FakePeerConnection::holdStats() {
    // From here on every getStats() waits, until releaseStats() lets all of them go together.
    m_heldStats = std::make_shared<QPromise<void>>();
    m_heldStats->start();
}

void FakePeerConnection::holdDescriptions() {
    // Holds only setRemoteDescription(); local descriptions are set at once.
    m_heldDescriptions = std::make_shared<QPromise<void>>();
    m_heldDescriptions->start();
}

void FakePeerConnection::releaseDescriptions() {
    if (m_heldDescriptions) {
        // Ends the wait of every call made since the hold. Dropping the promise lets later calls
        // through, and a release without a hold does nothing.
        m_heldDescriptions->finish();
        m_heldDescriptions = nullptr;
    }
}

void FakePeerConnection::releaseStats() {
    if (m_heldStats) {
        m_heldStats->finish();
        m_heldStats = nullptr;
    }
}

QCoro::Task<> FakePeerConnection::close() {
    // Closing succeeds even on a broken connection. In the closed state requireState() refuses
    // every description.
    closed = true;
    state = SignalingState::Closed;
    co_return;
}

int FakePeerConnection::videoSenderCount() const {
    return static_cast<int>(
        std::count_if(sections.begin(), sections.end(), [](const auto& section) {
            // A section whose track was taken out, or whose direction is anything but SendRecv,
            // does not count as sending.
            return section->kind() == "video" && section->sent &&
                   section->direction == rtc::Direction::SendRecv;
        }));
}

// Counts the idle sections too, so next to videoSenderCount() it tells whether sections are reused
// or pile up.
int FakePeerConnection::videoSectionCount() const {
    return static_cast<int>(
        std::count_if(sections.begin(), sections.end(),
                      [](const auto& section) { return section->kind() == "video"; }));
}

QCoro::Task<rtc::PeerConnectionPtr> FakeEngine::createPeerConnection(Json iceConfiguration) {
    // Every request counts, also one that is held or fails, whereas iceConfigurations and
    // connections grow only on success. The failure is looked up after the wait, so a test can
    // still decide on it while the request is held.
    ++connectionRequests;
    co_await waitIfHeld("createPeerConnection");
    if (failing.contains("createPeerConnection")) {
        throw rtc::EngineError("fake createPeerConnection failure");
    }
    iceConfigurations.push_back(iceConfiguration);
    auto connection =
        std::make_shared<FakePeerConnection>(static_cast<int>(connections.size()) + 1);
    // Set before the caller gets the connection, so that even its first request can fail.
    connection->failing = failingOnNewConnections;
    connections.push_back(connection);
    co_return connection;
}

QCoro::Task<rtc::MediaStreamPtr> FakeEngine::getUserMedia(Json) {
    ++userMediaRequests;
    co_await waitIfHeld("getUserMedia");
    if (failing.contains("getUserMedia")) {
        throw rtc::EngineError("no microphone");
    }
    auto stream = std::make_shared<FakeStream>("local-mic");
    userMedia.push_back(stream);
    co_return stream;
}

QCoro::Task<rtc::MediaStreamPtr> FakeEngine::getDisplayMedia(Json constraints) {
    ++displayMediaRequests;
    co_await waitIfHeld("getDisplayMedia");
    // Counts the requests that got past the hold, whether they then succeed, fail or are
    // cancelled. The difference from displayMediaRequests is the number still waiting.
    ++displayMediaAnswered;
    if (failing.contains("getDisplayMedia")) {
        throw rtc::EngineError("capture refused");
    }
    if (failing.contains("getDisplayMedia:cancelled")) {
        throw rtc::CaptureCancelled();  // the desktop's chooser dismissed
    }
    displayConstraints.push_back(constraints);
    // The constraints were added just before, so the first stream is "screen-1". It has one video
    // track and no audio.
    auto stream =
        std::make_shared<FakeStream>("screen-" + std::to_string(displayConstraints.size()), 0, 1);
    displayMedia.push_back(stream);
    co_return stream;
}

void FakeEngine::hold(const std::string& request) {
    // Each request name has a promise of its own, so holding "getDisplayMedia" does not delay
    // "getUserMedia".
    auto& held = m_held[request];
    held = std::make_shared<QPromise<void>>();
    held->start();
}

void FakeEngine::release(const std::string& request) {
    // The entry is taken out before the promise finishes, so a request made as the waiting ones go
    // on is not held. A name that is not held gives an empty result and nothing happens.
    if (const auto held = m_held.extract(request)) {
        held.mapped()->finish();
    }
}

// Takes the name by value, as a coroutine may outlive the caller's argument. The future is fetched
// before waiting because release() removes the entry. A name that is not held passes straight
// through.
QCoro::Task<> FakeEngine::waitIfHeld(std::string request) {
    if (const auto held = m_held.find(request); held != m_held.end()) {
        const QFuture<void> released = held->second->future();
        co_await released;
    }
}

QCoro::Task<std::vector<rtc::DesktopSource>> FakeEngine::getDesktopSources(
    std::vector<rtc::DesktopSource::Kind>) {
    if (failing.contains("getDesktopSources")) {
        throw rtc::EngineError("no desktop");
    }
    // Returns a copy, so the test's list serves later requests as well. The kinds asked for do not
    // filter it.
    co_return std::vector(desktopSources);
}

}  // namespace talvoro::testing
