// Everything the call keeps of one remote user, in one record: made when the user becomes
// known (existing-users, user-joined) and dropped whole when the user leaves, so that no
// part of it outlives the rest.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "managers/call_manager/verified_identities.h"
#include "platform/video_renderer.h"

namespace talvoro {

// What the user said of the microphone; Unknown for a peer that never says (the browser
// page, an older client), which shows nothing.
enum class MicState { Unknown, Open, Muted, Deafened };

struct RemoteUser {
    std::string name;  // as the rule shows names (common/display_name.h)
    // The name on the user's tiles: `name`, or with " (2)", " (3)" after it when another
    // tile shows that already. Kept while the user stays, so that it never passes to another.
    std::string label;
    MicState mic = MicState::Unknown;
    bool isSharing = false;
    // The listener's own choices: applied to each stream of the user as it arrives. No
    // volume is asked for until one is chosen.
    std::optional<double> volume;  // the tile's slider, 0.0 to 1.0
    double boost = 1.0;            // multiplies the volume: 1.0, 1.5 or 2.0
    bool localMute = false;
    // What the DTLS handshake proved of the user: the certificate's fingerprint and the code
    // both ends read aloud; empty until it is done or when the certificate cannot be read.
    std::string fingerprint;
    std::string verificationCode;
    IdentityState identity = IdentityState::Unproven;
    // Index 0: the user's voice (the stream the tile shows); index 1: the screen, present
    // only while it is watched. Owned by the call manager.
    std::vector<VideoRenderer*> renderers;

    // What the user's voice is played at.
    [[nodiscard]] double playoutVolume() const { return volume.value_or(1.0) * boost; }
    [[nodiscard]] VideoRenderer* voice() const {
        return renderers.empty() ? nullptr : renderers.front();
    }
    [[nodiscard]] VideoRenderer* screen() const {
        return renderers.size() >= 2 ? renderers[1] : nullptr;
    }
    void releaseRenderers() {
        for (VideoRenderer*& renderer : renderers) {
            if (renderer != nullptr) {
                renderer->release();
                renderer = nullptr;
            }
        }
        renderers.clear();
    }
};

}  // namespace talvoro
