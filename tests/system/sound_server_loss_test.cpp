// The application without a sound server: it says so in the window, tries again at a
// growing interval instead of in a loop, and takes a sound server that starts later as if
// it had been there all along.
#include <QTemporaryDir>
#include <QTest>

#include "app_window.h"
#include "sound_server.h"

using namespace talvoro::testing;

namespace {

// The banner's colour, under the tool bar, where nothing else is drawn in that colour.
bool showsNoSoundServer(const QImage& window) {
    return window.pixel(window.width() - 4, 60) == qRgb(0xFF, 0xEB, 0xEE);
}

}  // namespace

class SoundServerLossTest : public QObject {
    Q_OBJECT
private slots:
    void noSoundServerIsSaidAndAwaited() {
        QTemporaryDir runtime;
        const QString socket = runtime.filePath("native");
        DroppingSoundServer dropping(socket);
        QVERIFY(dropping.listening());
        const std::vector<qint64>& attempts = dropping.attempts();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("PULSE_SERVER", "unix:" + socket);
        AppWindow app({}, AppWindow::Rendering::Automatic, environment);
        QVERIFY(app.hasWindow());
        QVERIFY(app.waitUntilShown("no-sound-server", showsNoSoundServer, 15000));

        // Waits of 0.5, 1, 2, 4 and 4 s between the first six attempts: 11.5 s. Retrying in
        // a loop made thousands in that time.
        QVERIFY(QTest::qWaitFor([&] { return attempts.size() >= 6; }, 60000));
        QVERIFY2(attempts[5] - attempts[0] >= 8000,
                 qPrintable(QString("six attempts within %1 ms").arg(attempts[5] - attempts[0])));
        QCOMPARE(app.log().count("PulseAudio devices unavailable"), 1);

        dropping.close();
        OwnSoundServer soundServer(runtime.path(), socket, {"module-null-sink sink_name=later"});
        QVERIFY(soundServer.started());
        QVERIFY2(app.waitUntilShown(
                     "sound-server-back",
                     [](const QImage& window) { return !showsNoSoundServer(window); }, 30000),
                 qPrintable(app.log()));
        QVERIFY(soundServer.stop());
    }
};

QTEST_MAIN(SoundServerLossTest)
#include "sound_server_loss_test.moc"
