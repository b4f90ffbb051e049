#include "managers/call_manager/call_notices.h"

#include <QGuiApplication>

namespace talvoro {

CallNotices::CallNotices(CallManager& calls, std::function<bool()> windowActive, QObject* parent)
    : QObject(parent), m_windowActive(std::move(windowActive)) {
    if (!m_windowActive) {
        m_windowActive = [] {
            return QGuiApplication::applicationState() == Qt::ApplicationActive;
        };
    }
    connect(&calls, &CallManager::userArrived, this, [this](const QString& name) {
        _notice(QStringLiteral("Someone joined"), name + QStringLiteral(" joined the call."));
    });
    connect(&calls, &CallManager::userStartedSharing, this, [this](const QString& name) {
        _notice(QStringLiteral("Screen shared"),
                name + QStringLiteral(" started sharing a screen."));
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

void CallNotices::_notice(const QString& summary, const QString& body) {
    if (m_enabled && !m_windowActive()) {
        m_desktop.show(summary, body);
    }
}

}  // namespace talvoro
