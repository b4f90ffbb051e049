// Text chat over each peer connection's data channel: the text never passes through the
// signaling server. One message is {"type": "chat", "text": TEXT} as one text message of
// the channel; anything else on the channel is ignored, so that either side may add kinds.
//
// Everything runs on the UI thread.
#pragma once

#include <QObject>
#include <QTimer>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "platform/rtc/engine.h"

namespace talvoro {

struct ChatLimits {
    // Of UTF-8, refused by the sender and dropped by the receiver above it.
    std::size_t longestText = 4096;
    // A message for a peer whose channel is not open yet waits this long for it.
    std::chrono::milliseconds openWait{10'000};
    // Messages a peer may send at once, and then per second: more is dropped, so that a
    // flood costs the receiver next to nothing. A person typing stays far below it.
    double burst = 20;
    double perSecond = 5;
};

// Why a message is not sent.
namespace chat_refusal {
inline constexpr const char* kEmpty = "empty";
inline constexpr const char* kTooLong = "too-long";
inline constexpr const char* kNotUtf8 = "not-utf8";
inline constexpr const char* kTooFast = "too-fast";
}  // namespace chat_refusal

enum class ChatDelivery {
    Sent,          // handed to the peer's open channel
    Pending,       // waits for the peer's channel to open
    NotDelivered,  // the channel did not open in time, or the peer left
};

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or values beyond U+10FFFF).
bool isValidUtf8(std::string_view text);

// `text` (valid UTF-8) as a chat shows it: controls but line breaks and tabs, bidirectional
// embeddings, overrides, isolates and marks, and invisible zero-width characters taken out,
// so that a message can neither reorder nor hide what is around it. A joiner between two
// visible characters stays (emoji sequences need it).
std::string displayableChatText(std::string_view text);

class Chat : public QObject {
    Q_OBJECT
public:
    using PeerId = std::string;
    using MessageId = std::uint64_t;
    struct Refused {
        std::string reason;  // one of chat_refusal
    };

    explicit Chat(ChatLimits limits = {}, QObject* parent = nullptr);
    ~Chat() override;

    // A peer of the call; later messages go to it too.
    void addPeer(const PeerId& peerId);
    // A channel to the peer, ours or one it opened. Messages go on the first open one.
    void addChannel(const PeerId& peerId, rtc::DataChannelPtr channel);
    // The peer's connection was replaced: its channels go, what waits for it stays.
    void dropChannels(const PeerId& peerId);
    // The peer left: what waits for it is not delivered.
    void removePeer(const PeerId& peerId);
    void removeAllPeers();

    // Sends `text` to every peer; the delivery to each is reported with `onDelivery`, the
    // first time before this returns.
    std::variant<MessageId, Refused> send(const std::string& text);

    // A message received, its text displayable.
    std::function<void(const PeerId& from, const std::string& text)> onMessage;
    std::function<void(MessageId, const PeerId& to, ChatDelivery)> onDelivery;
    std::function<void(const std::string& line)> log;

private:
    struct Waiting {
        MessageId id;
        std::string wire;
        std::chrono::steady_clock::time_point deadline;
    };
    struct RateBucket {
        double tokens;
        std::chrono::steady_clock::time_point refilled;
        // Takes one message's worth; false when there is none left.
        bool take(const ChatLimits& limits);
    };
    struct PeerChat {
        std::vector<rtc::DataChannelPtr> channels;
        std::deque<Waiting> waiting;
        RateBucket received;
        bool throttleLogged = false;
        std::unique_ptr<QTimer> openTimer;
    };

    PeerChat* _peer(const PeerId& peerId);
    bool _sendOn(PeerChat& peer, const std::string& wire);
    void _flush(const PeerId& peerId);
    void _expire(const PeerId& peerId);
    void _armTimer(PeerChat& peer);
    void _receive(const PeerId& peerId, const std::string& wire);
    void _log(const std::string& line) const;

    const ChatLimits _limits;
    std::map<PeerId, PeerChat> _peers;
    RateBucket _sent;
    MessageId _lastId = 0;
};

}  // namespace talvoro
