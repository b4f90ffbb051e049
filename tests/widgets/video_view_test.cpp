// The video item as a person sees it: a frame shown whole with the aspect ratio kept, or
// filling the item cut to its centre, the newest frame once a hidden item shows again, and
// nothing left of a renderer that is gone.
#include <QQuickWindow>
#include <QtTest>

#include "fake_engine.h"
#include "platform/video_renderer.h"
#include "widgets/video_view.h"

using namespace talvoro;

namespace {

const QRgb kBackground = qRgb(40, 40, 40);
const QRgb kGreen = qRgb(0, 255, 0);
const QRgb kRed = qRgb(255, 0, 0);
const QRgb kBlue = qRgb(0, 0, 255);

// 160x90 (16:9): green, red and blue bands of 40, 80 and 40 columns.
QImage bands() {
    QImage image(160, 90, QImage::Format_RGB32);
    image.fill(kRed);
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < 40; ++x) {
            image.setPixel(x, y, kGreen);
            image.setPixel(159 - x, y, kBlue);
        }
    }
    return image;
}

QImage filled(QRgb colour) {
    QImage image(160, 90, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

// A 100x100 window holding a view on a renderer of a fake stream.
struct Scene {
    Scene() {
        window.setColor(QColor::fromRgb(kBackground));
        window.resize(100, 100);
        view = new VideoView(window.contentItem());
        view->setSize(QSizeF(100, 100));
        view->setSmooth(false);
        renderer->setStream(stream);
        window.show();
    }
    ~Scene() { delete renderer.data(); }

    // Hands `image` to the renderer as the engine would, and waits until it is there.
    bool send(const QImage& image) {
        QSignalSpy delivered(renderer.data(), &VideoRenderer::frameChanged);
        static_cast<testing::FakeTrack&>(*stream->video.front()).videoSinks.front()->onFrame(image);
        return delivered.wait(5000);
    }

    QRgb pixel(int x, int y) { return window.grabWindow().pixel(x, y); }

    std::shared_ptr<testing::FakeStream> stream = std::make_shared<testing::FakeStream>("s", 0, 1);
    QPointer<VideoRenderer> renderer = new VideoRenderer;
    QQuickWindow window;
    VideoView* view = nullptr;
};

}  // namespace

class VideoViewTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { QQuickWindow::setGraphicsApi(QSGRendererInterface::Software); }

    // Shown whole, a 16:9 picture in a square is 56 rows high, centred (rows 22 to 77);
    // filled, the square shows the picture's middle 90 columns, the red band and a little of
    // each other.
    void placesThePicture_data() {
        QTest::addColumn<bool>("crop");
        QTest::addColumn<QPoint>("at");
        QTest::addColumn<QRgb>("expected");
        QTest::newRow("whole: centre") << false << QPoint(50, 50) << kRed;
        QTest::newRow("whole: left band") << false << QPoint(10, 50) << kGreen;
        QTest::newRow("whole: right band") << false << QPoint(90, 50) << kBlue;
        QTest::newRow("whole: above") << false << QPoint(50, 10) << kBackground;
        QTest::newRow("whole: below") << false << QPoint(50, 90) << kBackground;
        QTest::newRow("whole: top row") << false << QPoint(50, 24) << kRed;
        QTest::newRow("filled: centre") << true << QPoint(50, 50) << kRed;
        QTest::newRow("filled: left") << true << QPoint(10, 50) << kRed;
        QTest::newRow("filled: right") << true << QPoint(90, 50) << kRed;
        QTest::newRow("filled: top") << true << QPoint(50, 1) << kRed;
        QTest::newRow("filled: bottom") << true << QPoint(50, 98) << kRed;
        QTest::newRow("filled: left edge") << true << QPoint(1, 50) << kGreen;
        QTest::newRow("filled: right edge") << true << QPoint(98, 50) << kBlue;
    }
    void placesThePicture() {
        QFETCH(bool, crop);
        QFETCH(QPoint, at);
        QFETCH(QRgb, expected);
        Scene scene;
        QVERIFY(QTest::qWaitForWindowExposed(&scene.window));
        scene.view->setCrop(crop);
        scene.view->setRenderer(scene.renderer);
        QVERIFY(scene.send(bands()));
        QCOMPARE(QColor(scene.pixel(at.x(), at.y())), QColor(expected));
    }

    // Each frame replaces the last; one sent before the view was made shows at once.
    void showsTheNewestFrame() {
        Scene scene;
        QVERIFY(QTest::qWaitForWindowExposed(&scene.window));
        QVERIFY(scene.send(filled(kRed)));
        scene.view->setRenderer(scene.renderer);
        QCOMPARE(QColor(scene.pixel(50, 50)), QColor(kRed));
        QVERIFY(scene.send(filled(kBlue)));
        QCOMPARE(QColor(scene.pixel(50, 50)), QColor(kBlue));

        // Hidden, it keeps the newest frame and shows that one when it comes back.
        scene.view->setVisible(false);
        QVERIFY(scene.send(filled(kGreen)));
        QCOMPARE(QColor(scene.pixel(50, 50)), QColor(kBackground));
        scene.view->setVisible(true);
        QCOMPARE(QColor(scene.pixel(50, 50)), QColor(kGreen));
    }

    // A share that ended leaves no frozen picture.
    void aReleasedRendererTakesItsPicture() {
        Scene scene;
        QVERIFY(QTest::qWaitForWindowExposed(&scene.window));
        scene.view->setRenderer(scene.renderer);
        QVERIFY(scene.send(filled(kRed)));
        QCOMPARE(QColor(scene.pixel(50, 50)), QColor(kRed));
        QSignalSpy changed(scene.view, &VideoView::rendererChanged);
        scene.renderer->release();
        QVERIFY(changed.wait(5000));
        QCOMPARE(scene.view->renderer(), nullptr);
        QCOMPARE(QColor(scene.pixel(50, 50)), QColor(kBackground));
    }
};

QTEST_MAIN(VideoViewTest)
#include "video_view_test.moc"
