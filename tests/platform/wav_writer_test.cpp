// The WAV writer's header, and its stop before the header's 32-bit sizes would wrap.
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>
#include <vector>

#include "platform/wav_writer.h"

using namespace talvoro;

namespace {

struct WavFile {
    quint32 riffSize = 0;
    quint32 dataSize = 0;
    qint64 fileSize = 0;
};

WavFile readWav(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    const QByteArray bytes = file.readAll();
    if (bytes.size() < 44) {
        return {};
    }
    return {qFromLittleEndian<quint32>(bytes.constData() + 4),
            qFromLittleEndian<quint32>(bytes.constData() + 40), bytes.size()};
}

}  // namespace

class WavWriterTest : public QObject {
    Q_OBJECT
private slots:
    // The whole file's size less 8 must fit 32 bits along with the 36 bytes of header it
    // counts: 4 GiB less one, less 36.
    void theLimitKeepsTheSizesInThirtyTwoBits() {
        QCOMPARE(kMostWavDataBytes, std::uint64_t{4294967259});
    }

    // Audio that would pass the limit is dropped whole, with one warning, and the header
    // still tells the size of what was written.
    void stopsBeforeTheLimit() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath("voice.wav");
        const std::vector<std::int16_t> frame(100, 1000);  // 200 bytes, mono
        {
            WavWriter writer(path, 1000);
            for (int i = 0; i < 5; ++i) {
                writer.onAudio(frame.data(), frame.size(), 48000, 1);
            }
            QTest::ignoreMessage(
                QtWarningMsg,
                QRegularExpression("Recording to .*voice.wav stopped at 1000 bytes of audio"));
            QTest::failOnWarning(QRegularExpression(".*"));
            for (int i = 0; i < 3; ++i) {
                writer.onAudio(frame.data(), frame.size(), 48000, 1);
            }
            const WavFile open = readWav(path);
            QCOMPARE(open.dataSize, quint32{1000});
            QCOMPARE(open.fileSize, qint64{1044});
        }
        const WavFile closed = readWav(path);
        QCOMPARE(closed.riffSize, quint32{1036});
        QCOMPARE(closed.dataSize, quint32{1000});
        QCOMPARE(closed.fileSize, qint64{1044});
    }

    // A new format starts the file over, and with it the room it has.
    void aNewFormatStartsOverWithTheWholeRoom() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath("voice.wav");
        const std::vector<std::int16_t> frame(100, 1000);
        {
            WavWriter writer(path, 300);
            writer.onAudio(frame.data(), frame.size(), 48000, 1);
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression("stopped at 200 bytes"));
            writer.onAudio(frame.data(), frame.size(), 48000, 1);
            writer.onAudio(frame.data(), frame.size(), 16000, 1);
        }
        const WavFile file = readWav(path);
        QCOMPARE(file.dataSize, quint32{200});
        QCOMPARE(file.fileSize, qint64{244});
    }
};

QTEST_GUILESS_MAIN(WavWriterTest)
#include "wav_writer_test.moc"
