#include "audio_analysis.h"

#include <QFile>
#include <QTest>
#include <cmath>
#include <cstring>
#include <numbers>

namespace talvoro::testing {

Recording readWav(const QString& path) {
    Recording recording;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return recording;
    }
    const QByteArray data = file.readAll();
    int channels = 1;
    qsizetype at = 12;  // after "RIFF", size, "WAVE"
    while (at + 8 <= data.size()) {
        const QByteArray id = data.mid(at, 4);
        quint32 size = 0;
        std::memcpy(&size, data.constData() + at + 4, 4);
        const char* body = data.constData() + at + 8;
        if (id == "fmt ") {
            quint16 channelCount = 0;
            quint32 rate = 0;
            std::memcpy(&channelCount, body + 2, 2);
            std::memcpy(&rate, body + 4, 4);
            channels = channelCount;
            recording.sampleRate = static_cast<int>(rate);
        } else if (id == "data") {
            // Read to the end of the file: the recordings' data chunk comes last, and while
            // it is being written it holds more than its header says yet (the header is
            // brought up to date once a second).
            const qsizetype available = data.size() - at - 8;
            const qsizetype frames = available / (2 * channels);
            recording.samples.resize(static_cast<size_t>(frames));
            for (qsizetype i = 0; i < frames; ++i) {
                qint16 sample = 0;
                std::memcpy(&sample, body + i * 2 * channels, 2);
                recording.samples[static_cast<size_t>(i)] = sample / 32768.0f;
            }
            break;
        }
        at += 8 + size + (size & 1);
    }
    return recording;
}

bool waitUntilRecorded(const std::function<bool()>& holds, int timeoutMs) {
    return QTest::qWaitFor(
        [&] {
            QTest::qWait(250);
            return holds();
        },
        timeoutMs);
}

size_t Recording::index(double seconds) const {
    const double absolute = seconds < 0 ? this->seconds() + seconds : seconds;
    return static_cast<size_t>(std::clamp(absolute, 0.0, this->seconds()) * sampleRate);
}

double Recording::rms(double from, double to) const {
    const size_t begin = index(from);
    const size_t end = index(to);
    double energy = 0;
    for (size_t i = begin; i < end; ++i) {
        energy += double(samples[i]) * samples[i];
    }
    return end > begin ? std::sqrt(energy / double(end - begin)) : 0;
}

double Recording::share(double hz, double from, double to) const {
    if (sampleRate < 10) {
        return 0;  // nothing was read
    }
    const size_t begin = index(from);
    const size_t end = index(to);
    // Goertzel over blocks of 100 ms: a bin 10 Hz wide, so that clock drift between the two
    // ends of a call does not move the tone out of it.
    const size_t block = static_cast<size_t>(sampleRate / 10);
    const double coefficient = 2 * std::cos(2 * std::numbers::pi * hz / sampleRate);
    double tonal = 0;
    double energy = 0;
    for (size_t start = begin; start + block <= end; start += block) {
        double previous = 0;
        double beforePrevious = 0;
        for (size_t i = start; i < start + block; ++i) {
            const double current = samples[i] + coefficient * previous - beforePrevious;
            beforePrevious = previous;
            previous = current;
            energy += double(samples[i]) * samples[i];
        }
        // A pure sine of any amplitude puts n/2 times its energy into its own bin.
        tonal += (previous * previous + beforePrevious * beforePrevious -
                  coefficient * previous * beforePrevious) /
                 (block / 2.0);
    }
    return energy > 0 ? std::min(1.0, tonal / energy) : 0;
}

}  // namespace talvoro::testing
