// Candidates of sections that travel on another section's transport. libwebrtc gathers one
// transport per media type until BUNDLE is agreed, and copies those candidates into every
// later description of ours; once a section is bundled, the peer only warns about them,
// and each renegotiation carries them through the server's relay budget for nothing.
#pragma once

#include <string>

namespace talvoro::signaling {

// `answerSdp` without the "a=candidate" lines of the sections its BUNDLE group puts on the
// group's first section's transport. An answer without a BUNDLE group is left as it is.
std::string withoutBundledCandidates(const std::string& answerSdp);

}  // namespace talvoro::signaling
