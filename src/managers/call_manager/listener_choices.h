// What the listener chose for each person: volume, boost and local mute, kept by the
// person's name while the application runs, so that someone who rejoins (under a new id)
// is heard as before. Names count as the room is shown them (common/display_name.h): one
// who comes back with an invisible character added is the same person.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace talvoro {

struct ListenerChoice {
    double volume = 1.0;  // the tile's slider, 0.0 to 1.0
    double boost = 1.0;   // 1.0, 1.5 or 2.0
    bool muted = false;

    // What the person's voice is played at.
    [[nodiscard]] double playoutVolume() const { return volume * boost; }
    bool operator==(const ListenerChoice&) const = default;
};

class ListenerChoices {
public:
    // The boosts a listener can choose, in the order the menu offers them.
    static constexpr double kBoosts[] = {1.0, 1.5, 2.0};

    // What was chosen for `name`; the defaults for a name never changed.
    [[nodiscard]] ListenerChoice of(const std::string& name) const;
    // Whether anything was chosen for `name`.
    [[nodiscard]] bool knows(const std::string& name) const {
        return m_choices.contains(key(name));
    }

    // Out-of-range values are brought into range; a boost that is not offered becomes the
    // nearest offered one.
    void setVolume(const std::string& name, double volume);
    void setBoost(const std::string& name, double boost);
    void setMuted(const std::string& name, bool muted);

private:
    [[nodiscard]] static std::string key(const std::string& name);
    ListenerChoice& edit(const std::string& name);

    std::map<std::string, ListenerChoice> m_choices;
};

}  // namespace talvoro
