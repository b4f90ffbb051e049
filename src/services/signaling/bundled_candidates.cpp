/*
 * Works on the text of an SDP answer without parsing it into objects. The text is cut into views
 * of lines, the BUNDLE group tells which sections ride on another's transport, and the lines are
 * copied to a new string without the candidates of those sections. The views point into the
 * caller's string, so they hold only while that string is alive and unchanged.
 */
#include "services/signaling/bundled_candidates.h"

#include <iterator>
#include <set>
#include <sstream>
#include <string_view>
#include <vector>

namespace talvoro::signaling {

namespace {

constexpr std::string_view kBundleGroup = "a=group:BUNDLE ";
constexpr std::string_view kMid = "a=mid:";
constexpr std::string_view kCandidate = "a=candidate:";

// Each view keeps its line end, so that appending them all gives the input back byte for byte:
// "a\r\nb" becomes "a\r\n" and "b". Empty text gives no lines.
std::vector<std::string_view> lines(std::string_view sdp) {
    std::vector<std::string_view> result;
    while (!sdp.empty()) {
        const std::size_t end = sdp.find('\n');
        result.push_back(sdp.substr(0, end == std::string_view::npos ? sdp.size() : end + 1));
        sdp.remove_prefix(result.back().size());
    }
    return result;
}

std::string_view withoutLineEnd(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.remove_suffix(1);
    }
    return line;
}

// The mids of the first BUNDLE group but its first: the sections carried by another's
// transport.
std::set<std::string, std::less<>> bundledMids(const std::vector<std::string_view>& sdpLines) {
    for (const std::string_view line : sdpLines) {
        if (line.starts_with("m=")) {
            break;  // the group is a session-level line
        }
        if (line.starts_with(kBundleGroup)) {
            std::istringstream group{std::string(withoutLineEnd(line.substr(kBundleGroup.size())))};
            std::string tag;
            // The first mid is read and dropped, since its section owns the shared transport:
            // "a=group:BUNDLE 0 1 2" leaves {1, 2}. A group of one mid leaves nothing, and the
            // caller returns the answer as it came.
            group >> tag;
            return {std::istream_iterator<std::string>(group),
                    std::istream_iterator<std::string>()};
        }
    }
    return {};
}

}  // namespace

std::string withoutBundledCandidates(const std::string& answerSdp) {
    const std::vector<std::string_view> sdpLines = lines(answerSdp);
    const auto bundled = bundledMids(sdpLines);
    if (bundled.empty()) {
        return answerSdp;
    }
    // A section's mid comes after its candidates may: decide per section, then copy.
    std::string result;
    result.reserve(answerSdp.size());
    for (std::size_t begin = 0; begin < sdpLines.size();) {
        // The lines before the first "m=" form a block of their own, which is never bundled and is
        // copied whole.
        std::size_t end = begin + 1;
        while (end < sdpLines.size() && !sdpLines[end].starts_with("m=")) {
            ++end;
        }
        bool isBundled = false;
        if (sdpLines[begin].starts_with("m=")) {
            for (std::size_t i = begin; i < end; ++i) {
                if (sdpLines[i].starts_with(kMid)) {
                    // A mid is compared without its line end, as the group's mids were read
                    // without theirs.
                    isBundled = bundled.contains(withoutLineEnd(sdpLines[i].substr(kMid.size())));
                }
            }
        }
        for (std::size_t i = begin; i < end; ++i) {
            if (!(isBundled && sdpLines[i].starts_with(kCandidate))) {
                result += sdpLines[i];
            }
        }
        begin = end;
    }
    return result;
}

}  // namespace talvoro::signaling
