// One Opus encoding of the microphone for every peer. libwebrtc makes an audio encoder per
// peer connection and hands each the same 10 ms blocks of the one microphone, so a room of
// six encoded the same voice five times. The encoders made here share one real encoder
// for each Opus configuration: a block is encoded once, by whichever connection passes it
// first, and each 20 ms frame goes to every connection that passed both of its blocks,
// under that connection's own payload type and RTP timestamp (its RTP layer numbers the
// packets). The bitrate stays the one the description asks for (libwebrtc's default
// otherwise): one encoding cannot follow each peer's bandwidth estimate. Its in-band FEC
// (for receivers that ask for it) is sized for the worst loss any of them reports.
//
// Blocks are told apart by their samples, since nothing else is common to the
// connections. A connection whose audio differs for a while (one muted a block before the
// others) is encoded on its own until its audio and the shared frames line up again.
#pragma once

#include <api/audio_codecs/audio_encoder_factory.h>

namespace talvoro::rtc::lw {

::rtc::scoped_refptr<webrtc::AudioEncoderFactory> createSharedOpusEncoderFactory();

}  // namespace talvoro::rtc::lw
