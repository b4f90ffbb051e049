#include "platform/input/global_shortcut.h"

#include <QDBusArgument>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDebug>
#include <QKeySequence>
#include <QVariantMap>
#include <utility>

namespace talvoro::input {

namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kInterface = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* kRequest = "org.freedesktop.portal.Request";

// A shortcut as BindShortcuts takes it: (id, {description, preferred_trigger}).
struct Shortcut {
    QString id;
    QVariantMap options;
};

QDBusArgument& operator<<(QDBusArgument& argument, const Shortcut& shortcut) {
    argument.beginStructure();
    argument << shortcut.id << shortcut.options;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, Shortcut& shortcut) {
    argument.beginStructure();
    argument >> shortcut.id >> shortcut.options;
    argument.endStructure();
    return argument;
}

}  // namespace

}  // namespace talvoro::input

Q_DECLARE_METATYPE(talvoro::input::Shortcut)

namespace talvoro::input {

GlobalShortcut::GlobalShortcut(const QDBusConnection& bus, QObject* parent)
    : QObject(parent), m_bus(bus) {
    qDBusRegisterMetaType<Shortcut>();
    qDBusRegisterMetaType<QList<Shortcut>>();
    if (m_bus.isConnected()) {
        m_bus.connect(kPortal, kPortalPath, kInterface, "Activated", this,
                      SLOT(onActivated(QDBusMessage)));
        m_bus.connect(kPortal, kPortalPath, kInterface, "Deactivated", this,
                      SLOT(onDeactivated(QDBusMessage)));
        // A portal that ends takes its sessions along, and with them the release of a key
        // held: the key is let go, and asked for again from whoever offers the portal next.
        auto* watcher =
            new QDBusServiceWatcher(kPortal, m_bus, QDBusServiceWatcher::WatchForOwnerChange, this);
        connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this, [this] {
            const int key = std::exchange(m_key, 0);
            if (key != 0) {
                m_sessionPath.clear();  // gone with the portal
                bind(key);
            }
        });
    }
}

GlobalShortcut::~GlobalShortcut() {
    blockSignals(true);  // its owner goes with it: nobody to tell
    closeSession();
}

QString GlobalShortcut::triggerFor(int qtKey) {
    // Modifiers alone make no trigger: the desktop then asks for one.
    switch (qtKey) {
        case Qt::Key_Control:
        case Qt::Key_Shift:
        case Qt::Key_Alt:
        case Qt::Key_Meta:
        case 0:
            return {};
        case Qt::Key_Space:
            return QStringLiteral("space");
        default:
            break;
    }
    // The desktop's key names are XKB's: "F8", "a", "Pause".
    const QString name = QKeySequence(qtKey).toString(QKeySequence::PortableText);
    return name.size() == 1 ? name.toLower() : name;
}

void GlobalShortcut::bind(int qtKey) {
    if (qtKey == m_key && (m_bound || m_asking)) {
        return;  // the desktop is not asked twice for the same key
    }
    closeSession();
    m_key = qtKey;
    const unsigned serial = ++m_serial;
    if (qtKey == 0 || !m_bus.isConnected()) {
        return;
    }
    set(false, false, true);
    // A portal without a backend for it does not show the interface at all.
    QDBusMessage get = QDBusMessage::createMethodCall(kPortal, kPortalPath,
                                                      "org.freedesktop.DBus.Properties", "Get");
    get << QString::fromLatin1(kInterface) << QStringLiteral("version");
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(get), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, serial, watcher] {
        watcher->deleteLater();
        const QDBusPendingReply<QVariant> reply = *watcher;
        if (serial != m_serial) {
            return;  // bound anew meanwhile
        }
        if (reply.isError()) {
            qInfo().noquote() << "The desktop offers no global shortcuts:"
                              << reply.error().message();
            closeSession();
            return;
        }
        createSession();
    });
}

void GlobalShortcut::createSession() {
    const QString token = QStringLiteral("talvoro%1").arg(m_serial);
    request("CreateSession",
            {QVariantMap{{"handle_token", token}, {"session_handle_token", token}}}, token);
}

