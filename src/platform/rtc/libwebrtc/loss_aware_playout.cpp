#include "platform/rtc/libwebrtc/loss_aware_playout.h"

#include <api/make_ref_counted.h>
#include <api/stats/rtcstats_objects.h>

#include <map>
#include <string>

namespace talvoro::rtc::lw {

namespace {

constexpr webrtc::TimeDelta kPeriod = webrtc::TimeDelta::Seconds(1);
// A second with more of its packets lost than this is a lossy one.
constexpr double kLossy = 0.02;
// Each packet carries the three frames before it: the last copy of a lost frame comes
// 60 ms after the frame would have, and a jitter buffer of 80 ms still has it in time.
constexpr double kWaitSeconds = 0.08;
// The wait ends after this many seconds without loss, not at the first lucky one.
constexpr int kCleanPeriods = 10;

}  // namespace

// Everything below runs on the signaling thread.
struct LossAwarePlayout::State : std::enable_shared_from_this<State> {
    struct Stream {
        int64_t lost = 0;
        int64_t received = 0;
        int cleanPeriods = 0;
        bool waiting = false;
    };

    class Delivery : public webrtc::RTCStatsCollectorCallback {
    public:
        explicit Delivery(std::shared_ptr<State> state) : m_state(std::move(state)) {}
        void OnStatsDelivered(
            const ::rtc::scoped_refptr<const webrtc::RTCStatsReport>& report) override {
            m_state->delivered(*report);
        }

    private:
        std::shared_ptr<State> m_state;
    };

    ::rtc::Thread* signaling;
    webrtc::PeerConnectionInterface* connection;
    bool stopped = false;
    std::map<std::string, Stream> streams;  // by mid

    void schedule() {
        signaling->PostDelayedTask([self = shared_from_this()] { self->check(); }, kPeriod);
    }

    void check() {
        if (stopped) {
            return;
        }
        connection->GetStats(::rtc::make_ref_counted<Delivery>(shared_from_this()).get());
        schedule();
    }

    void delivered(const webrtc::RTCStatsReport& report) {
        if (stopped) {
            return;
        }
        for (const auto* inbound : report.GetStatsOfType<webrtc::RTCInboundRTPStreamStats>()) {
            if (!inbound->kind.is_defined() || *inbound->kind != "audio" ||
                !inbound->mid.is_defined()) {
                continue;
            }
            Stream& stream = streams[*inbound->mid];
            const int64_t lost = inbound->packets_lost.is_defined() ? *inbound->packets_lost : 0;
            const int64_t received =
                inbound->packets_received.is_defined() ? *inbound->packets_received : 0;
            const int64_t newlyLost = lost - stream.lost;
            const int64_t newlyReceived = received - stream.received;
            stream.lost = lost;
            stream.received = received;
            const bool lossy = newlyLost > 0 &&
                               newlyLost > kLossy * static_cast<double>(newlyLost + newlyReceived);
            stream.cleanPeriods = lossy ? 0 : stream.cleanPeriods + 1;
            const bool wait = lossy || (stream.waiting && stream.cleanPeriods < kCleanPeriods);
            if (wait != stream.waiting) {
                stream.waiting = wait;
                wantDelay(*inbound->mid, wait);
            }
        }
    }

    void wantDelay(const std::string& mid, bool wait) {
        for (const auto& transceiver : connection->GetTransceivers()) {
            if (transceiver->mid() == mid) {
                transceiver->receiver()->SetJitterBufferMinimumDelay(
                    wait ? absl::optional<double>(kWaitSeconds) : absl::nullopt);
            }
        }
    }
};

LossAwarePlayout::LossAwarePlayout(::rtc::Thread* signaling,
                                   webrtc::PeerConnectionInterface* connection)
    : m_signaling(signaling), m_state(std::make_shared<State>()) {
    m_state->signaling = signaling;
    m_state->connection = connection;
    m_signaling->PostTask([state = m_state] { state->schedule(); });
}

// Once this returns no check runs or will run on the connection.
LossAwarePlayout::~LossAwarePlayout() {
    m_signaling->BlockingCall([this] { m_state->stopped = true; });
}

}  // namespace talvoro::rtc::lw
