/*
 * Appends samples to the file and rewrites the header at its start as the data grows. onAudio()
 * opens the file at the first block, and opens it afresh when the rate or channel count changes,
 * which discards what was recorded before. The header is written at opening, after about each
 * second of audio, when the size limit is reached and on destruction. One mutex guards the file
 * and its counters; writeHeader() relies on its caller holding it.
 */
#include "platform/wav_writer.h"

#include <QtEndian>
#include <algorithm>

namespace talvoro {

WavWriter::WavWriter(const QString& path, std::uint64_t mostDataBytes)
    : m_file(path), m_mostDataBytes(std::min(mostDataBytes, kMostWavDataBytes)) {}

WavWriter::~WavWriter() {
    std::lock_guard lock(m_mutex);
    if (m_file.isOpen()) {
        writeHeader();
    }
}

void WavWriter::onAudio(const std::int16_t* samples, std::size_t frames, int sampleRate,
                        std::size_t channels) {
    std::lock_guard lock(m_mutex);
    // A stream's first frames may come at another rate than the rest; a file has one
    // format, so it starts over with the new one.
    if (m_file.isOpen() && (sampleRate != m_sampleRate || channels != m_channels)) {
        m_file.close();
    }
    if (!m_file.isOpen()) {
        // A failed open drops this block and is tried again at the next.
        if (!m_file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) {
            return;
        }
        m_sampleRate = sampleRate;
        m_channels = channels;
        m_dataBytes = 0;
        m_full = false;
        writeHeader();
    }
    if (m_full) {
        return;
    }
    const std::uint64_t bytes = frames * channels * sizeof(std::int16_t);
    // The block that would pass the limit is dropped whole, and so are later ones, even those that
    // would fit, until a new format starts the file over.
    if (m_dataBytes + bytes > m_mostDataBytes) {
        m_full = true;
        writeHeader();
        qWarning("Recording to %s stopped at %llu bytes of audio: a WAV file holds no more",
                 qPrintable(m_file.fileName()), static_cast<unsigned long long>(m_dataBytes));
        return;
    }
    m_file.write(reinterpret_cast<const char*>(samples), static_cast<qint64>(bytes));
    m_dataBytes += bytes;
    m_bytesSinceHeader += bytes;
    // One second in bytes: 48000 Hz stereo at 2 bytes a sample is 192000.
    if (m_bytesSinceHeader >= static_cast<std::uint64_t>(m_sampleRate) * m_channels * 2) {
        writeHeader();
    }
}

void WavWriter::writeHeader() {
    m_bytesSinceHeader = 0;
    const auto le32 = [](quint32 value) {
        return QByteArray(reinterpret_cast<const char*>(&(value = qToLittleEndian(value))), 4);
    };
    const auto le16 = [](quint16 value) {
        return QByteArray(reinterpret_cast<const char*>(&(value = qToLittleEndian(value))), 2);
    };
    const auto channels = static_cast<quint16>(m_channels);
    const auto rate = static_cast<quint32>(m_sampleRate);
    const auto dataBytes = static_cast<quint32>(m_dataBytes);  // below the limit, so it fits
    // The RIFF size leaves out the first 8 of the header's 44 bytes, hence 36 + data.
    const QByteArray header = "RIFF" + le32(36 + dataBytes) + "WAVEfmt " + le32(16) + le16(1) +
                              le16(channels) + le32(rate) + le32(rate * channels * 2) +
                              le16(static_cast<quint16>(channels * 2)) + le16(16) + "data" +
                              le32(dataBytes);
    const qint64 end = m_file.pos();
    m_file.seek(0);
    m_file.write(header);
    // At opening, writing the header already leaves the position at byte 44, where samples start;
    // later it must return to the end, or the next block would overwrite audio.
    if (end > header.size()) {
        m_file.seek(end);
    }
}

}  // namespace talvoro
