/*
 * Answers the D-Bus calls with which a client opens a shortcuts session and binds keys in it, and
 * sends the key signals a test asks for. Calls come in through `handleMessage`, which replies with
 * a request handle and then sends the outcome as a Response signal from that handle. One session
 * at a time is kept in m_session, its shortcuts in m_bound. The key signals carry m_session, so
 * CreateSession has to come before `press` and `release`.
 */
#include "fake_shortcuts_portal.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusObjectPath>
#include <QDateTime>

namespace talvoro::testing {

namespace {

constexpr const char* kService = "org.freedesktop.portal.Desktop";
constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kInterface = "org.freedesktop.portal.GlobalShortcuts";

// The handle of a request or session: PREFIX/SENDER/TOKEN, the sender's unique name
// without its colon and with underscores for its dots.
QString handle(const char* kind, const QString& sender, const QString& token) {
    // Sender ":1.42", kind "request" and token "abc" give
    // /org/freedesktop/portal/desktop/request/1_42/abc.
    QString name = sender.mid(1);
    name.replace('.', '_');
    return QStringLiteral("%1/%2/%3/%4").arg(kPath, kind, name, token);
}

// An a{sv} argument can arrive still marshalled, as a QDBusArgument, and then has to be
// demarshalled; a plain map is taken as it is.
QVariantMap mapOf(const QVariant& value) {
    return value.userType() == qMetaTypeId<QDBusArgument>() ? qdbus_cast<QVariantMap>(value)
                                                            : value.toMap();
}

// Numbers the connection names: connectToBus returns the existing connection for a name already in
// use, so two portals in one process would otherwise share one.
int g_connections = 0;

}  // namespace

FakeShortcutsPortal::FakeShortcutsPortal(const QString& busAddress, bool granting)
    : m_bus(QDBusConnection::connectToBus(
          busAddress, QStringLiteral("fake-shortcuts-portal-%1").arg(++g_connections))),
      m_name(m_bus.name()),
      m_granting(granting) {
    // The object goes up before the service name, so a client that sees the name appear finds the
    // object answering. SubPath also brings in calls to paths below kPath, which Close on a
    // session handle needs. The first step to fail skips the rest and leaves m_running false.
    m_running = m_bus.isConnected() &&
                m_bus.registerVirtualObject(kPath, this, QDBusConnection::SubPath) &&
                m_bus.registerService(kService);
}

FakeShortcutsPortal::~FakeShortcutsPortal() {
    m_bus.unregisterService(kService);
    m_bus.unregisterObject(kPath, QDBusConnection::UnregisterTree);
    QDBusConnection::disconnectFromBus(m_name);
}

QString FakeShortcutsPortal::introspect(const QString& path) const {
    if (path != kPath) {
        return {};
    }
    return QStringLiteral(
        "<interface name=\"org.freedesktop.portal.GlobalShortcuts\">"
        "<method name=\"CreateSession\"><arg type=\"a{sv}\" direction=\"in\"/>"
        "<arg type=\"o\" direction=\"out\"/></method>"
        "<method name=\"BindShortcuts\"><arg type=\"o\" direction=\"in\"/>"
        "<arg type=\"a(sa{sv})\" direction=\"in\"/><arg type=\"s\" direction=\"in\"/>"
        "<arg type=\"a{sv}\" direction=\"in\"/><arg type=\"o\" direction=\"out\"/></method>"
        "<signal name=\"Activated\"><arg type=\"o\"/><arg type=\"s\"/><arg type=\"t\"/>"
        "<arg type=\"a{sv}\"/></signal>"
        "<signal name=\"Deactivated\"><arg type=\"o\"/><arg type=\"s\"/><arg type=\"t\"/>"
        "<arg type=\"a{sv}\"/></signal>"
        "<property name=\"version\" type=\"u\" access=\"read\"/></interface>");
}

// True means a reply has been sent; false leaves QtDBus to answer with an error.
bool FakeShortcutsPortal::handleMessage(const QDBusMessage& message,
                                        const QDBusConnection& connection) {
    const QList<QVariant> arguments = message.arguments();
    const QString member = message.member();
    if (message.interface() == "org.freedesktop.DBus.Properties" && member == "Get" &&
        message.path() == kPath) {
        if (arguments.value(0).toString() == kInterface &&
            arguments.value(1).toString() == "version") {
            // Get returns a variant, hence the QDBusVariant around the unsigned 1.
            connection.send(message.createReply(QVariant::fromValue(QDBusVariant(uint(1)))));
        } else {
            connection.send(message.createErrorReply(QDBusError::UnknownInterface, "no such"));
        }
        return true;
    }
    if (message.interface() == "org.freedesktop.portal.Session" && member == "Close") {
        // Close on any other path still gets a reply but changes nothing, so closing a session
        // twice counts once.
        if (message.path() == m_session) {
            m_session.clear();
            m_bound.clear();
            ++m_closed;
        }
        connection.send(message.createReply());
        return true;
    }
    if (message.interface() != kInterface || message.path() != kPath) {
        return false;
    }
    if (member == "CreateSession") {
        const QVariantMap options = mapOf(arguments.value(0));
        const QString request =
            handle("request", message.service(), options.value("handle_token").toString());
        // Replaces a session still open without raising m_closed, which counts Close calls alone.
        m_session =
            handle("session", message.service(), options.value("session_handle_token").toString());
        m_bound.clear();
        ++m_created;
        connection.send(message.createReply(QVariant::fromValue(QDBusObjectPath(request))));
        // Sent after the reply, so the client has the request path before the Response comes from
        // it.
        respond(request, 0, {{"session_handle", m_session}});
        return true;
    }
    if (member == "BindShortcuts") {
        const QString session = arguments.value(0).value<QDBusObjectPath>().path();
        const QVariantMap options = mapOf(arguments.value(3));
        const QString request =
            handle("request", message.service(), options.value("handle_token").toString());
        // The empty check matters with no session open: a missing handle reads as an empty path
        // and would equal m_session.
        if (session != m_session || m_session.isEmpty()) {
            connection.send(message.createErrorReply(QDBusError::InvalidArgs, "no such session"));
            return true;
        }
        QMap<QString, QVariantMap> shortcuts;
        // Const picks the reading overloads of beginStructure and endStructure; the others would
        // start writing.
        const auto list = arguments.value(1).value<QDBusArgument>();
        list.beginArray();
        while (!list.atEnd()) {
            QString id;
            QVariantMap shortcutOptions;
            list.beginStructure();
            list >> id >> shortcutOptions;
            list.endStructure();
            // An id listed twice keeps its last options.
            shortcuts.insert(id, shortcutOptions);
        }
        list.endArray();
        connection.send(message.createReply(QVariant::fromValue(QDBusObjectPath(request))));
        // Stored before the Response goes out, so `bound` is up to date once the client hears it.
        // A refusal leaves earlier bindings in place.
        if (m_granting) {
            m_bound = shortcuts;
        }
        respond(request, m_granting ? 0 : 1, {});
        return true;
    }
    return false;
}

void FakeShortcutsPortal::respond(const QString& requestPath, uint response,
                                  const QVariantMap& results) {
    QDBusMessage signal =
        QDBusMessage::createSignal(requestPath, "org.freedesktop.portal.Request", "Response");
    signal << response << results;
    m_bus.send(signal);
}

void FakeShortcutsPortal::press(const QString& id) {
    emitShortcut("Activated", id);
}

void FakeShortcutsPortal::release(const QString& id) {
    emitShortcut("Deactivated", id);
}

// Needs an open session, since an empty m_session is no valid object path. The id is not checked
// against m_bound, so a test can also send one that was never bound.
void FakeShortcutsPortal::emitShortcut(const char* signal, const QString& id) {
    QDBusMessage message = QDBusMessage::createSignal(kPath, kInterface, signal);
    message << QVariant::fromValue(QDBusObjectPath(m_session)) << id
            << qulonglong(QDateTime::currentMSecsSinceEpoch()) << QVariantMap();
    m_bus.send(message);
}

}  // namespace talvoro::testing