void GlobalShortcut::bindShortcut() {
    const QString token = QStringLiteral("talvoro%1bind").arg(m_serial);
    QVariantMap options{{"description", QStringLiteral("Push to talk")}};
    if (const QString trigger = triggerFor(m_key); !trigger.isEmpty()) {
        options.insert("preferred_trigger", trigger);
    }
    const QList<Shortcut> shortcuts{{QString::fromLatin1(kShortcutId), options}};
    request("BindShortcuts",
            {QVariant::fromValue(QDBusObjectPath(m_sessionPath)), QVariant::fromValue(shortcuts),
             QString(), QVariantMap{{"handle_token", token}}},
            token);
}

void GlobalShortcut::request(const QString& method, QList<QVariant> arguments,
                             const QString& token) {
    // The answer comes as a signal on a path made of our name and the token; listen there
    // before asking, so that a quick answer is not missed.
    QString sender = m_bus.baseService().mid(1);
    sender.replace('.', '_');
    m_requestPath = QStringLiteral("%1/request/%2/%3").arg(kPortalPath, sender, token);
    m_bus.connect(kPortal, m_requestPath, kRequest, "Response", this,
                  SLOT(onResponse(QDBusMessage)));
    QDBusMessage call = QDBusMessage::createMethodCall(kPortal, kPortalPath, kInterface, method);
    call.setArguments(std::move(arguments));
    const unsigned serial = m_serial;
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, serial, watcher, method] {
        watcher->deleteLater();
        if (watcher->isError() && serial == m_serial) {
            qWarning().noquote() << "The desktop's global shortcuts refused" << method << ":"
                                 << watcher->error().message();
            closeSession();
        }
    });
}

void GlobalShortcut::onResponse(const QDBusMessage& message) {
    if (message.path() != m_requestPath || message.arguments().size() < 2) {
        return;
    }
    m_bus.disconnect(kPortal, m_requestPath, kRequest, "Response", this,
                     SLOT(onResponse(QDBusMessage)));
    m_requestPath.clear();
    const uint response = message.arguments().at(0).toUInt();
    if (response != 0) {
        // The person declined, or the desktop could not: the window's own keys serve.
        qInfo().noquote() << "The desktop did not bind the push-to-talk shortcut";
        closeSession();
        return;
    }
    if (m_sessionPath.isEmpty()) {
        const QVariant argument = message.arguments().at(1);
        const QVariantMap results = argument.userType() == qMetaTypeId<QDBusArgument>()
                                        ? qdbus_cast<QVariantMap>(argument)
                                        : argument.toMap();
        // A string in the portal's documents, an object path in some desktops' answers.
        const QVariant handle = results.value("session_handle");
        m_sessionPath = handle.userType() == qMetaTypeId<QDBusObjectPath>()
                            ? handle.value<QDBusObjectPath>().path()
                            : handle.toString();
        if (m_sessionPath.isEmpty()) {
            qWarning().noquote() << "The desktop's global shortcuts gave no session";
            closeSession();
            return;
        }
        bindShortcut();
        return;
    }
    qInfo().noquote() << "Push-to-talk is bound as the desktop's global shortcut";
    set(true, false, false);
}

bool GlobalShortcut::isOurs(const QDBusMessage& message) const {
    const QList<QVariant> arguments = message.arguments();
    return m_bound && arguments.size() >= 2 &&
           arguments.at(0).value<QDBusObjectPath>().path() == m_sessionPath &&
           arguments.at(1).toString() == QLatin1String(kShortcutId);
}

void GlobalShortcut::onActivated(const QDBusMessage& message) {
    if (isOurs(message)) {
        set(true, true, false);
    }
}

void GlobalShortcut::onDeactivated(const QDBusMessage& message) {
    if (isOurs(message)) {
        set(true, false, false);
    }
}

void GlobalShortcut::closeSession() {
    if (!m_requestPath.isEmpty()) {
        m_bus.disconnect(kPortal, m_requestPath, kRequest, "Response", this,
                         SLOT(onResponse(QDBusMessage)));
        m_requestPath.clear();
    }
    if (!m_sessionPath.isEmpty()) {
        // Gives the key back to the desktop's other uses.
        m_bus.asyncCall(QDBusMessage::createMethodCall(kPortal, m_sessionPath,
                                                       "org.freedesktop.portal.Session", "Close"));
        m_sessionPath.clear();
    }
    set(false, false, false);
}

void GlobalShortcut::set(bool bound, bool held, bool asking) {
    if (bound != m_bound || held != m_held || asking != m_asking) {
        m_bound = bound;
        m_held = held;
        m_asking = asking;
        emit changed();
    }
}

}  // namespace talvoro::input
