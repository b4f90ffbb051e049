// The level of the microphone as it is sent: a step at the end of the audio processing, which
// hands each processed capture frame to a VoiceLevel.
#pragma once

#include <modules/audio_processing/include/audio_processing.h>

#include <memory>

#include "platform/rtc/voice_level.h"

namespace talvoro::rtc::lw {

class CaptureLevelProbe : public webrtc::CustomProcessing {
public:
    explicit CaptureLevelProbe(std::shared_ptr<VoiceLevel> level) : m_level(std::move(level)) {}
    void Initialize(int /*sampleRateHz*/, int /*channels*/) override {}
    // Called on the capture thread.
    void Process(webrtc::AudioBuffer* audio) override;
    std::string ToString() const override { return "capture level"; }
    void SetRuntimeSetting(webrtc::AudioProcessing::RuntimeSetting /*setting*/) override {}

private:
    std::shared_ptr<VoiceLevel> m_level;
};

}  // namespace talvoro::rtc::lw
