// One video encoder for every peer a screen goes to. libwebrtc asks the factory for an
// encoder per peer connection, and each would encode the same frames of the same track: a
// screen watched by three peers cost three encoders. The factory made here hands out light
// encoders that share one real encoder per format. A frame is encoded once, by whichever
// peer's encoder asks first, and the result goes to every peer.
//
// This holds because the process sends one video track at a time (its shared screen); a
// second concurrent video source would need encoders of its own.
#pragma once

#include <api/video_codecs/video_encoder_factory.h>

#include <memory>

namespace talvoro::rtc::lw {

std::unique_ptr<webrtc::VideoEncoderFactory> createSharedVideoEncoderFactory(
    std::unique_ptr<webrtc::VideoEncoderFactory> factory);

}  // namespace talvoro::rtc::lw
