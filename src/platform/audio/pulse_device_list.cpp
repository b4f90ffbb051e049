/*
 * Follows the sound server's devices on a PulseAudio thread and hands them to the UI thread. A
 * ready context subscribes to changes and asks for a first listing; each event asks for another,
 * and a listing is published once both its queries have ended. A lost context leads to a timer on
 * the UI thread, which connects anew. The context, listings and metered input are used with the
 * loop's lock held, as it is during callbacks; the device set, reachable flag and timer belong to
 * the UI thread.
 */
#include "platform/audio/pulse_device_list.h"

#include <pulse/error.h>
#include <pulse/subscribe.h>

#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "platform/audio/pulse_loop.h"
#include "platform/ui_thread.h"

namespace talvoro::audio {

namespace {

// A source's or a sink's active port, by the name people see.
template <typename PortInfo>
std::string portName(const PortInfo* port) {
    return port != nullptr && port->description != nullptr ? port->description : "";
}

}  // namespace

// The answers to one pair of queries. PulseAudio holds its bare address as callback data, so it
// must neither move nor be freed while a query can still answer.
struct PulseDeviceList::Listing {
    PulseDeviceList* owner;
    AudioDeviceSet devices;
    int pending = 2;  // sources and sinks
};

PulseDeviceList::PulseDeviceList(QObject* parent)
    : AudioDeviceList(parent), m_retryDelay(kFirstReconnect) {
    m_retry.setSingleShot(true);
    connect(&m_retry, &QTimer::timeout, this, &PulseDeviceList::connectContext);
    m_loop = pa_threaded_mainloop_new();
    pa_threaded_mainloop_set_name(m_loop, "talvoro-devices");
    pa_threaded_mainloop_start(m_loop);
    connectContext();
}

PulseDeviceList::~PulseDeviceList() {
    {
        // The lock has to be released before the loop is stopped, since stopping waits for the
        // loop's thread. The meter goes with the context here, so its own destructor finds no
        // stream once the loop is freed.
        LoopLock lock(m_loop);
        dropContext();
    }
    pa_threaded_mainloop_stop(m_loop);
    pa_threaded_mainloop_free(m_loop);
}

void PulseDeviceList::connectContext() {
    LoopLock lock(m_loop);
    dropContext();
    m_context = pa_context_new(pa_threaded_mainloop_get_api(m_loop), "Talvoro");
    pa_context_set_state_callback(m_context, &PulseDeviceList::onState, this);
    // NOAUTOSPAWN keeps the client library from starting a sound server of its own when none runs.
    if (pa_context_connect(m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        lost();
    }
}

void PulseDeviceList::dropContext() {
    if (m_context == nullptr) {
        return;
    }
    // The stream lives on the context, so it is closed first. The listings are freed only after
    // the context, whose queries still point at them.
    m_meter.stop();
    closeContext(m_context);
    m_listings.clear();  // their answers never come
}

void PulseDeviceList::lost() {
    // Stays set through the failed retries until a context is ready, so an outage is logged once.
    if (!std::exchange(m_reported, true)) {
        std::fprintf(stderr, "PulseAudio devices unavailable: %s\n",
                     pa_strerror(pa_context_errno(m_context)));
    }
    // A failed connect is seen twice (its result and its state), so only the first of
    // them starts the wait.
    postToUiThread(m_lifetime.guard(), [this] {
        setReachable(false);
        if (!m_retry.isActive()) {
            // Waits first and doubles afterwards: 500, 1000, 2000, 4000, then 4000 ms each time.
            m_retry.start(m_retryDelay);
            m_retryDelay = std::min(m_retryDelay * 2, kLongestReconnect);
        }
    });
}

void PulseDeviceList::setReachable(bool reachable) {
    if (reachable) {
        m_retryDelay = kFirstReconnect;
    }
    if (std::exchange(m_reachable, reachable) != reachable) {
        Q_EMIT changed();
    }
}

void PulseDeviceList::meter(std::optional<std::string> input) {
    LoopLock lock(m_loop);
    // Remembered even while no context is ready: onState() calls meterWanted() again after each
    // connect, so metering resumes by itself.
    m_meteredInput = std::move(input);
    meterWanted();
}

void PulseDeviceList::meterWanted() {
    if (!m_meteredInput) {
        m_meter.stop();
    } else if (pa_context_get_state(m_context) == PA_CONTEXT_READY) {
        m_meter.start(m_context, *m_meteredInput);
    }
}

void PulseDeviceList::onState(pa_context* context, void* self) {
    auto* list = static_cast<PulseDeviceList*>(self);
    switch (pa_context_get_state(context)) {
        case PA_CONTEXT_READY: {
            // Callback, subscription, then listing: a device that changes while the first listing
            // is under way still raises an event and so another listing.
            pa_context_set_subscribe_callback(context, &PulseDeviceList::onEvent, list);
            const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK |
                                                                  PA_SUBSCRIPTION_MASK_SOURCE);
            // Gives up only our reference; the request itself carries on.
            pa_operation_unref(pa_context_subscribe(context, mask, nullptr, nullptr));
            list->list();
            list->meterWanted();
            list->m_reported = false;
            postToUiThread(list->m_lifetime.guard(), [list] { list->setReachable(true); });
            break;
        }
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED:
            list->lost();
            break;
        default:
            break;
    }
}

void PulseDeviceList::onEvent(pa_context*, pa_subscription_event_type_t, uint32_t, void* self) {
    // Any change is answered with a whole new listing: devices are few.
    static_cast<PulseDeviceList*>(self)->list();
}

void PulseDeviceList::list() {
    // Events may come faster than answers, so several listings can be under way, each filling its
    // own set. The pointer keeps a Listing in place when the vector grows.
    auto& listing = m_listings.emplace_back(std::make_unique<Listing>(Listing{this, {}}));
    pa_operation_unref(
        pa_context_get_source_info_list(m_context, &PulseDeviceList::onSource, listing.get()));
    pa_operation_unref(
        pa_context_get_sink_info_list(m_context, &PulseDeviceList::onSink, listing.get()));
}

void PulseDeviceList::onSource(pa_context*, const pa_source_info* info, int last, void* data) {
    auto* listing = static_cast<Listing*>(data);
    // The closing call carries no info, so `last` is checked first. It is negative on an error,
    // which ends the query as well.
    if (last != 0) {
        listing->owner->finish(listing);
    } else if (info->monitor_of_sink == PA_INVALID_INDEX) {
        listing->devices.inputs.push_back({info->name,
                                           info->description ? info->description : info->name,
                                           portName(info->active_port)});
    }
}

void PulseDeviceList::onSink(pa_context*, const pa_sink_info* info, int last, void* data) {
    auto* listing = static_cast<Listing*>(data);
    if (last != 0) {
        listing->owner->finish(listing);
    } else {
        listing->devices.outputs.push_back({info->name,
                                            info->description ? info->description : info->name,
                                            portName(info->active_port)});
    }
}

void PulseDeviceList::finish(Listing* listing) {
    if (--listing->pending > 0) {
        return;
    }
    publishQueued(std::move(listing->devices));
    // Frees the listing, so neither this method nor the callback that called it may touch it
    // afterwards.
    std::erase_if(m_listings, [&](const auto& entry) { return entry.get() == listing; });
}

void PulseDeviceList::publishQueued(AudioDeviceSet devices) {
    // Dropped with this object when it is gone before the UI thread gets to it.
    postToUiThread(m_lifetime.guard(), [this, devices = std::move(devices)] {
        // Volume and state changes come as events too, and change nothing here.
        if (devices != m_devices) {
            // Stored before the signal, so that a slot calling devices() gets the new set.
            m_devices = devices;
            Q_EMIT changed();
        }
    });
}

}  // namespace talvoro::audio
