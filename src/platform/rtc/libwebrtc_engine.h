// The product's WebRTC engine: libwebrtc with its own network (also its worker) and signaling
// threads, Unified Plan, and its audio processing (echo cancellation, noise suppression,
// gain control) on.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/rtc/engine.h"

namespace talvoro::rtc {

struct AudioSetup {
    enum class Device {
        PulseAudio,  // the default microphone and output of the sound server
        Generated,   // headless: a WAV file or a tone in, a WAV file (or nothing) out; the
                     // microphone processing is off, the signal being clean
    };
    Device device = Device::PulseAudio;
    std::string inputWav;   // Generated: played as the microphone, looping; empty for a tone
    double toneHz = 440;    // Generated: the tone's frequency when no WAV is given
    std::string outputWav;  // Generated: where everything played out goes; empty discards it
};

// Where the desktop's grant to capture a screen through the ScreenCast portal is kept (its
// restore token), so that the next share does not ask again. Both are called on the UI
// thread; unset ones keep nothing.
struct ScreenGrantStore {
    std::function<std::string()> load;
    std::function<void(const std::string& token)> save;
};

struct EngineOptions {
    AudioSetup audio;
    bool loopbackOnly = false;  // tests: gather candidates on the loopback adapter only
    ScreenGrantStore screenGrants;
    // The file that keeps this installation's DTLS certificate, made when missing; empty
    // for one that lasts this run.
    std::string identityFile;
};

// Throws EngineError when the engine cannot start (an unreadable WAV, say).
std::unique_ptr<Engine> createLibWebRtcEngine(EngineOptions options);

}  // namespace talvoro::rtc
