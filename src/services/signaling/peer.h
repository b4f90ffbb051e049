// One remote user of the mesh: the peer connection to it, the order in which the steps of
// its negotiation run, and what this side keeps of that user's media.
//
// Its negotiation runs one step at a time: the peer's offers, answers and candidates in the
// order they came, then, once no offer is open, an offer that is wanted, and then the local
// changes of tracks, each of which may want one. Two offers that cross are settled by one rule that
// both sides follow: the polite side (the lower id) takes the other's offer after rolling back its
// own, and makes its change again afterwards; the impolite side ignores the other's.
#pragma once

#include <QTimer>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "common/json.h"
#include "platform/rtc/engine.h"
#include "platform/rtc/voice_level.h"
#include "services/signaling/dtls_role.h"

namespace talvoro {

// Why an ICE restart is wanted.
enum class IceRestart {
    WhileBroken,  // unless the path has come back by the time it is offered
    Now,          // whatever the path's state: this machine's addresses changed
};

struct NegotiationLimits {
    // An offer without an answer by then is rolled back and made again; the wait doubles
    // each time, up to 30 s, until an answer comes.
    std::chrono::milliseconds answerTimeout{5'000};
    // A peer names a few dozen candidates per ICE generation; thousands would only make the
    // engine check every address and port they name.
    std::size_t candidatesPerGeneration = 100;
    std::size_t candidates = 1'000;
};

class Peer : public std::enable_shared_from_this<Peer> {
public:
    using Id = std::string;
    // A change of the connection's tracks.
    using Operation = std::function<QCoro::Task<>()>;
    struct Context {
        std::function<void(const std::string& type, Json fields)> send;
        std::function<void(const std::string& line)> log;
        // The connection cannot negotiate again (a rollback failed, or the engine says so):
        // it wants replacing.
        std::function<void()> broken;
    };

    Peer(Id id, rtc::PeerConnectionPtr connection, bool polite, Context context,
         NegotiationLimits limits);
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    [[nodiscard]] const Id& id() const { return _id; }
    [[nodiscard]] const rtc::PeerConnectionPtr& connection() const { return _connection; }

    // The peer's messages. An offer or an answer that still waits its turn is replaced by a
    // newer one: only the latest can still be answered or applied.
    void receiveOffer(rtc::SessionDescription offer);
    void receiveAnswer(rtc::SessionDescription answer);
    void receiveCandidate(rtc::IceCandidate candidate);
    // Tells the peer that its offer is not taken, and why; the log says why once.
    void refuseOffer(const std::string& why);
    // The session id of the first description the peer sent on this connection.
    [[nodiscard]] const std::optional<std::string>& remoteSession() const { return _remoteSession; }

    // Local changes.
    void enqueue(Operation operation);
    // The first offer, or one the engine or an operation asked for, made before the next
    // operation runs. Asked while an offer is open, nothing: the engine asks again when
    // the connection is stable, and operations run only then.
    void offer();
    void restartIce(IceRestart when);
    // The path came back: a restart wanted while it was broken is not made.
    void cancelIceRestart();

    // An offer of either side is open, or a step of the negotiation is under way.
    [[nodiscard]] bool isNegotiating() const;
    [[nodiscard]] std::size_t queuedOperations() const { return _operations.size(); }
    [[nodiscard]] bool isClosed() const { return _closed; }
    // Drops whatever waits and closes the connection; a step under way ends at its next wait.
    void close();

    // What the service keeps of this peer's media.
    bool watched = false;                    // we asked for its screen
    std::optional<bool> shareChange;         // to make next: send our screen (true) or stop
    bool stopAsked = false;                  // a stop came since the last change was made
    std::optional<std::string> voiceStream;  // the id of its one audio stream
    // The level of its voice as played here, fed while `voiceTrack` (its wrapper) lives.
    std::shared_ptr<rtc::VoiceLevel> voiceLevel = std::make_shared<rtc::VoiceLevel>();
    rtc::MediaTrackPtr voiceTrack;
    QTimer iceRecovery;  // runs while its path is broken
    // Runs while its path works and its DTLS handshake is not done yet; waits this long.
    QTimer handshakeWatch;
    std::chrono::milliseconds handshakeWait{};
    // The certificate its connection's handshake proved, once one is done (inner none: an
    // unreadable one).
    std::optional<std::optional<std::string>> provenFingerprint;

private:
    struct Offer {
        static constexpr const char* kName = "offer";
        rtc::SessionDescription description;
    };
    struct Answer {
        static constexpr const char* kName = "answer";
        rtc::SessionDescription description;
    };
    struct Candidate {
        rtc::IceCandidate candidate;
    };
    struct Unanswered {};  // our offer's answer is overdue
    using Message = std::variant<Offer, Answer, Candidate, Unanswered>;

    void _log(const std::string& line) const { _context.log(line); }
    void _send(const std::string& type, Json payload) const;
    void _wake();
    QCoro::Task<> _run();
    [[nodiscard]] bool _noOfferOpen() const;
    QCoro::Task<> _handle(Message message);
    QCoro::Task<> _takeOffer(rtc::SessionDescription offer);
    QCoro::Task<> _takeAnswer(rtc::SessionDescription answer);
    QCoro::Task<> _takeCandidate(rtc::IceCandidate candidate);
    QCoro::Task<> _withdrawUnansweredOffer();
    QCoro::Task<> _makeOffer();
    void _ownOfferWithdrawn();
    void _negotiationFinished();
    void _noteGeneration(const rtc::SessionDescription& description);
    void _keepDtlsRole(rtc::SessionDescription& remote);
    void _noteDtlsRole(const rtc::SessionDescription& answer, bool answeredByUs);
    QCoro::Task<bool> _rollBack();
    // The connection wants replacing when `error` says it can negotiate no more.
    void _failed(const std::exception& error);
    void _replace();
    template <typename Kind>
    void _receiveReplacing(rtc::SessionDescription description);

    const Id _id;
    const rtc::PeerConnectionPtr _connection;
    const bool _polite;
    const Context _context;
    const NegotiationLimits _limits;

    std::deque<Message> _inbox;
    std::deque<Operation> _operations;
    bool _running = false;
    bool _closed = false;
    bool _offerWanted = false;
    std::optional<IceRestart> _iceRestart;      // wanted with the next offer
    std::optional<IceRestart> _offeredRestart;  // what the open offer of ours restarts
    QTimer _answerTimer;
    std::chrono::milliseconds _answerWait;
    bool _answerRefused = false;  // the engine refused the answer to our open offer

    std::optional<std::string> _remoteUfrag;
    std::size_t _generationCandidates = 0;
    std::size_t _allCandidates = 0;
    bool _candidatesDropped = false;

    std::optional<std::string> _remoteSession;
    std::optional<signaling::DtlsRole> _dtlsRole;  // once the first exchange has set it up
    bool _roleKeptLogged = false;
    std::string _lastRefusal;
};

using PeerPtr = std::shared_ptr<Peer>;

}  // namespace talvoro
