// Video frames on their way to the window: libwebrtc's I420 turned into packed RGB of the
// right size, colours and orientation on the engine's side, and handed to the UI thread so
// that the newest frame wins and a renderer that is gone receives nothing.
#include <QtTest>

#include <api/video/i420_buffer.h>
#include <api/video/video_frame.h>

#include <thread>

#include "fake_engine.h"
#include "platform/rtc/libwebrtc/frame_image.h"
#include "platform/ui_thread.h"
#include "platform/video_renderer.h"

using namespace talvoro;

namespace {

struct Yuv {
    int y, u, v;
};

webrtc::VideoFrame frameOf(int width, int height, Yuv colour,
                           webrtc::VideoRotation rotation = webrtc::kVideoRotation_0) {
    auto buffer = webrtc::I420Buffer::Create(width, height);
    webrtc::I420Buffer::SetBlack(buffer.get());
    std::memset(buffer->MutableDataY(), colour.y, size_t(buffer->StrideY()) * height);
    std::memset(buffer->MutableDataU(), colour.u,
                size_t(buffer->StrideU()) * buffer->ChromaHeight());
    std::memset(buffer->MutableDataV(), colour.v,
                size_t(buffer->StrideV()) * buffer->ChromaHeight());
    return webrtc::VideoFrame::Builder()
        .set_video_frame_buffer(buffer)
        .set_rotation(rotation)
        .build();
}

QImage filled(int width, int height, QRgb colour) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

// The renderer's sink, as the engine's track holds it.
std::shared_ptr<talvoro::rtc::VideoSink> sinkOf(const testing::FakeStream& stream) {
    const auto& track = static_cast<testing::FakeTrack&>(*stream.video.front());
    return track.videoSinks.front();
}

// Waits until everything posted to the UI thread before now has run.
bool drainUiThread() {
    bool reached = false;
    postToUiThread([&] { reached = true; });
    return QTest::qWaitFor([&] { return reached; }, 5000);
}

}  // namespace

class VideoFramesTest : public QObject {
    Q_OBJECT
private slots:
    // BT.601 studio range, as decoders give it: luma 16 is black, 235 white.
    void convertsColours_data() {
        QTest::addColumn<int>("y");
        QTest::addColumn<int>("u");
        QTest::addColumn<int>("v");
        QTest::addColumn<QColor>("expected");
        QTest::newRow("white") << 235 << 128 << 128 << QColor(255, 255, 255);
        QTest::newRow("black") << 16 << 128 << 128 << QColor(0, 0, 0);
        QTest::newRow("red") << 81 << 90 << 240 << QColor(255, 0, 0);
        QTest::newRow("green") << 145 << 54 << 34 << QColor(0, 255, 0);
        QTest::newRow("blue") << 41 << 240 << 110 << QColor(0, 0, 255);
    }
    void convertsColours() {
        QFETCH(int, y);
        QFETCH(int, u);
        QFETCH(int, v);
        QFETCH(QColor, expected);
        const QImage image = talvoro::rtc::lw::toImage(frameOf(64, 36, {y, u, v}));
        QCOMPARE(image.format(), QImage::Format_RGB32);
        const QColor got = image.pixelColor(32, 18);
        // libyuv rounds in fixed point: a few steps of 255 either way.
        QVERIFY2(std::abs(got.red() - expected.red()) <= 4 &&
                     std::abs(got.green() - expected.green()) <= 4 &&
                     std::abs(got.blue() - expected.blue()) <= 4,
                 qPrintable(got.name() + " instead of " + expected.name()));
    }

    void keepsSizeAndTurnsUpright_data() {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<int>("rotation");
        QTest::addColumn<QSize>("expected");
        QTest::newRow("1280x720") << 1280 << 720 << 0 << QSize(1280, 720);
        QTest::newRow("odd sizes") << 321 << 179 << 0 << QSize(321, 179);
        QTest::newRow("turned a quarter") << 640 << 360 << 90 << QSize(360, 640);
        QTest::newRow("upside down") << 640 << 360 << 180 << QSize(640, 360);
        QTest::newRow("turned three quarters") << 640 << 360 << 270 << QSize(360, 640);
    }
    void keepsSizeAndTurnsUpright() {
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(int, rotation);
        QFETCH(QSize, expected);
        const QImage image = talvoro::rtc::lw::toImage(
            frameOf(width, height, {235, 128, 128}, static_cast<webrtc::VideoRotation>(rotation)));
        QCOMPARE(image.size(), expected);
        QCOMPARE(image.pixelColor(expected.width() - 1, expected.height() - 1),
                 QColor(255, 255, 255));
    }

