// The gain the speaker's mix is brought back up with, and the limiter that keeps it from
// clipping: what comes out for steady frames, a loud burst, and the way back after it.
#include <QTest>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "platform/audio/playout_limiter.h"

using namespace talvoro::audio;

namespace {

constexpr int kRate = 48000;
constexpr int kFrame = 480;  // 10 ms

// One 10 ms frame of a 1 kHz sine of `amplitude` (of full scale).
std::vector<std::int16_t> sine(double amplitude) {
    std::vector<std::int16_t> frame(kFrame);
    for (int i = 0; i < kFrame; ++i) {
        frame[i] = std::int16_t(
            std::lround(amplitude * 32767 * std::sin(2 * std::numbers::pi * 1000 * i / kRate)));
    }
    return frame;
}

double peakOf(const std::vector<std::int16_t>& frame) {
    int peak = 0;
    for (const std::int16_t sample : frame) {
        peak = std::max(peak, std::abs(int(sample)));
    }
    return peak / 32768.0;
}

}  // namespace

class PlayoutLimiterTest : public QObject {
    Q_OBJECT
private slots:
    // Steady frames, each after the limiter has settled on them (a second of the same).
    void steadyFrames_data() {
        QTest::addColumn<double>("makeup");
        QTest::addColumn<double>("amplitude");
        QTest::addColumn<double>("peak");  // of what comes out, of full scale
        QTest::newRow("unity passes unchanged") << 1.0 << 0.5 << 0.5;
        QTest::newRow("a quiet voice doubled") << 2.0 << 0.25 << 0.5;
        QTest::newRow("the test tone doubled") << 2.0 << 0.275 << 0.55;
        QTest::newRow("doubled to just below the ceiling") << 2.0 << 0.44 << 0.88;
        QTest::newRow("doubled past the ceiling: held at it") << 2.0 << 0.6 << 0.89;
        QTest::newRow("full scale doubled: held at it") << 2.0 << 1.0 << 0.89;
        QTest::newRow("full scale at unity: held at it") << 1.0 << 1.0 << 0.89;
        QTest::newRow("silence") << 2.0 << 0.0 << 0.0;
    }
    void steadyFrames() {
        QFETCH(double, makeup);
        QFETCH(double, amplitude);
        QFETCH(double, peak);
        PlayoutLimiter limiter(float(makeup), kRate);
        std::vector<std::int16_t> frame;
        for (int i = 0; i < 100; ++i) {
            frame = sine(amplitude);
            limiter.process(frame);
            QVERIFY2(peakOf(frame) <= 0.8901, qPrintable(QString::number(peakOf(frame))));
        }
        QVERIFY2(std::abs(peakOf(frame) - peak) < 0.002,
                 qPrintable(QString("peak %1").arg(peakOf(frame))));
    }

    // Below the ceiling every sample is the input times the gain, rounded: no distortion.
    void belowTheCeilingSamplesAreExact() {
        PlayoutLimiter limiter(2.0f, kRate);
        std::vector<std::int16_t> frame{0, 1, -1, 1000, -1000, 14000, -14000, 14500};
        limiter.process(frame);
        QCOMPARE(frame, (std::vector<std::int16_t>{0, 2, -2, 2000, -2000, 28000, -28000, 29000}));
    }

    // A loud burst is turned down from its first sample and shaped like the input, not
    // squared off; the gain comes back within a fraction of a second of quiet.
    void aBurstIsHeldBackThenReleased() {
        PlayoutLimiter limiter(2.0f, kRate);
        auto quiet = sine(0.25);
        limiter.process(quiet);
        QCOMPARE(peakOf(quiet), 0.5);

        auto loud = sine(1.0);
        limiter.process(loud);
        QVERIFY(peakOf(loud) <= 0.8901);
        // Shaped like a sine: the sample at a twelfth of a period is half the crest.
        const double crest = loud[12], sixth = loud[4];  // 1 kHz: 48 samples a period
        QVERIFY2(std::abs(sixth / crest - 0.5) < 0.01,
                 qPrintable(QString("%1 of the crest").arg(sixth / crest)));
        QVERIFY(limiter.gain() < 0.45f);

        auto after = sine(0.25);
        limiter.process(after);
        QVERIFY2(peakOf(after) < 0.5, "the gain came back at once");
        for (int i = 0; i < 100; ++i) {  // a second
            after = sine(0.25);
            limiter.process(after);
        }
        QCOMPARE(limiter.gain(), 1.0f);
        QCOMPARE(peakOf(after), 0.5);
    }
};

QTEST_GUILESS_MAIN(PlayoutLimiterTest)
#include "playout_limiter_test.moc"
