// Task queues that share threads. libwebrtc makes several task queues per peer connection
// (an audio encoder queue, a pacer, a send controller), each on a thread of its own, and
// hands every 20 ms packet from one to the next: in a mesh most of a participant's CPU went
// to waking those threads. Here the queues that work at the audio rate run on one thread,
// each still a queue of its own (its tasks in order, `IsCurrent()` true while they run).
// Queues that do heavy video work (encoding, decoding, rendering a screen) keep a thread
// each, so that a 1080p frame never holds up a voice.
//
// Every thread runs at normal priority: as root libwebrtc's own queues would ask for
// real-time scheduling, and a busy one could then starve the rest of the desktop.
#pragma once

#include <api/task_queue/task_queue_factory.h>

#include <memory>

namespace talvoro::rtc::lw {

std::unique_ptr<webrtc::TaskQueueFactory> createSharedTaskQueueFactory();

// Whether a queue of this name shares the audio thread (the others get a thread each).
bool sharesAudioThread(std::string_view queueName);

}  // namespace talvoro::rtc::lw
