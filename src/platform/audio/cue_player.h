// Plays the call's cues (cue_sounds.h) on an output of the sound server: each one a short
// playback stream, on a PulseAudio main loop thread of its own that connects when a cue is
// first played, and again on the next cue after the sound server went away. Qt Multimedia
// plays none of them: its PulseAudio engine (Qt 6.4) drops its connection at exit without
// its main loop's lock, which now and then aborts the process inside libpulse.
//
// Threading: `play` and the destructor run on any one thread; the rest runs on the main
// loop's thread or with its lock held.
#pragma once

#include <pulse/context.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/audio/cue_sounds.h"

namespace talvoro::audio {

class CuePlayer {
public:
    CuePlayer();
    ~CuePlayer();
    CuePlayer(const CuePlayer&) = delete;
    CuePlayer& operator=(const CuePlayer&) = delete;

    // On `output` (a sound server's output id, as AudioDeviceList names them; empty or gone:
    // the default). A cue that still plays starts again.
    void play(Cue cue, const std::string& output);

private:
    struct Playing {
        CuePlayer* owner = nullptr;
        std::vector<std::int16_t> samples;  // synthesised on its first play
        std::string output;                 // empty: the default
        pa_stream* stream = nullptr;
    };

    void connectContext();
    void dropContext();
    void start(Cue cue, const std::string& output);
    void open(Playing& playing);
    void failed(Playing& playing);
    static void onContextState(pa_context* context, void* self);
    static void onStreamState(pa_stream* stream, void* playing);
    static void onDrained(pa_stream* stream, int success, void* playing);

    pa_threaded_mainloop* m_loop;
    pa_context* m_context = nullptr;
    std::map<Cue, Playing> m_playing;
    std::vector<std::pair<Cue, std::string>> m_waiting;  // for the connection under way
    bool m_reported = false;                             // the loss of the server, logged
};

}  // namespace talvoro::audio
