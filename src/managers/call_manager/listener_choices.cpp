/*
 * Keeps one map entry per normalized name: every read and write goes through `key`, and the
 * setters share `edit`, which makes an entry with the defaults on first use. Reading with `of`
 * adds none, so `knows` stays false until a setter runs.
 */
#include "managers/call_manager/listener_choices.h"

#include <algorithm>
#include <cmath>

#include "common/display_name.h"

namespace talvoro {

std::string ListenerChoices::key(const std::string& name) {
    return normalizedName(QString::fromStdString(name)).toStdString();
}

ListenerChoice ListenerChoices::of(const std::string& name) const {
    const auto found = m_choices.find(key(name));
    return found != m_choices.end() ? found->second : ListenerChoice{};
}

ListenerChoice& ListenerChoices::edit(const std::string& name) {
    return m_choices[key(name)];
}

void ListenerChoices::setVolume(const std::string& name, double volume) {
    // NaN from a careless caller counts as silence, not as loudest.
    edit(name).volume = std::isnan(volume) ? 0.0 : std::clamp(volume, 0.0, 1.0);
}

void ListenerChoices::setBoost(const std::string& name, double boost) {
    double nearest = kBoosts[0];
    for (const double offered : kBoosts) {
        // Strictly less, so a tie keeps the lower boost: 1.25 gives 1.0, 1.8 gives 2.0, and NaN
        // stays at 1.0.
        if (std::abs(offered - boost) < std::abs(nearest - boost)) {
            nearest = offered;
        }
    }
    edit(name).boost = nearest;
}

void ListenerChoices::setMuted(const std::string& name, bool muted) {
    edit(name).muted = muted;
}

}  // namespace talvoro
