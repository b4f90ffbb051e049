// A remote stream as its voice alone: a peer that sends its microphone and a camera in one
// stream is heard like any other, and the camera, which nobody asked for, shows nowhere.
#pragma once

#include "platform/rtc/engine.h"

namespace talvoro {

class VoiceStream : public rtc::MediaStream {
public:
    explicit VoiceStream(rtc::MediaStreamPtr stream) : _stream(std::move(stream)) {}
    [[nodiscard]] std::string id() const override { return _stream->id(); }
    [[nodiscard]] std::vector<rtc::MediaTrackPtr> audioTracks() const override {
        return _stream->audioTracks();
    }
    [[nodiscard]] std::vector<rtc::MediaTrackPtr> videoTracks() const override { return {}; }

private:
    rtc::MediaStreamPtr _stream;
};

}  // namespace talvoro
