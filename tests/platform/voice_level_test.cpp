// The level behind the speaking indicator, measured on the frames themselves: a known tone
// gives its peak over full scale, silence gives 0, a voice that delivered nothing gives no
// reading, and the listener's mute and volume apply.
#include <QTest>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <optional>
#include <vector>

#include "platform/rtc/voice_level.h"

using talvoro::rtc::VoiceLevel;

namespace {

constexpr int kRate = 48000;
constexpr int kFrame = 480;  // 10 ms

// `frames` frames of a 1 kHz sine whose peak is `peak` (in 16-bit steps), in every channel.
std::vector<std::int16_t> sine(double peak, int channels = 1, int frames = kFrame) {
    std::vector<std::int16_t> samples;
    for (int i = 0; i < frames; ++i) {
        const double value = peak * std::sin(2 * std::numbers::pi * 1000 * i / kRate);
        samples.insert(samples.end(), channels, std::int16_t(std::lround(value)));
    }
    return samples;
}

void deliver(VoiceLevel& level, const std::vector<std::int16_t>& samples, int channels = 1) {
    level.onAudio(samples.data(), samples.size() / channels, kRate, channels);
}

}  // namespace

class VoiceLevelTest : public QObject {
    Q_OBJECT
private slots:
    void aToneGivesItsPeak_data() {
        QTest::addColumn<double>("peak");  // of the sine, in 16-bit steps
        QTest::addColumn<double>("level");
        QTest::newRow("full scale") << 32767.0 << 1.0;
        QTest::newRow("half") << 16384.0 << 0.5;
        QTest::newRow("a quarter") << 8192.0 << 0.25;
        QTest::newRow("just above speaking") << 1966.0 << 0.06;
        QTest::newRow("silence") << 0.0 << 0.0;
    }
    void aToneGivesItsPeak() {
        QFETCH(double, peak);
        QFETCH(double, level);
        VoiceLevel meter;
        deliver(meter, sine(peak));
        const std::optional<double> read = meter.take();
        QVERIFY(read);
        QVERIFY2(std::abs(*read - level) < 0.001, qPrintable(QString::number(*read)));
    }

    void nothingDeliveredGivesNoReading() {
        VoiceLevel meter;
        QVERIFY(!meter.take());
        deliver(meter, sine(16384));
        QVERIFY(meter.take());
        QVERIFY(!meter.take());  // each reading covers what came since the last
    }

    // A loud frame and then quiet ones before the reading: the loudest counts.
    void theLoudestSinceTheLastReadingCounts() {
        VoiceLevel meter;
        deliver(meter, sine(16384));
        for (int i = 0; i < 24; ++i) {
            deliver(meter, sine(100));
        }
        QVERIFY(std::abs(*meter.take() - 0.5) < 0.001);
        deliver(meter, sine(100));
        QVERIFY(std::abs(*meter.take() - 0.003) < 0.001);
    }

    void everyChannelCounts() {
        VoiceLevel meter;
        std::vector<std::int16_t> stereo = sine(0, 2);
        stereo[25] = -16384;  // the right channel of the 13th frame
        deliver(meter, stereo, 2);
        QVERIFY(std::abs(*meter.take() - 0.5) < 0.001);
    }

    // The processed microphone hands over floats in the 16-bit range.
    void processedSamples() {
        VoiceLevel meter;
        const std::vector<float> samples{0.0F, 8192.0F, -16384.0F, 4000.0F};
        meter.add(samples.data(), samples.size());
        QVERIFY(std::abs(*meter.take() - 0.5) < 0.001);
        const std::vector<float> clipped{-40000.0F};
        meter.add(clipped.data(), clipped.size());
        QCOMPARE(*meter.take(), 1.0);
    }

    void theListenersChoicesApply_data() {
        QTest::addColumn<bool>("muted");
        QTest::addColumn<double>("volume");
        QTest::addColumn<double>("level");  // of a tone at half of full scale
        QTest::newRow("as sent") << false << 1.0 << 0.5;
        QTest::newRow("half the volume") << false << 0.5 << 0.25;
        QTest::newRow("boosted beyond full scale") << false << 3.0 << 1.0;
        QTest::newRow("muted") << true << 1.0 << 0.0;
    }
    void theListenersChoicesApply() {
        QFETCH(bool, muted);
        QFETCH(double, volume);
        QFETCH(double, level);
        VoiceLevel meter;
        meter.setMuted(muted);
        meter.setVolume(volume);
        deliver(meter, sine(16384));
        QVERIFY(std::abs(*meter.take() - level) < 0.001);
    }
};

QTEST_GUILESS_MAIN(VoiceLevelTest)
#include "voice_level_test.moc"
