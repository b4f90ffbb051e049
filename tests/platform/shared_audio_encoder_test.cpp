// One Opus encoding for every connection: each connection's stream must stay its own (its
// payload type, its timestamps, a frame every 20 ms) and decode to its own audio, whoever
// encoded first, whenever it started, and when its audio differs from the others'.
#include <QtTest>

#include <api/audio_codecs/opus/audio_decoder_opus.h>
#include <rtc_base/time_utils.h>

#include <cmath>
#include <map>
#include <memory>
#include <numbers>
#include <vector>

#include "platform/rtc/libwebrtc/shared_audio_encoder.h"

namespace {

constexpr int kRate = 48000;
constexpr size_t kBlock = 480;  // 10 ms

constexpr double kHz = 443.3;  // no whole number of periods in any run of blocks: no two alike

std::vector<int16_t> toneBlock(int n) {
    std::vector<int16_t> block(kBlock);
    for (size_t i = 0; i < kBlock; ++i) {
        const double t = static_cast<double>(n * kBlock + i) / kRate;
        block[i] = static_cast<int16_t>(8000 * std::sin(2 * std::numbers::pi * kHz * t));
    }
    return block;
}

// The share of a signal's energy at `hz` (Goertzel), 1 for a pure tone.
double shareAt(const std::vector<int16_t>& samples, double hz) {
    const double w = 2 * std::numbers::pi * hz / kRate;
    double s1 = 0;
    double s2 = 0;
    double energy = 0;
    for (int16_t x : samples) {
        const double s = x + 2 * std::cos(w) * s1 - s2;
        s2 = s1;
        s1 = s;
        energy += double(x) * x;
    }
    const double power = s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
    return energy > 0 ? 2 * power / (energy * samples.size()) : 0;
}

// rtc::TimeMillis for as long as it lives: what the test sets.
struct SteppedClock : ::rtc::ClockInterface {
    SteppedClock() { ::rtc::SetClockForTesting(this); }
    ~SteppedClock() override { ::rtc::SetClockForTesting(nullptr); }
    int64_t TimeNanos() const override { return now; }
    int64_t now = 1'000'000'000;
};

struct Sent {
    std::vector<uint8_t> payload;
    uint32_t timestamp;
    int payloadType;
};

// One connection: its encoder, where its RTP timestamps start, what it sent by the block
// that finished each frame.
struct Connection {
    std::unique_ptr<webrtc::AudioEncoder> encoder;
    int payloadType;
    uint32_t rtp;
    int firstBlock;
    std::map<int, Sent> sent;

    void pass(int n, const std::vector<int16_t>& audio) {
        ::rtc::Buffer out;
        const auto info = encoder->Encode(rtp + (n - firstBlock) * kBlock, audio, &out);
        if (info.encoded_bytes > 0) {
            sent[n] = {std::vector<uint8_t>(out.begin(), out.end()), info.encoded_timestamp,
                       info.payload_type};
        }
    }

    // Decoded in order, as the peer hears it.
    std::vector<int16_t> decoded(int from, int to) const {
        auto decoder = webrtc::AudioDecoderOpus::MakeAudioDecoder({});
        std::vector<int16_t> all;
        for (const auto& [n, frame] : sent) {
            std::vector<int16_t> pcm(5760);
            webrtc::AudioDecoder::SpeechType type;
            const int samples = decoder->Decode(frame.payload.data(), frame.payload.size(), kRate,
                                                pcm.size() * 2, pcm.data(), &type);
            if (n >= from && n <= to && samples > 0) {
                all.insert(all.end(), pcm.begin(), pcm.begin() + samples);
            }
        }
        return all;
    }
};

const webrtc::SdpAudioFormat kOpus("opus", 48000, 2, {{"minptime", "10"}, {"useinbandfec", "1"}});

}  // namespace

class SharedAudioEncoderTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Connections that start at different blocks, the lead passing from one to the next.
    void everyConnectionSendsItsOwnStreamOfTheSharedFrames_data() {
        QTest::addColumn<QList<int>>("starts");
        QTest::newRow("together") << QList<int>{0, 0, 0};
        QTest::newRow("on a frame's second block") << QList<int>{0, 1, 3};
        QTest::newRow("a second later") << QList<int>{0, 100, 101};
    }

    void everyConnectionSendsItsOwnStreamOfTheSharedFrames() {
        QFETCH(QList<int>, starts);
        auto factory = talvoro::rtc::lw::createSharedOpusEncoderFactory();
        std::vector<Connection> connections;
        for (int i = 0; i < starts.size(); ++i) {
            connections.push_back({factory->MakeAudioEncoder(111 + i, kOpus, absl::nullopt),
                                   111 + i,
                                   1000u * (i + 1) * 7919,
                                   starts[i],
                                   {}});
            QVERIFY(connections.back().encoder);
            QCOMPARE(connections.back().encoder->Num10MsFramesInNextPacket(), size_t(2));
        }
        constexpr int kBlocks = 300;
        for (int n = 0; n < kBlocks; ++n) {
            const auto audio = toneBlock(n);
            for (size_t k = 0; k < connections.size(); ++k) {
                Connection& c = connections[(n + k) % connections.size()];  // the lead rotates
                if (n >= c.firstBlock) {
                    c.pass(n, audio);
                }
            }
        }
        const Connection& first = connections.front();
        for (const Connection& c : connections) {
            // A frame every 20 ms from its first full frame, with its payload type, stamped
            // with its own clock: the first block of the frame.
            const int firstFull = c.firstBlock % 2 == 0 ? c.firstBlock + 1 : c.firstBlock + 2;
            QCOMPARE(c.sent.size(), size_t((kBlocks - firstFull + 1) / 2));
            for (const auto& [n, frame] : c.sent) {
                QCOMPARE(frame.payloadType, c.payloadType);
                QCOMPARE(frame.timestamp, c.rtp + uint32_t((n - 1 - c.firstBlock) * kBlock));
                // One encoding: the same bytes the first connection sent for those blocks.
                QVERIFY2(first.sent.count(n) == 1 && first.sent.at(n).payload == frame.payload,
                         qPrintable(QString("the frame ending at block %1").arg(n)));
            }
            QVERIFY(shareAt(c.decoded(150, kBlocks), kHz) > 0.9);
        }
    }

    // One connection's audio goes silent before the others' (it was muted first): it sends
    // its own silence meanwhile, the others keep the tone, and when its audio is the tone
    // again it shares the frames again, also when it is always the first to encode (as
    // libwebrtc calls its connections in a fixed order).
    void aConnectionWithOtherAudioIsEncodedAlone_data() {
        QTest::addColumn<bool>("apartLeads");
        QTest::newRow("the lead rotates") << false;
        QTest::newRow("the one apart always leads") << true;
    }

    void aConnectionWithOtherAudioIsEncodedAlone() {
        QFETCH(bool, apartLeads);
        auto factory = talvoro::rtc::lw::createSharedOpusEncoderFactory();
        std::vector<Connection> connections;
        for (int i = 0; i < 3; ++i) {
            connections.push_back({factory->MakeAudioEncoder(111, kOpus, absl::nullopt),
                                   111,
                                   uint32_t(5000 * i),
                                   0,
                                   {}});
        }
        const std::vector<int16_t> silence(kBlock, 0);
        for (int n = 0; n < 400; ++n) {
            for (size_t k = 0; k < 3; ++k) {
                const size_t i = apartLeads ? 2 - k : (n + k) % 3;
                const bool apart = i == 2 && n >= 100 && n < 201;  // odd: ends mid-frame
                connections[i].pass(n, apart ? silence : toneBlock(n));
            }
        }
        const Connection& first = connections[0];
        const Connection& apart = connections[2];
        QVERIFY(shareAt(first.decoded(100, 200), kHz) > 0.9);
        QVERIFY(shareAt(connections[1].decoded(100, 200), kHz) > 0.9);
        // Its silence, not the others' tone.
        const auto quiet = apart.decoded(120, 200);
        double energy = 0;
        for (int16_t x : quiet) {
            energy += double(x) * x;
        }
        QVERIFY(!quiet.empty());
        QVERIFY(energy / quiet.size() < 100.0);
        QVERIFY(shareAt(apart.decoded(260, 400), kHz) > 0.9);
        for (const Connection& c : connections) {
            for (const auto& [n, frame] : c.sent) {
                QCOMPARE(frame.timestamp, c.rtp + uint32_t((n - 1) * kBlock));
            }
        }
        // Shared again well after its audio came back.
        for (int n = 301; n < 400; n += 2) {
            QVERIFY2(
                apart.sent.count(n) == 1 && apart.sent.at(n).payload == first.sent.at(n).payload,
                qPrintable(QString("the frame ending at block %1").arg(n)));
        }
    }

    // The one encoding carries Opus's in-band FEC for the worst loss its receivers report,
    // the same frames to every connection; none while no receiver reports loss.
    void inBandFecFollowsTheWorstReportedLoss_data() {
        QTest::addColumn<QList<float>>("losses");  // what each connection's receiver reports
        QTest::addColumn<bool>("fec");
        QTest::newRow("no receiver loses") << QList<float>{0, 0} << false;
        QTest::newRow("one of two loses a fifth") << QList<float>{0, 0.2f} << true;
    }

    void inBandFecFollowsTheWorstReportedLoss() {
        QFETCH(QList<float>, losses);
        QFETCH(bool, fec);
        auto factory = talvoro::rtc::lw::createSharedOpusEncoderFactory();
        std::vector<Connection> connections;
        for (int i = 0; i < losses.size(); ++i) {
            connections.push_back(
                {factory->MakeAudioEncoder(111, kOpus, absl::nullopt), 111, 0, 0, {}});
        }
        // The encoder smooths the reports over time: half a minute of them, one every
        // few seconds from each receiver.
        SteppedClock clock;
        for (int report = 0; report < 12; ++report) {
            for (int i = 0; i < losses.size(); ++i) {
                clock.now += 2'500'000'000;
                connections[i].encoder->OnReceivedUplinkPacketLossFraction(losses[i]);
            }
        }
        for (int n = 0; n < 200; ++n) {
            for (Connection& c : connections) {
                c.pass(n, toneBlock(n));
            }
        }
        const auto decoder = webrtc::AudioDecoderOpus::MakeAudioDecoder({});
        for (const Connection& c : connections) {
            QCOMPARE(c.sent.size(), size_t(100));
            int withFec = 0;
            for (const auto& [n, frame] : c.sent) {
                withFec += decoder->PacketHasFec(frame.payload.data(), frame.payload.size());
                QCOMPARE(frame.payload, connections.front().sent.at(n).payload);
            }
            QVERIFY2((withFec > 0) == fec, qPrintable(QString("%1 frames with FEC").arg(withFec)));
        }
    }

    // Audio whose blocks repeat: a test tone with a whole number of periods in a block,
    // its phase carried from sample to sample so that now and then a sample rounds the other
    // way, and silence broken by a click. Every connection still sends a frame every 20 ms
    // with the timestamps of its own clock, whichever block of the kept ones matched.
    void repeatingAudioKeepsEveryFrame_data() {
        QTest::addColumn<QString>("audio");
        QTest::newRow("a 500 Hz tone") << QStringLiteral("tone");
        QTest::newRow("silence with a click") << QStringLiteral("silence");
    }

    void repeatingAudioKeepsEveryFrame() {
        QFETCH(QString, audio);
        auto factory = talvoro::rtc::lw::createSharedOpusEncoderFactory();
        std::vector<Connection> connections;
        for (int i = 0; i < 2; ++i) {
            connections.push_back({factory->MakeAudioEncoder(111, kOpus, absl::nullopt),
                                   111,
                                   uint32_t(3000 * i),
                                   i,
                                   {}});
        }
        double phase = 0;
        const double step = 2 * std::numbers::pi * 500 / kRate;
        constexpr int kBlocks = 3001;  // half a minute
        for (int n = 0; n < kBlocks; ++n) {
            std::vector<int16_t> block(kBlock, 0);
            for (int16_t& sample : block) {
                if (audio == "tone") {
                    sample = static_cast<int16_t>(9000 * std::sin(phase));
                    phase = std::fmod(phase + step, 2 * std::numbers::pi);
                }
            }
            if (audio == "silence" && n % 700 == 350) {
                block[n % kBlock] = 12000;
            }
            for (size_t k = 0; k < connections.size(); ++k) {
                Connection& c = connections[(n / 7 + k) % connections.size()];
                if (n >= c.firstBlock) {
                    c.pass(n, block);
                }
            }
        }
        for (const Connection& c : connections) {
            uint32_t expected = c.rtp + (c.firstBlock % 2 == 0 ? 0 : kBlock);
            for (const auto& [n, frame] : c.sent) {
                QVERIFY2(frame.timestamp == expected,
                         qPrintable(QString("the frame ending at block %1").arg(n)));
                expected += 2 * kBlock;
            }
            QCOMPARE(c.sent.size(), size_t(c.firstBlock == 0 ? 1500 : 1499));
        }
    }

    // Configurations that encode differently never share: a peer asking for a lower bitrate
    // gets it.
    void otherSettingsGetTheirOwnEncoding() {
        auto factory = talvoro::rtc::lw::createSharedOpusEncoderFactory();
        webrtc::SdpAudioFormat low = kOpus;
        low.parameters["maxaveragebitrate"] = "12000";
        Connection normal{factory->MakeAudioEncoder(111, kOpus, absl::nullopt), 111, 0, 0, {}};
        Connection lower{factory->MakeAudioEncoder(111, low, absl::nullopt), 111, 0, 0, {}};
        QCOMPARE(lower.encoder->GetTargetBitrate(), 12000);
        size_t normalBytes = 0;
        size_t lowerBytes = 0;
        for (int n = 0; n < 200; ++n) {
            normal.pass(n, toneBlock(n));
            lower.pass(n, toneBlock(n));
        }
        for (const auto& [n, frame] : normal.sent) {
            normalBytes += frame.payload.size();
        }
        for (const auto& [n, frame] : lower.sent) {
            lowerBytes += frame.payload.size();
        }
        QCOMPARE(lower.sent.size(), size_t(100));
        QVERIFY(lowerBytes < normalBytes);
    }
};

QTEST_GUILESS_MAIN(SharedAudioEncoderTest)
#include "shared_audio_encoder_test.moc"
