/*
 * Carries chat messages between the call's peers, with one record per peer for its channels,
 * waiting messages, rate bucket and timer. A message to send is checked, wrapped in JSON and
 * handed to the first open channel that takes it, or else queued with a deadline. The queue is
 * emptied by _flush when a channel opens and by _expire when the deadline passes; both look the
 * peer up again after a callback. A received message passes the rate limit, the size checks and
 * the parser before its cleaned text reaches onMessage.
 */
#include "services/signaling/chat.h"

#include <algorithm>
#include <optional>

#include "common/json.h"
#include "common/printable_text.h"

namespace talvoro {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kChatType = "chat";

// Decodes the character at `at`, or none where the bytes are not well-formed UTF-8.
std::optional<char32_t> decodeAt(std::string_view text, std::size_t& at) {
    // Plain char may be signed, which would break the comparisons and shifts below.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    char32_t value = 0;
    char32_t smallest = 0;
    if (lead < 0x80) {
        // `at` moves only past a character that was decoded. After a failure it stays on the bad
        // byte, and the caller decides how to go on.
        ++at;
        return lead;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, value = lead & 0x1F, smallest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, value = lead & 0x0F, smallest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, value = lead & 0x07, smallest = 0x10000;
    } else {
        return std::nullopt;
    }
    // Catches a sequence cut off by the end of the text. The subtraction needs `at` to be inside
    // the text, which both callers' loops ensure.
    if (text.size() - at < length) {
        return std::nullopt;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) {
            return std::nullopt;
        }
        // Each continuation byte adds six bits: E2 82 AC starts as 2, becomes 0x82 and then
        // 0x20AC, the euro sign.
        value = (value << 6) | (byte(at + i) & 0x3F);
    }
    // `smallest` turns away overlong forms: C0 AF decodes to 0x2F, which is below 0x80 and belongs
    // in one byte. Four bytes can hold values past 0x10FFFF, hence the upper bound.
    if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return std::nullopt;
    }
    at += length;
    return value;
}

// The reverse of decodeAt, for values it has accepted; nothing is checked again here. U+00E9
// becomes C3 A9.
void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

bool isBidiMark(char32_t c) {
    return c == 0x200E || c == 0x200F || c == 0x061C;  // LRM, RLM, ALM
}

bool isZeroWidthSpace(char32_t c) {
    return c == 0x200B || c == 0x2060 || c == 0xFEFF || c == 0x180E;
}

bool isJoiner(char32_t c) {
    return c == 0x200C || c == 0x200D;  // ZWNJ, ZWJ
}

// A text made only of spaces and line breaks says nothing.
bool isBlank(std::string_view text) {
    // True for an empty text as well, so neither send nor _receive tests for that separately.
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; });
}

}  // namespace

bool isValidUtf8(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        if (!decodeAt(text, at)) {
            return false;
        }
    }
    return true;
}

std::string displayableChatText(std::string_view text) {
    std::string shown;
    shown.reserve(text.size());
    std::size_t at = 0;
    bool afterJoiner = false;
    while (at < text.size()) {
        const std::optional<char32_t> c = decodeAt(text, at);
        if (!c) {
            shown += "\xEF\xBF\xBD";  // U+FFFD
            // decodeAt did not move, so one byte is skipped here; without this the loop would
            // never end. Each bad byte gets its own replacement character.
            ++at;
            afterJoiner = false;
            continue;
        }
        const bool lineBreakOrTab = *c == '\n' || *c == '\t';
        if ((isInvisibleControl(*c) && !lineBreakOrTab) || isBidiMark(*c) || isZeroWidthSpace(*c) ||
            (isJoiner(*c) && afterJoiner)) {
            // afterJoiner is left as it was, so a removed character between two joiners does not
            // save the second one.
            continue;
        }
        afterJoiner = isJoiner(*c);
        appendUtf8(shown, *c);
    }
    return shown;
}

// A token bucket refilled on demand from the time passed, so it needs no timer. With 5 per second,
// an empty bucket holds 0.5 after 100 ms and refuses, and holds 1 after 200 ms and lets one
// message through. A refused call keeps the fraction gained so far, and a long silence never saves
// up more than `burst`.
bool Chat::RateBucket::take(const ChatLimits& limits) {
    const auto now = Clock::now();
    const double seconds = std::chrono::duration<double>(now - refilled).count();
    tokens = std::min(limits.burst, tokens + seconds * limits.perSecond);
    refilled = now;
    if (tokens < 1) {
        return false;
    }
    tokens -= 1;
    return true;
}

