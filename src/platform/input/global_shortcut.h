// One key registered with the desktop through its GlobalShortcuts portal
// (org.freedesktop.portal.GlobalShortcuts), so that its press and release reach us while
// other windows have the focus, where the desktop offers that portal (KDE Plasma does).
// Elsewhere nothing is bound and `bound` stays false.
//
// Threading: the UI thread only.
#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QString>

namespace talvoro::input {

class GlobalShortcut : public QObject {
    Q_OBJECT
public:
    explicit GlobalShortcut(const QDBusConnection& bus = QDBusConnection::sessionBus(),
                            QObject* parent = nullptr);
    ~GlobalShortcut() override;

    // Asks the desktop for `qtKey` (a Qt::Key) as the shortcut; 0 gives it back. The
    // desktop answers later: `changed` comes once it is bound.
    void bind(int qtKey);
    // The desktop took the shortcut: its press and release come from there.
    [[nodiscard]] bool bound() const { return m_bound; }
    [[nodiscard]] bool held() const { return m_held; }
    // A binding asked for and not yet answered, granted or not.
    [[nodiscard]] bool asking() const { return m_asking; }

    // The shortcut's id and the trigger proposed for `qtKey`, in the desktop's key names.
    static constexpr const char* kShortcutId = "push-to-talk";
    static QString triggerFor(int qtKey);

signals:
    void changed();

private Q_SLOTS:
    void onResponse(const QDBusMessage& message);
    void onActivated(const QDBusMessage& message);
    void onDeactivated(const QDBusMessage& message);

private:
    void createSession();
    void bindShortcut();
    // Calls `method` of the portal, which answers on a Request object.
    void request(const QString& method, QList<QVariant> arguments, const QString& token);
    // Gives the key back: no session, nothing asked.
    void closeSession();
    void set(bool bound, bool held, bool asking);
    [[nodiscard]] bool isOurs(const QDBusMessage& message) const;

    QDBusConnection m_bus;
    int m_key = 0;
    unsigned m_serial = 0;  // tells one binding's tokens from the last one's
    QString m_requestPath;  // the request whose Response is awaited; empty for none
    QString m_sessionPath;  // the portal's session, once created
    bool m_bound = false;
    bool m_held = false;
    bool m_asking = false;
};

}  // namespace talvoro::input
