// One encoding of the microphone for every peer. libwebrtc asks the factory for an audio
// encoder per peer connection, and each would encode the same 10 ms frames of the same
// microphone: five Opus encoders in a call of six. The encoders made here share one real
// encoder per format. A frame is encoded by whichever peer's encoder passes it first, and
// every peer sends that packet under its own payload type and RTP timestamp. The bit rate
// follows the peer with the least bandwidth (down to 16 kb/s, so that one member cannot take
// everybody's voice lower), error correction the peer with the most loss.
//
// Only single-frame packets are shared: a packet of two frames would pair each peer's frames
// as the real encoder paired them, which a peer that came in between cannot follow.
#pragma once

#include <api/audio_codecs/audio_encoder.h>

#include <memory>

namespace talvoro::rtc::lw {

class SharedAudioEncoding;

// The encoder a peer connection gets: a share of `encoding`, tagged with `payloadType`.
std::unique_ptr<webrtc::AudioEncoder> shareAudioEncoding(std::shared_ptr<SharedAudioEncoding> encoding,
                                                         int payloadType);

// The real encoder behind the shares; `encoder` must make packets of one 10 ms frame.
std::shared_ptr<SharedAudioEncoding> makeSharedAudioEncoding(std::unique_ptr<webrtc::AudioEncoder> encoder);

}  // namespace talvoro::rtc::lw