Chat::Chat(ChatLimits limits, QObject* parent)
    : QObject(parent), _limits(limits), _sent{limits.burst, Clock::now()} {}

// A channel may outlive the chat in a connection still closing: its handlers point here.
Chat::~Chat() {
    for (const auto& [peerId, peer] : _peers) {
        for (const auto& channel : peer.channels) {
            channel->setHandlers({});
        }
    }
}

void Chat::_log(const std::string& line) const {
    if (log) {
        log(line);
    }
}

// Null for an unknown peer. Map entries do not move, so the pointer holds until that peer is
// erased.
Chat::PeerChat* Chat::_peer(const PeerId& peerId) {
    const auto found = _peers.find(peerId);
    return found != _peers.end() ? &found->second : nullptr;
}

void Chat::addPeer(const PeerId& peerId) {
    // Adding a known peer again keeps its queue, bucket and timer; addChannel relies on this.
    if (_peers.contains(peerId)) {
        return;
    }
    PeerChat& peer = _peers[peerId];
    peer.received = {_limits.burst, Clock::now()};
    // Owned by the record, so erasing the peer ends its timer too.
    peer.openTimer = std::make_unique<QTimer>();
    peer.openTimer->setSingleShot(true);
    QObject::connect(peer.openTimer.get(), &QTimer::timeout, this,
                     [this, peerId] { _expire(peerId); });
}

void Chat::addChannel(const PeerId& peerId, rtc::DataChannelPtr channel) {
    addPeer(peerId);
    // Ours and the peer's one are all a chat needs; each more would hold memory and handlers
    // for a peer that opens them by the thousand. Dropped, the channel closes.
    constexpr std::size_t kMostChannels = 4;
    if (_peer(peerId)->channels.size() >= kMostChannels) {
        _log("Closing a further data channel from " + peerId);
        return;
    }
    // The handlers hold the channel weakly: the peer's record owns it.
    std::weak_ptr<rtc::DataChannel> weak = channel;
    // The handlers carry the peer's id, not its record, and look the record up when they run,
    // since the peer may have been removed by then.
    channel->setHandlers({
        .onOpen = [this, peerId] { _flush(peerId); },
        .onText = [this, peerId](std::string text) { _receive(peerId, text); },
        .onClose =
            [this, peerId, weak] {
                if (PeerChat* peer = _peer(peerId)) {
                    std::erase_if(peer->channels,
                                  [&](const rtc::DataChannelPtr& c) { return c == weak.lock(); });
                }
            },
    });
    _peer(peerId)->channels.push_back(std::move(channel));
    // Covers a channel that was already open when it was added.
    _flush(peerId);
}

void Chat::dropChannels(const PeerId& peerId) {
    if (PeerChat* peer = _peer(peerId)) {
        for (const auto& channel : peer->channels) {
            // Handlers go before the channels do, so that a close reported during clear() cannot
            // reach onClose and erase from the same vector.
            channel->setHandlers({});
        }
        peer->channels.clear();
    }
}

void Chat::removePeer(const PeerId& peerId) {
    dropChannels(peerId);
    const auto found = _peers.find(peerId);
    if (found == _peers.end()) {
        return;
    }
    // The queue is taken out and the record erased before any handler runs, so a handler already
    // finds the peer gone.
    std::deque<Waiting> waiting = std::move(found->second.waiting);
    _peers.erase(found);
    for (const Waiting& message : waiting) {
        if (onDelivery) {
            onDelivery(message.id, peerId, ChatDelivery::NotDelivered);
        }
    }
}

void Chat::removeAllPeers() {
    while (!_peers.empty()) {
        removePeer(_peers.begin()->first);
    }
}

