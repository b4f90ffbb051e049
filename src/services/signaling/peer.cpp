#include "services/signaling/peer.h"

#include <QScopeGuard>

#include "common/detached_task.h"
#include "common/printable_text.h"
#include "services/signaling/bundled_candidates.h"
#include "services/signaling/protocol.h"

namespace talvoro {

using signaling::descriptionPayload;
using signaling::withoutBundledCandidates;

namespace {

constexpr std::chrono::milliseconds kLongestAnswerWait{30'000};

// An engine's refusal of what the peer sent may quote it: escaped and cut for the log.
std::string refusal(const std::exception& error) {
    return printable(error.what(), 200).toStdString();
}

}  // namespace

Peer::Peer(Id id, rtc::PeerConnectionPtr connection, bool polite, Context context,
           NegotiationLimits limits)
    : _id(std::move(id)),
      _connection(std::move(connection)),
      _polite(polite),
      _context(std::move(context)),
      _limits(limits),
      _answerWait(limits.answerTimeout) {
    _answerTimer.setSingleShot(true);
    handshakeWatch.setSingleShot(true);
    QObject::connect(&_answerTimer, &QTimer::timeout, [this] {
        _inbox.push_back(Unanswered{});
        _wake();
    });
}

Peer::~Peer() {
    close();
}

void Peer::close() {
    if (std::exchange(_closed, true)) {
        return;
    }
    _inbox.clear();
    _operations.clear();
    _answerTimer.stop();
    iceRecovery.stop();
    handshakeWatch.stop();
    voiceTrack.reset();            // its meter stops listening with the call
    _connection->setHandlers({});  // engine events must not reach a peer that is gone
    startDetached(_connection->close(), [log = _context.log, id = _id](const std::string& error) {
        log("Closing the connection to " + id + " failed: " + error);
    });
}

// A step that resumes after the peer closed (it left, or the call ended) sends nothing.
void Peer::_send(const std::string& type, Json payload) const {
    if (!_closed) {
        _context.send(type, {{"targetId", _id}, {"payload", std::move(payload)}});
    }
}

void Peer::receiveOffer(rtc::SessionDescription offer) {
    _receiveReplacing<Offer>(std::move(offer));
}

void Peer::receiveAnswer(rtc::SessionDescription answer) {
    _receiveReplacing<Answer>(std::move(answer));
}

template <typename Kind>
void Peer::_receiveReplacing(rtc::SessionDescription description) {
    // Noted on arrival, not when applied, so that candidates behind a description still waiting
    // count towards its generation.
    _noteGeneration(description);
    for (Message& waiting : _inbox) {
        if (auto* earlier = std::get_if<Kind>(&waiting)) {
            _log(std::string("Replacing a waiting ") + Kind::kName + " from " + _id);
            // The newer description takes the older one's place in the inbox. No wake is needed: a
            // message still waiting means that the loop is running and will reach it.
            earlier->description = std::move(description);
            return;
        }
    }
    _inbox.push_back(Kind{std::move(description)});
    _wake();
}

// Candidates are counted as they come, so that a flood costs neither work nor memory.
void Peer::receiveCandidate(rtc::IceCandidate candidate) {
    // With the default limits, the 101st candidate of a generation is dropped. The total is never
    // reset, so after ten full generations of 100 every further one is dropped as well.
    if (_generationCandidates >= _limits.candidatesPerGeneration ||
        _allCandidates >= _limits.candidates) {
        if (!std::exchange(_candidatesDropped, true)) {
            _log("Dropping further candidates from " + _id + ": it has named too many");
        }
        return;
    }
    ++_generationCandidates;
    ++_allCandidates;
    _inbox.push_back(Candidate{std::move(candidate)});
    _wake();
}

void Peer::refuseOffer(const std::string& why) {
    if (why != std::exchange(_lastRefusal, why)) {
        _log("Refusing the offer of " + _id + ": " + why);
    }
    _send("offer-refused", {{"reason", why}});
}

void Peer::_noteGeneration(const rtc::SessionDescription& description) {
    if (!_remoteSession) {
        _remoteSession = signaling::sessionId(description.sdp.value_or(""));
    }
    std::optional<std::string> ufrag = signaling::iceUfrag(description.sdp.value_or(""));
    if (ufrag && ufrag != _remoteUfrag) {
        _remoteUfrag = std::move(ufrag);
        _generationCandidates = 0;
        _candidatesDropped = false;
    }
}

void Peer::enqueue(Operation operation) {
    _operations.push_back(std::move(operation));
    _wake();
}

void Peer::offer() {
    if (!_noOfferOpen()) {
        // The engine asks again once the connection is stable, if it still needs to: an
        // offer made for this one would mostly repeat the open one.
        _log("Renegotiation needed for " + _id + " while an offer is open; asked again after");
        return;
    }
    // A flag, not a count: several requests before the next offer are met by that one offer.
    _offerWanted = true;
    _wake();
}

void Peer::restartIce(IceRestart when) {
    // A waiting `Now` is not weakened to `WhileBroken`, which `cancelIceRestart` could then drop.
    if (!_iceRestart || when == IceRestart::Now) {
        _iceRestart = when;
    }
    _wake();
}

void Peer::cancelIceRestart() {
    // Touches only a restart not yet offered. One already in the open offer is kept in
    // `_offeredRestart`.
    if (_iceRestart == IceRestart::WhileBroken) {
        _iceRestart.reset();
    }
}

bool Peer::isNegotiating() const {
    // `_running` counts too, since the state is still stable while an offer is being created.
    return _running || !_noOfferOpen();
}

// No state yet is a connection before its first offer: nothing is open.
bool Peer::_noOfferOpen() const {
    const auto state = _connection->signalingState();
    return !state || *state == rtc::SignalingState::Stable;
}

void Peer::_wake() {
    if (!_running && !_closed) {
        // A QCoro task starts at once, so `_running` is set before a second wake can start another
        // loop; the running one finds the new work on its next turn.
        startDetached(_run(), [log = _context.log, id = _id](const std::string& error) {
            log("Negotiation with " + id + " stopped: " + error);
        });
    }
}

// The one place where steps are taken, so that no two of them ever interleave.
QCoro::Task<> Peer::_run() {
    const auto keepAlive = shared_from_this();
    _running = true;
    // Reset however the loop ends, or a step that threw would leave the peer never woken again.
    const auto stopped = qScopeGuard([this] { _running = false; });
    while (!_closed) {
        if (!_inbox.empty()) {
            Message message = std::move(_inbox.front());
            _inbox.pop_front();
            co_await _handle(std::move(message));
        } else if (!_noOfferOpen()) {
            break;  // our offer waits for its answer
        } else if (_offerWanted || _iceRestart) {
            co_await _makeOffer();
        } else if (!_operations.empty()) {
            Operation operation = std::move(_operations.front());
            _operations.pop_front();
            _log("Executing queued operation for " + _id);
            try {
                co_await operation();
            } catch (const std::exception& error) {
                _log("Queued operation for " + _id + " failed: " + error.what());
            }
        } else {
            break;
        }
    }
}

QCoro::Task<> Peer::_handle(Message message) {
    if (auto* offer = std::get_if<Offer>(&message)) {
        co_await _takeOffer(std::move(offer->description));
    } else if (auto* answer = std::get_if<Answer>(&message)) {
        co_await _takeAnswer(std::move(answer->description));
    } else if (auto* candidate = std::get_if<Candidate>(&message)) {
        co_await _takeCandidate(std::move(candidate->candidate));
    } else {
        co_await _withdrawUnansweredOffer();
    }
}

QCoro::Task<> Peer::_takeOffer(rtc::SessionDescription offer) {
    bool applied = false;
    try {
        const auto state = _connection->signalingState();
        if (state == rtc::SignalingState::HaveLocalOffer) {
            if (!_polite) {
                _log("Ignoring the offer of " + _id + ": it crossed ours, which goes first");
                co_return;
            }
            _log("Offers crossed with " + _id + ": taking theirs, ours follows");
            co_await _connection->setLocalDescription(rtc::rollback());
            _ownOfferWithdrawn();
        } else if (state && state != rtc::SignalingState::Stable) {
            _log("Handling offer in non-stable state: " + rtc::toString(*state));
        }
        _keepDtlsRole(offer);
        co_await _connection->setRemoteDescription(std::move(offer));
        applied = true;
        const rtc::SessionDescription answer = co_await _connection->createAnswer();
        co_await _connection->setLocalDescription(answer);
        _log("Sending answer to " + _id);
        _send("answer", descriptionPayload(rtc::SessionDescription{
                            withoutBundledCandidates(answer.sdp.value_or("")), answer.type}));
        _noteDtlsRole(answer, true);
        _negotiationFinished();
        co_return;
    } catch (const std::exception& error) {
        _log("Handle offer error: " + refusal(error));
        _failed(error);
        if (!applied && !_closed) {
            refuseOffer(refusal(error));  // else the offerer would wait for an answer
        }
    }
    // An offer taken but not answered would hold the connection in have-remote-offer.
    if (applied && !_closed &&
        _connection->signalingState() == rtc::SignalingState::HaveRemoteOffer) {
        co_await _rollBack();
    }
}

// A rollback that fails leaves the connection where no later exchange can start.
QCoro::Task<bool> Peer::_rollBack() {
    try {
        co_await _connection->setLocalDescription(rtc::rollback());
        co_return true;
    } catch (const std::exception& error) {
        _log(std::string("Rollback error: ") + error.what());
    }
    _replace();
    co_return false;
}

void Peer::_failed(const std::exception& error) {
    if (dynamic_cast<const rtc::ConnectionBroken*>(&error) != nullptr) {
        _replace();
    }
}

void Peer::_replace() {
    if (!_closed && _context.broken) {
        _context.broken();
    }
}

// Where the established role would flip, the peer is taken to mean the one in use, as
// libwebrtc peers answer and offer.
void Peer::_keepDtlsRole(rtc::SessionDescription& remote) {
    if (!_dtlsRole || !remote.sdp) {
        return;
    }
    if (signaling::keepDtlsRole(*remote.sdp, remote.type == "offer", *_dtlsRole) &&
        !std::exchange(_roleKeptLogged, true)) {
        _log("Keeping the DTLS role with " + _id + ": its " + remote.type.value_or("") +
             " would reverse it");
    }
}

void Peer::_noteDtlsRole(const rtc::SessionDescription& answer, bool answeredByUs) {
    if (!_dtlsRole) {
        _dtlsRole = signaling::negotiatedDtlsRole(answer.sdp.value_or(""), answeredByUs);
    }
}

QCoro::Task<> Peer::_takeAnswer(rtc::SessionDescription answer) {
    if (_connection->signalingState() != rtc::SignalingState::HaveLocalOffer) {
        _log("Ignoring an answer from " + _id + ": no offer of ours is open");
        co_return;
    }
    try {
        _keepDtlsRole(answer);
        const rtc::SessionDescription taken = answer;
        co_await _connection->setRemoteDescription(std::move(answer));
        _log("Negotiation complete (Answer received)");
        _noteDtlsRole(taken, false);
        _negotiationFinished();
    } catch (const std::exception& error) {
        // The offer stays open until its wait runs out, and is made again then.
        _log("Handle answer error: " + refusal(error));
        _answerRefused = true;
        _failed(error);
    }
}

QCoro::Task<> Peer::_takeCandidate(rtc::IceCandidate candidate) {
    try {
        co_await _connection->addIceCandidate(std::move(candidate));
    } catch (const std::exception& error) {
        _log("Candidate from " + _id + " refused: " + refusal(error));
    }
}

// An offer the server lost, or one the other side ignored because it crossed its own.
QCoro::Task<> Peer::_withdrawUnansweredOffer() {
    if (_connection->signalingState() != rtc::SignalingState::HaveLocalOffer) {
        // Answered meanwhile; or the engine let our offer go with an answer it refused, and
        // what the offer carried is offered again.
        if (std::exchange(_answerRefused, false)) {
            _log("The answer of " + _id + " was refused: offering again");
            _answerWait = std::min(_answerWait * 2, kLongestAnswerWait);
            _ownOfferWithdrawn();
        }
        co_return;
    }
    _log("No answer from " + _id + ": offering again");
    _answerWait = std::min(_answerWait * 2, kLongestAnswerWait);
    const bool rolledBack = co_await _rollBack();  // GCC 12 leaks a task awaited in a condition
    if (rolledBack) {
        _ownOfferWithdrawn();
    }
}

QCoro::Task<> Peer::_makeOffer() {
    const bool first = !_connection->signalingState();
    const std::optional<IceRestart> restart = std::exchange(_iceRestart, std::nullopt);
    _offerWanted = false;
    _answerRefused = false;
    _log(first     ? "Creating initial offer for " + _id
         : restart ? "Restarting ICE with " + _id
                   : "Renegotiation started for " + _id);
    try {
        const rtc::SessionDescription offer =
            co_await _connection->createOffer(rtc::OfferOptions{.iceRestart = restart.has_value()});
        co_await _connection->setLocalDescription(offer);
        _offeredRestart = restart;
        _log("Sending offer to " + _id + " (" +
             std::to_string(signaling::mediaSectionCount(offer.sdp.value_or(""))) +
             " media sections)");
        _send("offer", descriptionPayload(offer));
        _answerTimer.start(_answerWait);
    } catch (const std::exception& error) {
        const char* what = first     ? "Initial offer error: "
                           : restart ? "ICE restart error: "
                                     : "Renegotiation error: ";
        _log(what + std::string(error.what()));
        _failed(error);
    }
}

// Our offer is gone without an answer: what it carried is offered again.
void Peer::_ownOfferWithdrawn() {
    _answerTimer.stop();
    _offerWanted = true;
    if (_offeredRestart && !_iceRestart) {
        // The restart returns with its reason, so a `WhileBroken` one can still be cancelled
        // before the new offer, which then goes out as a plain renegotiation.
        _iceRestart = _offeredRestart;
    }
    _offeredRestart.reset();
}

// Both descriptions are set: the connection is stable again.
void Peer::_negotiationFinished() {
    _answerTimer.stop();
    _answerRefused = false;
    _answerWait = _limits.answerTimeout;
    _offeredRestart.reset();
}

}  // namespace talvoro
