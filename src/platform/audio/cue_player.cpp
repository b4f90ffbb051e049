/*
 * Plays cues through one PulseAudio context and one stream per kind of cue. With the context
 * ready, play() starts the cue at once; otherwise the cue waits in m_waiting until
 * onContextState() starts it. Each stream then runs by callbacks: onStreamState() writes the
 * samples and asks for a drain, and onDrained() closes it. play() and the destructor take the
 * loop's lock, since the callbacks use the same members on the loop's thread.
 */
#include "platform/audio/cue_player.h"

#include <pulse/error.h>

#include <cstdio>

#include "platform/audio/pulse_loop.h"

namespace talvoro::audio {

namespace {

// Must match what synthesizeCue() returns, as the samples are written to the stream unconverted.
const pa_sample_spec kCueFormat{PA_SAMPLE_S16LE, kCueSampleRate, 1};

}  // namespace

CuePlayer::CuePlayer() : m_loop(pa_threaded_mainloop_new()) {
    pa_threaded_mainloop_set_name(m_loop, "talvoro-cues");
    pa_threaded_mainloop_start(m_loop);
}

CuePlayer::~CuePlayer() {
    {
        // The inner scope gives the lock back before the loop is stopped: stopping waits for the
        // loop's thread, which could not finish while the lock is held here.
        LoopLock lock(m_loop);
        dropContext();
    }
    pa_threaded_mainloop_stop(m_loop);
    pa_threaded_mainloop_free(m_loop);
}

void CuePlayer::play(Cue cue, const std::string& output) {
    LoopLock lock(m_loop);
    const pa_context_state_t state =
        m_context != nullptr ? pa_context_get_state(m_context) : PA_CONTEXT_UNCONNECTED;
    if (state == PA_CONTEXT_READY) {
        start(cue, output);
        return;
    }
    // A cue waits at most once, with its latest output and at the end of the queue: Joined on A,
    // Muted, then Joined on B leaves Muted and Joined on B.
    std::erase_if(m_waiting, [&](const auto& waiting) { return waiting.first == cue; });
    m_waiting.emplace_back(cue, output);
    // A connection under way is left to finish. The cue is queued before connecting, so that a
    // connection that fails at once clears it too.
    if (!PA_CONTEXT_IS_GOOD(state)) {
        connectContext();
    }
}

void CuePlayer::connectContext() {
    dropContext();
    m_context = pa_context_new(pa_threaded_mainloop_get_api(m_loop), "Talvoro cues");
    pa_context_set_state_callback(m_context, &CuePlayer::onContextState, this);
    // The flag keeps a cue from starting a sound server where none runs. An immediate failure goes
    // through the same handler as a later one.
    if (pa_context_connect(m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        onContextState(m_context, this);
    }
}

void CuePlayer::dropContext() {
    for (auto& [cue, playing] : m_playing) {
        closeStream(playing.stream);
    }
    closeContext(m_context);
}

void CuePlayer::start(Cue cue, const std::string& output) {
    // The entry's address is handed to the stream callbacks. A std::map keeps it valid while other
    // cues are added, and entries are never erased.
    Playing& playing = m_playing[cue];
    playing.owner = this;
    if (playing.samples.empty()) {
        playing.samples = synthesizeCue(cue);
    }
    playing.output = output;
    open(playing);
}

void CuePlayer::open(Playing& playing) {
    // Cuts off this cue if it still plays; other cues have streams of their own and may overlap
    // it.
    closeStream(playing.stream);
    playing.stream = pa_stream_new(m_context, "Cue", &kCueFormat, nullptr);
    if (playing.stream == nullptr) {
        return;
    }
    pa_stream_set_state_callback(playing.stream, &CuePlayer::onStreamState, &playing);
    if (pa_stream_connect_playback(playing.stream,
                                   playing.output.empty() ? nullptr : playing.output.c_str(),
                                   nullptr, PA_STREAM_NOFLAGS, nullptr, nullptr) < 0) {
        failed(playing);
    }
}

// A chosen output that is gone gives way to the default; a cue the default cannot play is
// dropped, as a cue late is no cue.
void CuePlayer::failed(Playing& playing) {
    // Read before open() below makes further calls on the context that could change the error.
    const char* error = pa_strerror(pa_context_errno(m_context));
    if (!playing.output.empty()) {
        std::fprintf(stderr, "Cue output %s unavailable (%s): on the default\n",
                     playing.output.c_str(), error);
        // Clearing the output also limits the retry to one: if the default fails as well, the
        // output is empty and the cue is dropped.
        playing.output.clear();
        open(playing);
        return;
    }
    std::fprintf(stderr, "Cue unavailable: %s\n", error);
    closeStream(playing.stream);
}

void CuePlayer::onContextState(pa_context* context, void* self) {
    auto* player = static_cast<CuePlayer*>(self);
    switch (pa_context_get_state(context)) {
        case PA_CONTEXT_READY:
            player->m_reported = false;
            for (const auto& [cue, output] : std::exchange(player->m_waiting, {})) {
                player->start(cue, output);
            }
            break;
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED:
            // The context is replaced on the next cue, not here: this runs inside its callback.
            if (!std::exchange(player->m_reported, true)) {
                std::fprintf(stderr, "PulseAudio unavailable for the cues: %s\n",
                             pa_strerror(pa_context_errno(context)));
            }
            player->m_waiting.clear();
            for (auto& [cue, playing] : player->m_playing) {
                closeStream(playing.stream);
            }
            break;
        default:
            break;
    }
}

// The whole cue is written at once, and the drain starts it even though it is shorter than
// the buffer the stream waits to fill. A cue closed before its end cancels the drain, whose
// callback then never comes.
void CuePlayer::onStreamState(pa_stream* stream, void* data) {
    auto& playing = *static_cast<Playing*>(data);
    switch (pa_stream_get_state(stream)) {
        case PA_STREAM_READY:
            // Without a free callback libpulse copies the samples, so the entry keeps them for the
            // next play.
            pa_stream_write(stream, playing.samples.data(),
                            playing.samples.size() * sizeof(std::int16_t), nullptr, 0,
                            PA_SEEK_RELATIVE);
            // Gives up only this reference to the operation; the drain itself goes on.
            pa_operation_unref(pa_stream_drain(stream, &CuePlayer::onDrained, data));
            break;
        case PA_STREAM_FAILED:
            // The context's own loss closes every stream.
            if (pa_context_get_state(pa_stream_get_context(stream)) == PA_CONTEXT_READY) {
                playing.owner->failed(playing);
            }
            break;
        default:
            break;
    }
}

void CuePlayer::onDrained(pa_stream*, int, void* data) {
    closeStream(static_cast<Playing*>(data)->stream);
}

}  // namespace talvoro::audio