    // A rotated frame's picture turns with it: the top rows of a frame sent on its side
    // are the right-hand column once upright (a quarter turn clockwise).
    void rotationMovesThePicture() {
        auto frame = frameOf(64, 32, {16, 128, 128}, webrtc::kVideoRotation_90);
        auto buffer = webrtc::I420Buffer::Copy(*frame.video_frame_buffer()->ToI420());
        std::memset(buffer->MutableDataY(), 235, size_t(buffer->StrideY()) * 2);  // top 2 rows
        frame.set_video_frame_buffer(buffer);
        const QImage image = talvoro::rtc::lw::toImage(frame);
        QCOMPARE(image.size(), QSize(32, 64));
        QCOMPARE(image.pixelColor(31, 10), QColor(255, 255, 255));
        QCOMPARE(image.pixelColor(0, 10), QColor(0, 0, 0));
    }

    // Frames that come faster than the UI thread takes them: it gets the newest, once.
    void theNewestFrameWins() {
        auto stream = std::make_shared<testing::FakeStream>("screen", 0, 1);
        VideoRenderer renderer;
        renderer.setStream(stream);
        QSignalSpy frames(&renderer, &VideoRenderer::frameChanged);
        QSignalSpy sizes(&renderer, &VideoRenderer::frameSizeChanged);
        const auto sink = sinkOf(*stream);

        std::thread engine([&] {
            sink->onFrame(filled(320, 180, qRgb(255, 0, 0)));
            sink->onFrame(filled(640, 360, qRgb(0, 255, 0)));
            sink->onFrame(filled(1280, 720, qRgb(0, 0, 255)));
        });
        engine.join();
        QVERIFY(drainUiThread());
        QCOMPARE(frames.count(), 1);
        QCOMPARE(sizes.count(), 1);
        QCOMPARE(renderer.frameSize(), QSize(1280, 720));
        QCOMPARE(renderer.frame().pixel(0, 0), qRgb(0, 0, 255));

        // Each later frame is delivered; a new size is said once.
        sink->onFrame(filled(1280, 720, qRgb(255, 255, 255)));
        QVERIFY(drainUiThread());
        sink->onFrame(filled(640, 360, qRgb(0, 0, 0)));
        QVERIFY(drainUiThread());
        QCOMPARE(frames.count(), 3);
        QCOMPARE(sizes.count(), 2);
        QCOMPARE(renderer.frameSize(), QSize(640, 360));
    }

    // Frames still arriving for a renderer released, or destroyed with a delivery queued,
    // reach nothing.
    void nothingReachesARendererThatIsGone() {
        auto stream = std::make_shared<testing::FakeStream>("screen", 0, 1);
        auto* released = new VideoRenderer;
        released->setStream(stream);
        QSignalSpy frames(released, &VideoRenderer::frameChanged);
        QSignalSpy gone(released, &QObject::destroyed);
        released->release();
        sinkOf(*stream)->onFrame(filled(64, 36, qRgb(255, 0, 0)));
        QVERIFY(gone.wait(5000));
        QVERIFY(drainUiThread());
        QCOMPARE(frames.count(), 0);

        auto other = std::make_shared<testing::FakeStream>("other", 0, 1);
        auto* destroyed = new VideoRenderer;
        destroyed->setStream(other);
        sinkOf(*other)->onFrame(filled(64, 36, qRgb(255, 0, 0)));
        delete destroyed;
        QVERIFY(drainUiThread());  // the queued delivery runs, and finds no renderer
    }

    // A new stream starts over: its frames come, the old stream's no longer do.
    void aNewStreamReplacesTheOld() {
        auto first = std::make_shared<testing::FakeStream>("first", 0, 1);
        auto second = std::make_shared<testing::FakeStream>("second", 0, 1);
        VideoRenderer renderer;
        renderer.setStream(first);
        renderer.setStream(second);
        QSignalSpy frames(&renderer, &VideoRenderer::frameChanged);
        sinkOf(*first)->onFrame(filled(64, 36, qRgb(255, 0, 0)));
        QVERIFY(drainUiThread());
        QCOMPARE(frames.count(), 0);
        sinkOf(*second)->onFrame(filled(64, 36, qRgb(0, 255, 0)));
        QVERIFY(drainUiThread());
        QCOMPARE(frames.count(), 1);
        QCOMPARE(renderer.frame().pixel(0, 0), qRgb(0, 255, 0));
    }
};

QTEST_GUILESS_MAIN(VideoFramesTest)
#include "video_frames_test.moc"
