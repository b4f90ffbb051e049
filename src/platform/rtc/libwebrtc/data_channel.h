// A data channel over libwebrtc's. Its observer runs on the signaling thread and posts each
// event to the UI thread, where events of a channel that is gone are dropped.
#pragma once

#include <api/data_channel_interface.h>
#include <atomic>
#include <memory>

#include "platform/rtc/engine.h"

namespace talvoro::rtc::lw {

class Channel : public DataChannel, public std::enable_shared_from_this<Channel> {
public:
    // Called on the UI thread.
    static std::shared_ptr<Channel> wrap(::rtc::scoped_refptr<webrtc::DataChannelInterface> native);
    ~Channel() override;

    void setHandlers(Handlers handlers) override { m_handlers = std::move(handlers); }
    std::string label() const override { return m_native->label(); }
    bool isOpen() const override;
    bool send(const std::string& text) override;
    std::uint64_t bufferedAmount() const override { return m_native->buffered_amount(); }

private:
    class Observer;
    explicit Channel(::rtc::scoped_refptr<webrtc::DataChannelInterface> native);

    ::rtc::scoped_refptr<webrtc::DataChannelInterface> m_native;
    std::unique_ptr<Observer> m_observer;
    Handlers m_handlers;
};

}  // namespace talvoro::rtc::lw
