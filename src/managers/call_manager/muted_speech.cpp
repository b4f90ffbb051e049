/*
 * Samples a level on a timer while muted and turns it into a steady yes or no. Two running totals,
 * of loud and of quiet time, decide when the flag flips, and the signal goes out only when it
 * does.
 */
#include "managers/call_manager/muted_speech.h"

namespace talvoro {

MutedSpeech::MutedSpeech(std::function<double()> level, std::function<void(bool)> meter,
                         std::chrono::milliseconds period, QObject* parent)
    : QObject(parent), m_level(std::move(level)), m_meter(std::move(meter)), m_period(period) {
    m_timer.setInterval(m_period);
    connect(&m_timer, &QTimer::timeout, this, &MutedSpeech::sample);
}

void MutedSpeech::setMuted(bool muted) {
    if (muted == m_muted) {
        return;
    }
    m_muted = muted;
    // Time counted during an earlier mute must not count towards this one.
    m_loud = m_quiet = std::chrono::milliseconds(0);
    m_meter(muted);
    if (muted) {
        m_timer.start();
    } else {
        m_timer.stop();
        // No sample comes after the stop, so the notice has to be taken down here.
        setActive(false);
    }
}

// Words have gaps between them: a short dip neither restarts the second of speech nor takes
// the notice down.
void MutedSpeech::sample() {
    if (m_level() > kThreshold) {
        m_loud += m_period;
        m_quiet = std::chrono::milliseconds(0);
        if (m_loud >= kHold) {
            setActive(true);
        }
        return;
    }
    // At the default 100 ms period, ten loud samples raise the notice. One or two quiet ones
    // between them leave the loud total standing, the third clears it.
    m_quiet += m_period;
    if (m_quiet >= std::chrono::milliseconds(300)) {
        m_loud = std::chrono::milliseconds(0);
    }
    if (m_quiet >= kHold) {
        setActive(false);
    }
}

void MutedSpeech::setActive(bool active) {
    if (active != m_active) {
        m_active = active;
        emit activeChanged();
    }
}

}  // namespace talvoro
