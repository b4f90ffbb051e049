// The real application under the test's X display, used as a person would: typing into
// the form and clicking, next to a real server and two bots. Screenshots of each step are
// kept under the build tree (artifacts/screenshots) and checked by their pixels.
#include <QDir>
#include <QImage>
#include <QProcess>
#include <QTest>

#include "bot_process.h"
#include "server_process.h"

using namespace talvoro;
using namespace talvoro::testing;

namespace {

QString run(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    process.waitForFinished(10000);
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

bool isDark(QRgb pixel) { return qRed(pixel) < 60 && qGreen(pixel) < 60 && qBlue(pixel) < 60; }
bool isGreen(QRgb pixel) { return qGreen(pixel) > 90 && qRed(pixel) < 60 && qBlue(pixel) < 60; }
bool isBlue(QRgb pixel) { return qBlue(pixel) > 200 && qRed(pixel) < 80; }

}  // namespace

class AppScreenshotsTest : public QObject {
    Q_OBJECT

    QProcess m_app;
    QString m_window;
    QDir m_artifacts{TALVORO_ARTIFACTS_DIR};

    void click(int x, int y) {
        run("xdotool", {"mousemove", "--window", m_window, QString::number(x), QString::number(y), "click", "1"});
        QTest::qWait(300);
    }
    void type(const QString& text) { run("xdotool", {"type", "--delay", "20", text}); }

    QImage screenshot(const QString& name) {
        const QString path = m_artifacts.filePath(name + ".png");
        QProcess xwd;
        QProcess convert;
        xwd.setStandardOutputProcess(&convert);
        xwd.start("xwd", {"-id", m_window, "-silent"});
        convert.start("convert", {"xwd:-", path});
        xwd.waitForFinished(10000);
        convert.waitForFinished(10000);
        return QImage(path);
    }

private slots:
    void initTestCase() {
        if (qEnvironmentVariableIsEmpty("DISPLAY") || run("which", {"xdotool"}).isEmpty()) {
            QSKIP("needs an X display and xdotool: run through scripts/test");
        }
        m_artifacts.mkpath(".");
    }

    void aPersonJoinsWatchesAndOpensTheViewer() {
        ServerProcess server;
        m_app.start(TALVORO_APP_PATH, {});
        QVERIFY(QTest::qWaitFor([&] {
            m_window = run("xdotool", {"search", "--name", "^Talvoro$"}).section('\n', 0, 0);
            return !m_window.isEmpty();
        }, 15000));
        QTest::qWait(1500);  // first frame

        // The login form, pre-filled with localhost:8080.
        QImage login = screenshot("1-login-form");
        QVERIFY(!login.isNull());
        const int centre = login.width() / 2;
        const int middle = login.height() / 2;
        QVERIFY(isBlue(login.pixel(centre - 150, middle + 110)));  // the "Join Room" button

        click(centre + 10, middle - 15);  // "Username"
        type("alice");
        click(centre + 10, middle + 44);  // "Server Address"
        run("xdotool", {"key", "ctrl+a"});
        type(server.address());

        QProcessEnvironment headless = QProcessEnvironment::systemEnvironment();
        headless.remove("DISPLAY");
        BotProcess sharer(server.address(), "sharer", {"--tone", "600", "--share", "640x360@10"}, headless);
        QVERIFY(!sharer.waitForEvent("login-success").is_null());  // so its tile comes first
        BotProcess other(server.address(), "other", {"--tone", "300"}, headless);
        QVERIFY(!other.waitForEvent("login-success").is_null());
        click(centre, middle + 110);  // "Join Room"
        QVERIFY(sharer.waitForRemoteStreams(2, 15000));
        QTest::qWait(2500);  // levels and pings arrive

        // Three tiles in one row: alice, sharer (speaking: green border), other.
        QImage room = screenshot("2-room");
        const double tileWidth = (room.width() - 24) / 3.0;
        const int tileTop = 60;
        for (int i = 0; i < 3; ++i) {
            QVERIFY2(isDark(room.pixel(int(i * (tileWidth + 12) + tileWidth / 2), tileTop + 100)), qPrintable(QString("tile %1").arg(i)));
        }
        const int sharerLeft = int(tileWidth + 12);
        QVERIFY(isGreen(room.pixel(sharerLeft + 1, tileTop + 120)));

        // Watch the sharer: its screen tile follows, showing the pattern.
        click(int(2 * tileWidth + 12 - 40), tileTop + 30);
        QTest::qWait(3000);
        QImage watched = screenshot("3-watched-screen");
        const QRgb screenPixel = watched.pixel(int(2 * (tileWidth + 12) + tileWidth / 2), tileTop + 120);
        QVERIFY2(!isDark(screenPixel), "the screen tile shows the shared pattern");

        // The full-window viewer.
        click(int(3 * tileWidth + 24 - 84), tileTop + 30);
        QTest::qWait(1500);
        QImage viewer = screenshot("4-viewer");
        QVERIFY(isDark(viewer.pixel(viewer.width() / 2, 20)));  // its black title bar
        QVERIFY(!isDark(viewer.pixel(viewer.width() / 2, viewer.height() / 2)));

        m_app.terminate();
        m_app.waitForFinished(10000);
        QVERIFY(sharer.leave());
        QVERIFY(other.leave());
    }
};

QTEST_GUILESS_MAIN(AppScreenshotsTest)
#include "app_screenshots_test.moc"
