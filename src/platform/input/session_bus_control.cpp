#include "platform/input/session_bus_control.h"

#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDebug>

namespace talvoro::input {

namespace {

// The methods as the bus shows them; each only passes the request on.
class ControlAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.talvoro.Talvoro")
public:
    explicit ControlAdaptor(SessionBusControl* control)
        : QDBusAbstractAdaptor(control), m_control(control) {}

public Q_SLOTS:
    void ToggleMicrophone() { Q_EMIT m_control->toggleMicrophoneRequested(); }
    void PushToTalk(bool held) { Q_EMIT m_control->pushToTalkRequested(held); }

private:
    SessionBusControl* m_control;
};

}  // namespace

SessionBusControl::SessionBusControl(QObject* parent) : QObject(parent) {
    new ControlAdaptor(this);
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        return;  // no session bus: nothing to offer
    }
    if (!bus.registerObject(kPath, this, QDBusConnection::ExportAdaptors)) {
        qWarning().noquote() << "Cannot offer" << kPath << "on the session bus";
        return;
    }
    // A second instance leaves the name to the first.
    if (!bus.registerService(kService)) {
        qWarning().noquote() << kService << "is taken on the session bus; another Talvoro runs";
        bus.unregisterObject(kPath);
        return;
    }
    m_registered = true;
}

SessionBusControl::~SessionBusControl() {
    if (m_registered) {
        QDBusConnection bus = QDBusConnection::sessionBus();
        bus.unregisterService(kService);
        bus.unregisterObject(kPath);
    }
}

}  // namespace talvoro::input

#include "session_bus_control.moc"
