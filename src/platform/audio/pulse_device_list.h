// The sound server's sources and sinks, followed through its subscription events on a
// PulseAudio main loop thread of their own (PipeWire serves the same API). Monitors of
// outputs are left out: nobody means one when choosing a microphone. When the sound server
// is gone, a new connection is tried after half a second, then after twice as long each
// time up to 4 s, so that one restarted mid-call is back within moments while none at all
// costs nothing; the last devices stay listed meanwhile.
#pragma once

#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/thread-mainloop.h>
#include <QTimer>

#include <memory>
#include <vector>

#include "common/lifetime_token.h"
#include "platform/audio/audio_device_list.h"
#include "platform/audio/pulse_level_meter.h"

namespace talvoro::audio {

class PulseDeviceList : public AudioDeviceList {
    Q_OBJECT
public:
    explicit PulseDeviceList(QObject* parent = nullptr);
    ~PulseDeviceList() override;

    AudioDeviceSet devices() const override { return m_devices; }
    void meter(std::optional<std::string> input) override;
    double peak() const override { return m_meter.peak(); }
    bool reachable() const override { return m_reachable; }

private:
    struct Listing;

    // Called on the UI thread: drops the context there is and connects a new one.
    void connectContext();
    // Called with the main loop's lock held.
    void dropContext();
    // Called on any thread: logs the first loss, and has the UI thread try again later.
    void lost();
    // Called on the UI thread.
    void setReachable(bool reachable);
    // Called on the main loop's thread.
    static void onState(pa_context* context, void* self);
    static void onEvent(pa_context* context, pa_subscription_event_type_t type, uint32_t index,
                        void* self);
    static void onSource(pa_context* context, const pa_source_info* info, int last, void* listing);
    static void onSink(pa_context* context, const pa_sink_info* info, int last, void* listing);
    void list();
    void finish(Listing* listing);
    void meterWanted();
    // Called on any thread; hands a complete listing to the UI thread.
    void publishQueued(AudioDeviceSet devices);

    pa_threaded_mainloop* m_loop = nullptr;
    pa_context* m_context = nullptr;
    std::vector<std::unique_ptr<Listing>> m_listings;  // under way, owned here
    std::optional<std::string> m_meteredInput;         // under the main loop's lock
    bool m_reported = false;                           // the loss of the server, logged
    PulseLevelMeter m_meter;
    AudioDeviceSet m_devices;  // UI thread
    bool m_reachable = false;  // UI thread
    QTimer m_retry;            // UI thread; one attempt at a time, however the loss was seen
    std::chrono::milliseconds m_retryDelay;
    LifetimeToken m_lifetime;  // last, so it ends before anything it guards
};

}  // namespace talvoro::audio
