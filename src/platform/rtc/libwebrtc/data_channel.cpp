#include "platform/rtc/libwebrtc/data_channel.h"

#include "platform/ui_thread.h"

namespace talvoro::rtc::lw {

namespace {

// Messages on their way to the UI thread and not yet handled there. A peer that sends
// faster than the UI thread takes them loses the excess here, before it costs memory.
constexpr int kMostMessagesInFlight = 256;

}  // namespace

class Channel::Observer : public webrtc::DataChannelObserver {
public:
    Observer(std::weak_ptr<Channel> owner, webrtc::DataChannelInterface* native)
        : m_owner(std::move(owner)), m_native(native) {}

    // Called on the signaling thread.
    void OnStateChange() override {
        const auto state = m_native->state();
        if (state != webrtc::DataChannelInterface::kOpen &&
            state != webrtc::DataChannelInterface::kClosed) {
            return;
        }
        const bool open = state == webrtc::DataChannelInterface::kOpen;
        postToUiThread([owner = m_owner, open] {
            auto channel = owner.lock();
            if (!channel) {
                return;
            }
            auto& handler = open ? channel->m_handlers.onOpen : channel->m_handlers.onClose;
            if (handler) {
                handler();
            }
        });
    }

    // Called on the signaling thread.
    void OnMessage(const webrtc::DataBuffer& buffer) override {
        if (buffer.binary || m_inFlight->load() >= kMostMessagesInFlight) {
            return;
        }
        ++*m_inFlight;
        std::string text(buffer.data.cdata<char>(), buffer.size());
        postToUiThread([owner = m_owner, inFlight = m_inFlight, text = std::move(text)]() mutable {
            --*inFlight;
            auto channel = owner.lock();
            if (channel && channel->m_handlers.onText) {
                channel->m_handlers.onText(std::move(text));
            }
        });
    }

private:
    std::weak_ptr<Channel> m_owner;
    webrtc::DataChannelInterface* m_native;
    std::shared_ptr<std::atomic<int>> m_inFlight = std::make_shared<std::atomic<int>>(0);
};

Channel::Channel(::rtc::scoped_refptr<webrtc::DataChannelInterface> native)
    : m_native(std::move(native)) {}

std::shared_ptr<Channel> Channel::wrap(::rtc::scoped_refptr<webrtc::DataChannelInterface> native) {
    std::shared_ptr<Channel> channel(new Channel(std::move(native)));
    channel->m_observer = std::make_unique<Observer>(channel, channel->m_native.get());
    channel->m_native->RegisterObserver(channel->m_observer.get());
    // Opened before the observer came (a peer's channel, announced when its first message
    // was already on the way): told as if it opened now.
    if (channel->m_native->state() == webrtc::DataChannelInterface::kOpen) {
        channel->m_observer->OnStateChange();
    }
    return channel;
}

Channel::~Channel() {
    // Returns once the signaling thread runs no callback of the observer any more.
    m_native->UnregisterObserver();
    m_native->Close();
}

bool Channel::isOpen() const {
    return m_native->state() == webrtc::DataChannelInterface::kOpen;
}

bool Channel::send(const std::string& text) {
    return isOpen() && m_native->Send(webrtc::DataBuffer(text));
}

}  // namespace talvoro::rtc::lw
