// Push-to-talk through the desktop's GlobalShortcuts portal, against a fake portal on a
// session bus of the test's own: the key is bound with the desktop, its press and release
// open and close the microphone, and where no portal binds it the window's keys serve.
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusObjectPath>
#include <QSignalSpy>
#include <QTest>
#include <memory>

#include "fake_shortcuts_portal.h"
#include "managers/call_manager/push_to_talk.h"
#include "platform/input/global_shortcut.h"
#include "session_bus.h"

using namespace talvoro;
using namespace talvoro::testing;

// Counts the portal's Activated signals for a marker shortcut as this process's session bus
// brings them: what came before one has been handled when it is seen.
class Marker : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kId = "marker";
    Marker() {
        QDBusConnection::sessionBus().connect("org.freedesktop.portal.Desktop",
                                              "/org/freedesktop/portal/desktop",
                                              "org.freedesktop.portal.GlobalShortcuts", "Activated",
                                              this, SLOT(onActivated(QDBusMessage)));
    }
    int seen = 0;

public Q_SLOTS:
    void onActivated(const QDBusMessage& message) {
        if (message.arguments().value(1).toString() == kId) {
            ++seen;
        }
    }
};

class GlobalShortcutTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        // Before anything here takes the session bus from the environment.
        m_bus = std::make_unique<SessionBus>();
        QVERIFY(m_bus->isRunning());
        m_address = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
        QVERIFY(QDBusConnection::sessionBus().isConnected());
    }
    void cleanupTestCase() { m_bus.reset(); }

    // The trigger proposed for the chosen key, in the desktop's key names; none for a
    // modifier alone, where the desktop then asks.
    void triggerNames_data() {
        QTest::addColumn<int>("key");
        QTest::addColumn<QString>("trigger");
        QTest::newRow("F8") << int(Qt::Key_F8) << "F8";
        QTest::newRow("a letter") << int(Qt::Key_V) << "v";
        QTest::newRow("a digit") << int(Qt::Key_5) << "5";
        QTest::newRow("space") << int(Qt::Key_Space) << "space";
        QTest::newRow("pause") << int(Qt::Key_Pause) << "Pause";
        QTest::newRow("control alone") << int(Qt::Key_Control) << "";
    }
    void triggerNames() {
        QFETCH(int, key);
        QFETCH(QString, trigger);
        QCOMPARE(input::GlobalShortcut::triggerFor(key), trigger);
    }

    // Push-to-talk on, with a desktop that grants the shortcut, declines it, or has no such
    // portal: granted, press and release open and close the microphone, and the settings
    // are told that the key works in any window.
    void pushToTalkThroughThePortal_data() {
        QTest::addColumn<bool>("portal");
        QTest::addColumn<bool>("granting");
        QTest::newRow("granted") << true << true;
        QTest::newRow("declined") << true << false;
        QTest::newRow("no portal") << false << false;
    }
    void pushToTalkThroughThePortal() {
        QFETCH(bool, portal);
        QFETCH(bool, granting);
        std::unique_ptr<FakeShortcutsPortal> fake;
        if (portal) {
            fake = std::make_unique<FakeShortcutsPortal>(m_address, granting);
            QVERIFY(fake->isRunning());
        }
        PushToTalk talk;
        talk.chooseKey(Qt::Key_F8);
        talk.setEnabled(true);
        QVERIFY(QTest::qWaitFor([&] { return !talk.askingDesktop(); }, 20000));
        QCOMPARE(talk.desktopShortcut(), granting);
        QCOMPARE(talk.desktopWide(), granting);  // no X display here: nothing else sees keys
        if (!granting) {
            if (fake) {
                QCOMPARE(fake->bound().size(), 0);
            }
            return;
        }
        QCOMPARE(fake->bound().keys(), QStringList{"push-to-talk"});
        const QVariantMap options = fake->bound().value("push-to-talk");
        QCOMPARE(options.value("preferred_trigger").toString(), QString("F8"));
        QCOMPARE(options.value("description").toString(), QString("Push to talk"));

        QVERIFY(!talk.held());
        fake->press("push-to-talk");
        QTRY_VERIFY_WITH_TIMEOUT(talk.held(), 10000);
        fake->release("push-to-talk");
        QTRY_VERIFY_WITH_TIMEOUT(!talk.held(), 10000);
    }

    // Another program on the bus cannot talk for the user: only the portal's own signals,
    // for our session and our shortcut, count.
    void onlyThePortalsSignalsCount() {
        FakeShortcutsPortal fake(m_address);
        QVERIFY(fake.isRunning());
        input::GlobalShortcut shortcut;
        shortcut.bind(Qt::Key_F8);
        QTRY_VERIFY_WITH_TIMEOUT(shortcut.bound(), 20000);
        fake.press("push-to-talk");
        QTRY_VERIFY_WITH_TIMEOUT(shortcut.held(), 10000);
        QSignalSpy changes(&shortcut, &input::GlobalShortcut::changed);
        Marker marker;

        // An impostor lets go of the key for us, and then the portal sends a marker: once
        // that is here, the impostor's signal has been handled too.
        QDBusConnection impostor = QDBusConnection::connectToBus(m_address, "impostor");
        QDBusMessage release =
            QDBusMessage::createSignal("/org/freedesktop/portal/desktop",
                                       "org.freedesktop.portal.GlobalShortcuts", "Deactivated");
        release << QVariant::fromValue(QDBusObjectPath(fake.session())) << QString("push-to-talk")
                << qulonglong(0) << QVariantMap();
        QVERIFY(impostor.send(release));
        (void)impostor.interface()->registeredServiceNames();  // the bus has it before the marker
        fake.press(Marker::kId);
        QTRY_COMPARE_WITH_TIMEOUT(marker.seen, 1, 10000);
        QVERIFY(shortcut.held());
        QCOMPARE(changes.count(), 0);
        fake.release("push-to-talk");
        QTRY_VERIFY_WITH_TIMEOUT(!shortcut.held(), 10000);
        QDBusConnection::disconnectFromBus("impostor");
    }

    // A portal that ends while the key is held lets it go (its release will never come),
    // and the key is bound again with the portal that comes next.
    void aPortalThatEndsLetsTheKeyGo() {
        auto fake = std::make_unique<FakeShortcutsPortal>(m_address);
        QVERIFY(fake->isRunning());
        PushToTalk talk;
        talk.chooseKey(Qt::Key_F8);
        talk.setEnabled(true);
        QTRY_VERIFY_WITH_TIMEOUT(talk.desktopShortcut(), 20000);
        fake->press("push-to-talk");
        QTRY_VERIFY_WITH_TIMEOUT(talk.held(), 10000);
        fake.reset();
        QTRY_VERIFY_WITH_TIMEOUT(!talk.held(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!talk.askingDesktop(), 20000);
        QVERIFY(!talk.desktopShortcut());
        QVERIFY(!talk.desktopWide());

        FakeShortcutsPortal next(m_address);
        QVERIFY(next.isRunning());
        QTRY_VERIFY_WITH_TIMEOUT(talk.desktopShortcut(), 20000);
        QCOMPARE(next.bound().keys(), QStringList{"push-to-talk"});
        next.press("push-to-talk");
        QTRY_VERIFY_WITH_TIMEOUT(talk.held(), 10000);
    }

    // A new key closes the desktop's session and binds that key in a new one; switching
    // push-to-talk off gives the key back to the desktop.
    void anotherKeyOrOffGivesTheKeyBack() {
        FakeShortcutsPortal fake(m_address);
        QVERIFY(fake.isRunning());
        PushToTalk talk;
        talk.chooseKey(Qt::Key_F8);
        talk.setEnabled(true);
        QTRY_VERIFY_WITH_TIMEOUT(talk.desktopShortcut(), 20000);
        talk.chooseKey(Qt::Key_F9);
        QTRY_COMPARE_WITH_TIMEOUT(fake.sessionsCreated(), 2, 20000);
        QTRY_VERIFY_WITH_TIMEOUT(talk.desktopShortcut(), 20000);
        QCOMPARE(fake.sessionsClosed(), 1);
        QCOMPARE(fake.bound().value("push-to-talk").value("preferred_trigger").toString(),
                 QString("F9"));
        talk.chooseKey(Qt::Key_F9);  // the same key again asks nothing anew
        talk.setEnabled(false);
        QVERIFY(!talk.desktopShortcut());
        QTRY_COMPARE_WITH_TIMEOUT(fake.sessionsClosed(), 2, 20000);
        QCOMPARE(fake.sessionsCreated(), 2);
        QVERIFY(fake.bound().isEmpty());
    }

private:
    std::unique_ptr<SessionBus> m_bus;
    QString m_address;
};

QTEST_GUILESS_MAIN(GlobalShortcutTest)
#include "global_shortcut_test.moc"
