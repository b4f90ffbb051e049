#include "platform/rtc/libwebrtc/capture_level_probe.h"

#include <modules/audio_processing/audio_buffer.h>

namespace talvoro::rtc::lw {

void CaptureLevelProbe::Process(webrtc::AudioBuffer* audio) {
    // The first channel: the microphone is mono.
    if (audio->num_channels() > 0) {
        m_level->add(audio->channels_const()[0], audio->num_frames());
    }
}

}  // namespace talvoro::rtc::lw
