/*
 * Turns events of the call into desktop notices for a person who is not looking at the window. The
 * constructor connects the signals, and every path ends in `_notice`, which drops the notice if
 * notices are off or the window is active. Chat messages and shares pass a time limit first;
 * arrivals and a lost connection do not.
 */
#include "managers/call_manager/call_notices.h"

#include <QGuiApplication>

namespace talvoro {

CallNotices::CallNotices(CallManager& calls, std::function<bool()> windowActive, QObject* parent)
    : QObject(parent), m_windowActive(std::move(windowActive)) {
    m_clock.start();
    // Calling an empty std::function throws, so without a given test the application's own state
    // decides.
    if (!m_windowActive) {
        m_windowActive = [] {
            return QGuiApplication::applicationState() == Qt::ApplicationActive;
        };
    }
    connect(&calls, &CallManager::userArrived, this, [this](const QString& name) {
        _notice(QStringLiteral("Someone joined"), name + QStringLiteral(" joined the call."));
    });
    connect(&calls, &CallManager::userStartedSharing, this, &CallNotices::_shareStarted);
    connect(&calls.chat(), &ChatMessages::received, this,
            [this](const QString&, const QString& name, const QString& text) {
                constexpr qint64 kOncePerMs = 5'000;
                constexpr qsizetype kLongestBody = 200;
                const qint64 now = m_clock.elapsed();
                // One limit for all senders together: of messages at 0 s, 3 s and 6 s, the first
                // and third are told. A dropped message does not move `m_lastMessageTold`, so
                // steady chatter still gets through.
                if (!m_enabled || m_windowActive() ||
                    (m_lastMessageTold && now - *m_lastMessageTold < kOncePerMs)) {
                    return;
                }
                m_lastMessageTold = now;
                _notice(QStringLiteral("Message from ") + name,
                        text.size() > kLongestBody ? text.left(kLongestBody) + QStringLiteral("…")
                                                   : text);
            });
    connect(&calls, &CallManager::connectionLost, this, [this] {
        _notice(QStringLiteral("Connection lost"),
                QStringLiteral("The connection to the server was lost. Reconnecting…"));
    });
}

void CallNotices::setEnabled(bool enabled) {
    if (std::exchange(m_enabled, enabled) != enabled) {
        emit changed();
    }
}

// A share switched on and off by a peer, as often as it likes, would bury the desktop in
// notices.
void CallNotices::_shareStarted(const QString& name) {
    constexpr qint64 kOncePerMs = 60'000;
    if (!m_enabled || m_windowActive()) {
        return;  // nothing told, so nothing to hold back later
    }
    const qint64 now = m_clock.elapsed();
    // Held back per name, so one user's repeated shares do not silence another's first.
    if (const auto told = m_sharesTold.constFind(name);
        told != m_sharesTold.cend() && now - *told < kOncePerMs) {
        return;
    }
    // Clearing forgets recent names too, so their next share is told again within the minute.
    if (m_sharesTold.size() > 1000) {
        m_sharesTold.clear();  // a room never has that many; names made up to fill memory
    }
    m_sharesTold.insert(name, now);
    _notice(QStringLiteral("Screen shared"), name + QStringLiteral(" started sharing a screen."));
}

void CallNotices::_notice(const QString& summary, const QString& body) {
    if (m_enabled && !m_windowActive()) {
        m_desktop.show(summary, body);
    }
}

}  // namespace talvoro
