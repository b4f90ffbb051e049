// A desktop portal that offers GlobalShortcuts alone (as KDE's does), on a connection of its
// own to the given bus, where it owns org.freedesktop.portal.Desktop. It answers
// CreateSession and BindShortcuts as the real portal does, through Request objects, and the
// test presses and releases the bound shortcut. Debian 12's portal has no backend for
// GlobalShortcuts, so the tests cannot use the real one.
#pragma once

#include <QDBusConnection>
#include <QDBusVirtualObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

namespace talvoro::testing {

class FakeShortcutsPortal : public QDBusVirtualObject {
    Q_OBJECT
public:
    // With `granting` false the person declines the binding (Response 1).
    explicit FakeShortcutsPortal(const QString& busAddress, bool granting = true);
    ~FakeShortcutsPortal() override;

    [[nodiscard]] bool isRunning() const { return m_running; }
    // The shortcuts bound in the open session, by id, with the options they came with.
    [[nodiscard]] QMap<QString, QVariantMap> bound() const { return m_bound; }
    // The open session's handle; empty for none.
    [[nodiscard]] QString session() const { return m_session; }
    // Sessions created and closed so far.
    [[nodiscard]] int sessionsCreated() const { return m_created; }
    [[nodiscard]] int sessionsClosed() const { return m_closed; }
    // Emits Activated or Deactivated for `id` in the open session.
    void press(const QString& id);
    void release(const QString& id);

    QString introspect(const QString& path) const override;
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;

private:
    void respond(const QString& requestPath, uint response, const QVariantMap& results);
    void emitShortcut(const char* signal, const QString& id);

    QDBusConnection m_bus;
    QString m_name;
    bool m_granting;
    bool m_running = false;
    QString m_session;
    QMap<QString, QVariantMap> m_bound;
    int m_created = 0;
    int m_closed = 0;
};

}  // namespace talvoro::testing
