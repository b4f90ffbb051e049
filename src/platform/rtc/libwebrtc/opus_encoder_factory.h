// libwebrtc's Opus encoders, made for the frame length `withShortFrames` chooses for the peer;
// peers sent 10 ms frames of the same format share one encoding (shared_audio_encoder.h).
#pragma once

#include <api/audio_codecs/audio_encoder_factory.h>
#include <api/scoped_refptr.h>

namespace talvoro::rtc::lw {

::rtc::scoped_refptr<webrtc::AudioEncoderFactory> createOpusEncoderFactory();

}  // namespace talvoro::rtc::lw
