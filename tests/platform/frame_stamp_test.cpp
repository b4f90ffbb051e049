// The test pattern's time stamp: read back from frames of any size, also after the
// encoder scaled them down, and absent from pictures that carry none.
#include <QImage>
#include <QTest>
#include <vector>

#include "platform/frame_stamp.h"

using namespace talvoro;

class FrameStampTest : public QObject {
    Q_OBJECT
private slots:
    void readsBackWhatWasWritten_data() {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<int>("shrink");  // the receiver's frame is this many times smaller
        QTest::newRow("640x360") << 640 << 360 << 1;
        QTest::newRow("1920x1080") << 1920 << 1080 << 1;
        QTest::newRow("1920x1080 scaled to 960x540") << 1920 << 1080 << 2;
        QTest::newRow("1920x1080 scaled to 480x270") << 1920 << 1080 << 4;
    }
    void readsBackWhatWasWritten() {
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(int, shrink);
        std::vector<std::uint8_t> luma(size_t(width) * height, 100);
        frameStamp::write(luma.data(), width, width, height, 0xABCDEF);
        const int smallWidth = width / shrink;
        const int smallHeight = height / shrink;
        std::vector<std::uint8_t> scaled(size_t(smallWidth) * smallHeight);
        for (int y = 0; y < smallHeight; ++y) {
            for (int x = 0; x < smallWidth; ++x) {
                scaled[size_t(y) * smallWidth + x] = luma[size_t(y * shrink) * width + x * shrink];
            }
        }
        QCOMPARE(frameStamp::read(scaled.data(), smallWidth, smallWidth, smallHeight),
                 std::optional<std::uint32_t>(0xABCDEF));
    }

    // As the watcher draws it: packed RGB, the test pattern's light and dark squares tinted
    // as its colour shifts.
    void readsBackFromThePictureAsDrawn() {
        std::vector<std::uint8_t> luma(size_t(640) * 360, 100);
        frameStamp::write(luma.data(), 640, 640, 360, 0x123456);
        QImage picture(640, 360, QImage::Format_RGB32);
        for (int y = 0; y < 360; ++y) {
            for (int x = 0; x < 640; ++x) {
                const bool light = luma[size_t(y) * 640 + x] == 235;
                picture.setPixel(x, y, light ? qRgb(255, 230, 255) : qRgb(0, 0, 127));
            }
        }
        QCOMPARE(frameStamp::read(picture), std::optional<std::uint32_t>(0x123456));
        QImage grey(640, 360, QImage::Format_RGB32);
        grey.fill(qRgb(128, 128, 128));
        QVERIFY(!frameStamp::read(grey));
    }

    void picturesWithoutAStampGiveNothing() {
        std::vector<std::uint8_t> grey(640 * 360, 128);
        QVERIFY(!frameStamp::read(grey.data(), 640, 640, 360));
        std::vector<std::uint8_t> tiny(40 * 2, 235);
        QVERIFY(!frameStamp::read(tiny.data(), 40, 40, 2));
    }

    // The clock wraps every 2^24 ms (about 4.7 hours): a stamp from just before the wrap,
    // read just after it, is young.
    void ageCountsAcrossTheWrap_data() {
        QTest::addColumn<std::uint32_t>("stamp");
        QTest::addColumn<std::uint32_t>("now");
        QTest::addColumn<std::uint32_t>("age");
        QTest::newRow("no wrap") << std::uint32_t{500} << std::uint32_t{1000} << std::uint32_t{500};
        QTest::newRow("just across")
            << std::uint32_t{0xFFFFFF} << std::uint32_t{0} << std::uint32_t{1};
        QTest::newRow("across") << std::uint32_t{16777186} << std::uint32_t{20}
                                << std::uint32_t{50};
        QTest::newRow("same moment")
            << std::uint32_t{1234} << std::uint32_t{1234} << std::uint32_t{0};
    }
    void ageCountsAcrossTheWrap() {
        QFETCH(std::uint32_t, stamp);
        QFETCH(std::uint32_t, now);
        QFETCH(std::uint32_t, age);
        QCOMPARE(frameStamp::ageMs(stamp, now), age);
    }

    void aFreshStampIsYoung() { QVERIFY(frameStamp::ageMs(frameStamp::nowMs()) < 1000); }
};

QTEST_GUILESS_MAIN(FrameStampTest)
#include "frame_stamp_test.moc"
