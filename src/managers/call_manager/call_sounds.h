// When the call plays its cues: someone joining or leaving, one's own mute and unmute, the
// link to the server lost and regained. It decides, a player plays (none: silent, as for
// a headless participant). A cue asked for again within a second is played once: a room
// emptied by a server restart is one "left", not one per person.
#pragma once

#include <QObject>
#include <chrono>
#include <functional>
#include <map>

#include "platform/audio/cue_sounds.h"

namespace talvoro {

class CallSounds : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool enabled READ enabled WRITE setEnabled NOTIFY changed)
public:
    using Player = std::function<void(audio::Cue)>;
    using Clock = std::function<std::chrono::milliseconds()>;

    using QObject::QObject;

    void setPlayer(Player player) { m_player = std::move(player); }
    // A steady clock by default.
    void setClock(Clock clock) { m_clock = std::move(clock); }
    void setEnabled(bool on);
    [[nodiscard]] bool enabled() const { return m_enabled; }

    // What happened, as the call manager sees it.
    void loggedIn();  // one's own join, or the return after the link was lost
    void connectionLost();
    void left();  // one's own leaving, by choice
    void userJoined();
    void userLeft();
    void microphoneMuted(bool muted);
    // The settings' test sound, on the output in use: asked for, so played whether the
    // call's sounds are on or not, each time.
    Q_INVOKABLE void playTest();

signals:
    void changed();

private:
    void play(audio::Cue cue);

    Player m_player;
    bool m_enabled = true;
    bool m_lost = false;  // since the link was lost, until the next login
    Clock m_clock;
    std::map<audio::Cue, std::chrono::milliseconds> m_lastPlayed;
};

}  // namespace talvoro
