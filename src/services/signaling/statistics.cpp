// The two collections behind the live indicators: audio levels and round-trip times.
// Each walks a snapshot of the connections, so users joining or leaving meanwhile do no
// harm, and a peer whose statistics fail only loses its own values.
#include <cmath>
#include <cstdlib>

#include "services/signaling/signaling_service.h"

namespace talvoro {

namespace {

double levelFrom(const Json& value) {
    if (value.is_number_float()) {
        return value.get<double>();
    }
    const std::string text = value.is_string() ? value.get<std::string>() : value.dump();
    char* end = nullptr;
    const double parsed = std::strtod(text.c_str(), &end);
    return end != text.c_str() && *end == '\0' ? parsed : 0.0;
}

std::int64_t millisecondsFrom(const Json& seconds) {
    if (!seconds.is_number() || !std::isfinite(seconds.get<double>())) {
        throw std::runtime_error("round-trip time is not a finite number");
    }
    return static_cast<std::int64_t>(std::trunc(seconds.get<double>() * 1000));
}

bool isAudio(const rtc::StatsReport& report) {
    const Json* kind = member(report.values, "kind");
    return kind != nullptr && *kind == "audio";
}

}  // namespace

QCoro::Task<OrderedMap<SignalingService::PeerId, double>> SignalingService::getAudioLevels() {
    OrderedMap<PeerId, double> levels;
    const auto connections = _peerConnections;
    for (const auto& [peerId, connection] : connections) {
        try {
            const std::vector<rtc::StatsReport> reports = co_await connection->getStats();
            for (const rtc::StatsReport& report : reports) {
                const Json* level = member(report.values, "audioLevel");
                if (level == nullptr || !isAudio(report)) {
                    continue;
                }
                if (report.type == "inbound-rtp") {
                    levels.set(peerId, levelFrom(*level));
                }
                if (report.type == "media-source" && _myId && !levels.contains(*_myId)) {
                    levels.set(*_myId, levelFrom(*level));
                }
            }
        } catch (const std::exception&) {
            // This peer keeps what it had; the others go on.
        }
    }
    co_return levels;
}

QCoro::Task<OrderedMap<SignalingService::PeerId, std::int64_t>> SignalingService::getPeerStats() {
    OrderedMap<PeerId, std::int64_t> roundTrips;
    const auto connections = _peerConnections;
    for (const auto& [peerId, connection] : connections) {
        try {
            const std::vector<rtc::StatsReport> reports = co_await connection->getStats();
            for (const rtc::StatsReport& report : reports) {
                const Json* state = member(report.values, "state");
                const Json* roundTrip = member(report.values, "currentRoundTripTime");
                if (report.type == "candidate-pair" && state != nullptr && *state == "succeeded" &&
                    roundTrip != nullptr) {
                    roundTrips.set(peerId, millisecondsFrom(*roundTrip));
                }
            }
        } catch (const std::exception&) {
            // As above: the rest of this peer's reports are skipped.
        }
    }
    co_return roundTrips;
}

}  // namespace talvoro
