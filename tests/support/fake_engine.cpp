#include "fake_engine.h"

#include <QCoroFuture>
#include <algorithm>

namespace talvoro::testing {

using rtc::SignalingState;

FakeStream::FakeStream(std::string id, int audioCount, int videoCount) : m_id(std::move(id)) {
    for (int i = 0; i < audioCount; ++i) {
        audio.push_back(std::make_shared<FakeTrack>(m_id + "-audio" + std::to_string(i), "audio"));
    }
    for (int i = 0; i < videoCount; ++i) {
        video.push_back(std::make_shared<FakeTrack>(m_id + "-video" + std::to_string(i), "video"));
    }
}

void FakePeerConnection::failIfAsked(const std::string& request) const {
    if (failing.contains(request)) {
        throw rtc::EngineError("fake " + request + " failure");
    }
}

QCoro::Task<rtc::RtpSenderPtr> FakePeerConnection::addTrack(rtc::MediaTrackPtr track,
                                                            rtc::MediaStreamPtr stream) {
    failIfAsked("addTrack");
    auto sender = std::make_shared<FakeSender>(track);
    senders.push_back(sender);
    senderStreams.push_back(stream);
    co_return sender;
}

QCoro::Task<> FakePeerConnection::removeTrack(rtc::RtpSenderPtr sender) {
    failIfAsked("removeTrack");
    std::erase(senders, sender);
    co_return;
}

QCoro::Task<std::vector<rtc::RtpSenderPtr>> FakePeerConnection::getSenders() {
    failIfAsked("getSenders");
    co_return std::vector(senders);  // a copy: co_return moves from what it is given
}

QCoro::Task<rtc::SessionDescription> FakePeerConnection::createOffer(rtc::OfferOptions options) {
    failIfAsked("createOffer");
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

QCoro::Task<> FakePeerConnection::setLocalDescription(rtc::SessionDescription description) {
    failIfAsked("setLocalDescription");
    localDescriptions.push_back(description);
    state = description.type == "offer" ? SignalingState::HaveLocalOffer : SignalingState::Stable;
    co_return;
}

QCoro::Task<> FakePeerConnection::setRemoteDescription(rtc::SessionDescription description) {
    failIfAsked("setRemoteDescription");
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
    m_heldStats = std::make_shared<QPromise<void>>();
    m_heldStats->start();
}

void FakePeerConnection::releaseStats() {
    if (m_heldStats) {
        m_heldStats->finish();
        m_heldStats = nullptr;
    }
}

QCoro::Task<> FakePeerConnection::close() {
    closed = true;
    state = SignalingState::Closed;
    co_return;
}

int FakePeerConnection::videoSenderCount() const {
    return static_cast<int>(std::count_if(senders.begin(), senders.end(), [](const auto& sender) {
        return sender->track() && sender->track()->kind() == "video";
    }));
}

QCoro::Task<rtc::PeerConnectionPtr> FakeEngine::createPeerConnection(Json iceConfiguration) {
    if (failing.contains("createPeerConnection")) {
        throw rtc::EngineError("fake createPeerConnection failure");
    }
    iceConfigurations.push_back(iceConfiguration);
    auto connection =
        std::make_shared<FakePeerConnection>(static_cast<int>(connections.size()) + 1);
    connection->failing = failingOnNewConnections;
    connections.push_back(connection);
    co_return connection;
}

QCoro::Task<rtc::MediaStreamPtr> FakeEngine::getUserMedia(Json) {
    if (failing.contains("getUserMedia")) {
        throw rtc::EngineError("no microphone");
    }
    co_return std::make_shared<FakeStream>("local-mic");
}

QCoro::Task<rtc::MediaStreamPtr> FakeEngine::getDisplayMedia(Json constraints) {
    if (failing.contains("getDisplayMedia")) {
        throw rtc::EngineError("capture refused");
    }
    displayConstraints.push_back(constraints);
    co_return std::make_shared<FakeStream>("screen-" + std::to_string(displayConstraints.size()), 0,
                                           1);
}

QCoro::Task<std::vector<rtc::DesktopSource>> FakeEngine::getDesktopSources(
    std::vector<rtc::DesktopSource::Kind>) {
    if (failing.contains("getDesktopSources")) {
        throw rtc::EngineError("no desktop");
    }
    co_return std::vector(desktopSources);
}

}  // namespace talvoro::testing
