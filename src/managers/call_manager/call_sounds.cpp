/*
 * Maps each call event to one cue and sends it through `play`, the gate for the on/off switch and
 * for repeats; `playTest` alone goes round it. `m_lost` ties the connection events together, and
 * `left` resets it so that the next login sounds as a join.
 */
#include "managers/call_manager/call_sounds.h"

namespace talvoro {

namespace {
constexpr std::chrono::milliseconds kRepeat{1000};
}

void CallSounds::setEnabled(bool on) {
    if (m_enabled != on) {
        m_enabled = on;
        emit changed();
    }
}

void CallSounds::loggedIn() {
    play(std::exchange(m_lost, false) ? audio::Cue::ConnectionRegained : audio::Cue::Joined);
}

void CallSounds::connectionLost() {
    // Each failed retry reports again: the loss is told once.
    if (!std::exchange(m_lost, true)) {
        play(audio::Cue::ConnectionLost);
    }
}

void CallSounds::left() {
    m_lost = false;
    play(audio::Cue::Left);
}

void CallSounds::userJoined() {
    play(audio::Cue::Joined);
}

void CallSounds::userLeft() {
    play(audio::Cue::Left);
}

void CallSounds::microphoneMuted(bool muted) {
    play(muted ? audio::Cue::Muted : audio::Cue::Unmuted);
}

void CallSounds::playTest() {
    if (m_player) {
        m_player(audio::Cue::Test);
    }
}

void CallSounds::play(audio::Cue cue) {
    if (!m_enabled || !m_player) {
        return;
    }
    const std::chrono::milliseconds now =
        m_clock ? m_clock()
                : std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch());
    const auto last = m_lastPlayed.find(cue);
    // Times are kept per cue, and a dropped one does not renew its time: requests at 0, 900 and
    // 1800 ms play at 0 and 1800.
    if (last != m_lastPlayed.end() && now - last->second < kRepeat) {
        return;
    }
    m_lastPlayed[cue] = now;
    m_player(cue);
}

}  // namespace talvoro
