// The statistics of every connection, and the collections behind the live indicators
// taken from them: audio levels, round-trip times and the voice the peers lose; and the
// levels measured on the voices themselves, which cost no statistics request. They walk a
// snapshot of the peers' ids, so users joining or leaving meanwhile do no harm, and a peer whose
// statistics fail only loses its own values.
#include <algorithm>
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

QCoro::Task<SignalingService::PeerReports> SignalingService::getStatsReports() {
    PeerReports all;
    const LifetimeToken::Guard alive = _lifetime.guard();
    // By id, not by a copy of the connections: a request still out when the call ends (the
    // application quits before its answer is handled) must not keep closed connections,
    // and the engine's threads serving them, alive past the engine.
    for (const PeerId& peerId : _peers.keys()) {
        const Peer* peer = _peer(peerId);
        if (peer == nullptr) {
            continue;  // closed meanwhile
        }
        try {
            all.set(peerId, co_await peer->connection()->getStats());
        } catch (const std::exception&) {
            // This peer is left out; the others go on.
        }
        if (!alive) {
            co_return PeerReports{};  // the call is over: nobody reads them
        }
    }
    co_return all;
}

QCoro::Task<SignalingService::LiveIndicators> SignalingService::getLiveIndicators() {
    const LifetimeToken::Guard alive = _lifetime.guard();
    const PeerReports all = co_await getStatsReports();
    if (!alive) {
        co_return LiveIndicators{};
    }
    OrderedMap<PeerId, double> levels = _audioLevelsIn(all);
    for (const auto& [peerId, level] : voiceLevels()) {
        levels.set(peerId, level);
    }
    co_return LiveIndicators{std::move(levels), _roundTripsIn(all), _voiceLossesIn(all)};
}

OrderedMap<SignalingService::PeerId, double> SignalingService::voiceLevels() {
    OrderedMap<PeerId, double> levels;
    for (const auto& [peerId, peer] : _peers) {
        if (const std::optional<double> level = peer->voiceLevel->take()) {
            levels.set(peerId, *level);
        }
    }
    if (_myId && !_peers.empty()) {
        if (const std::optional<double> own = _engine.capturedLevel()) {
            levels.set(*_myId, *own);
        }
    }
    return levels;
}

QCoro::Task<OrderedMap<SignalingService::PeerId, double>> SignalingService::getAudioLevels() {
    const LifetimeToken::Guard alive = _lifetime.guard();
    const PeerReports all = co_await getStatsReports();
    co_return alive ? _audioLevelsIn(all) : OrderedMap<PeerId, double>{};
}

QCoro::Task<OrderedMap<SignalingService::PeerId, std::int64_t>> SignalingService::getPeerStats() {
    co_return _roundTripsIn(co_await getStatsReports());
}

OrderedMap<SignalingService::PeerId, double> SignalingService::_audioLevelsIn(
    const PeerReports& all) const {
    OrderedMap<PeerId, double> levels;
    for (const auto& [peerId, reports] : all) {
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
    }
    return levels;
}

OrderedMap<SignalingService::PeerId, std::int64_t> SignalingService::_roundTripsIn(
    const PeerReports& all) {
    OrderedMap<PeerId, std::int64_t> roundTrips;
    for (const auto& [peerId, reports] : all) {
        try {
            for (const rtc::StatsReport& report : reports) {
                const Json* state = member(report.values, "state");
                const Json* roundTrip = member(report.values, "currentRoundTripTime");
                if (report.type == "candidate-pair" && state != nullptr && *state == "succeeded" &&
                    roundTrip != nullptr) {
                    roundTrips.set(peerId, millisecondsFrom(*roundTrip));
                }
            }
        } catch (const std::exception&) {
            // The rest of this peer's reports are skipped; the others go on.
        }
    }
    return roundTrips;
}

// From the receiver's own reports ("remote-inbound-rtp"), each over the time since its last:
// a figure no poll need keep counters for.
OrderedMap<SignalingService::PeerId, double> SignalingService::_voiceLossesIn(
    const PeerReports& all) {
    OrderedMap<PeerId, double> losses;
    for (const auto& [peerId, reports] : all) {
        for (const rtc::StatsReport& report : reports) {
            const Json* lost = member(report.values, "fractionLost");
            if (report.type == "remote-inbound-rtp" && isAudio(report) && lost != nullptr &&
                lost->is_number() && std::isfinite(lost->get<double>())) {
                losses.set(peerId, std::clamp(lost->get<double>(), 0.0, 1.0));
            }
        }
    }
    return losses;
}

}  // namespace talvoro