std::variant<Chat::MessageId, Chat::Refused> Chat::send(const std::string& text) {
    if (!isValidUtf8(text)) {
        return Refused{chat_refusal::kNotUtf8};
    }
    if (text.size() > _limits.longestText) {
        return Refused{chat_refusal::kTooLong};
    }
    if (isBlank(text)) {
        return Refused{chat_refusal::kEmpty};
    }
    // The same limit as every receiver's, so that what leaves here is never dropped there.
    if (!_sent.take(_limits)) {
        // Checked last, so a text refused for its content costs no token. One call takes one
        // token, however many peers it goes to.
        return Refused{chat_refusal::kTooFast};
    }
    const MessageId id = ++_lastId;
    const std::string wire = Json{{"type", kChatType}, {"text", text}}.dump();
    for (auto& [peerId, peer] : _peers) {
        // A new message must not overtake those still waiting, so it is sent directly only when
        // the queue is empty.
        if (peer.waiting.empty() && _sendOn(peer, wire)) {
            if (onDelivery) {
                onDelivery(id, peerId, ChatDelivery::Sent);
            }
            continue;
        }
        // Every message waits equally long, so the queue is also in order of deadline, and
        // _armTimer and _expire need to look only at its front.
        peer.waiting.push_back({id, wire, Clock::now() + _limits.openWait});
        _armTimer(peer);
        if (onDelivery) {
            onDelivery(id, peerId, ChatDelivery::Pending);
        }
    }
    return id;
}

// Tries the channels in the order they were added; one that is open but refuses the message leaves
// it to the next. True means that a channel took it, not that the peer received it.
bool Chat::_sendOn(PeerChat& peer, const std::string& wire) {
    for (const auto& channel : peer.channels) {
        if (channel->isOpen() && channel->send(wire)) {
            return true;
        }
    }
    return false;
}

// In the order they were written, while the channel takes them.
void Chat::_flush(const PeerId& peerId) {
    PeerChat* peer = _peer(peerId);
    while (peer != nullptr && !peer->waiting.empty() &&
           _sendOn(*peer, peer->waiting.front().wire)) {
        const MessageId id = peer->waiting.front().id;
        // Removed before the handler is called, so that a handler which sends or flushes again
        // does not meet this message a second time.
        peer->waiting.pop_front();
        if (onDelivery) {
            onDelivery(id, peerId, ChatDelivery::Sent);
        }
        peer = _peer(peerId);  // a handler may have removed it
    }
    if (peer != nullptr) {
        _armTimer(*peer);
    }
}

void Chat::_armTimer(PeerChat& peer) {
    if (peer.waiting.empty()) {
        peer.openTimer->stop();
        return;
    }
    // Rounded down to whole milliseconds, so the timer may fire slightly early; _expire then finds
    // nothing due and arms it again. A deadline already past counts as zero.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        peer.waiting.front().deadline - Clock::now());
    peer.openTimer->start(std::max(left, std::chrono::milliseconds(0)));
}

void Chat::_expire(const PeerId& peerId) {
    PeerChat* peer = _peer(peerId);
    // Several messages may be due at once. The loop stops at the first whose time has not come.
    while (peer != nullptr && !peer->waiting.empty() &&
           peer->waiting.front().deadline <= Clock::now()) {
        const MessageId id = peer->waiting.front().id;
        peer->waiting.pop_front();
        if (onDelivery) {
            onDelivery(id, peerId, ChatDelivery::NotDelivered);
        }
        peer = _peer(peerId);
    }
    if (peer != nullptr) {
        _armTimer(*peer);
    }
}

void Chat::_receive(const PeerId& peerId, const std::string& wire) {
    PeerChat* peer = _peer(peerId);
    if (peer == nullptr) {
        return;
    }
    // Comes before any look at the content, so a flood costs little more than this check. Messages
    // ignored further down have used up a token too.
    if (!peer->received.take(_limits)) {
        // One line in the log for each run of dropped messages; the next accepted message resets
        // the flag.
        if (!std::exchange(peer->throttleLogged, true)) {
            _log("Dropping chat messages from " + peerId + ": it sends too fast");
        }
        return;
    }
    peer->throttleLogged = false;
    // Escapes make a message at most six times its text, and a little more for the rest.
    if (wire.size() > _limits.longestText * 6 + 64 || nestingDepth(wire) > kMaxNesting) {
        // With the default limit of 4096 the bound is 24640 bytes. Both tests work on the raw
        // text, before the parser builds anything from it.
        return;
    }
    const Json message = Json::parse(wire, nullptr, false);  // invalid UTF-8 fails here too
    const Json* type = member(message, "type");
    const Json* text = member(message, "text");
    if (type == nullptr || *type != kChatType || text == nullptr || !text->is_string()) {
        return;
    }
    const auto& content = text->get_ref<const std::string&>();
    // The bound on the wire is loose, since a text without escapes fits in it several times over;
    // the real limit applies to the decoded text.
    if (content.size() > _limits.longestText || isBlank(content)) {
        return;
    }
    if (onMessage) {
        onMessage(peerId, displayableChatText(content));
    }
}

}  // namespace talvoro
