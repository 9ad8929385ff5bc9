/*
 * Writes a 16-bit stereo PCM WAV through stdio in three steps. The constructor reserves the header
 * with zeros, append converts float frames and interleaves them, and finalizeFile writes the real
 * header at the start and closes the file. Only finalizeFile leaves a valid header; the destructor
 * just closes.
 */
#include "recording/PCM16StereoWAVWriter.h"

#include "foundation/AppError.h"

#include <QByteArray>
#include <QFile>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cmath>
#include <cstring>

namespace kestrova {

namespace {
const QString domain = QStringLiteral("StereoMerger");

[[noreturn]] void fail(int code, const char* message)
{
    throw AppError(domain, code, QString::fromLatin1(message));
}

void put16(char* p, quint16 v)
{
    p[0] = char(v & 0xFF);
    p[1] = char(v >> 8);
}

void put32(char* p, quint32 v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = char((v >> (8 * i)) & 0xFF);
}
} // namespace

PCM16StereoWAVWriter::PCM16StereoWAVWriter(const QString& url, qint64 sampleRate)
    : m_sampleRate(sampleRate)
{
    // Private to the user like every file of a session, whatever the umask.
    const int fd = ::open(QFile::encodeName(url).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0)
        ::fchmod(fd, 0600);
    m_file = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
    if (!m_file) {
        if (fd >= 0)
            ::close(fd);
        fail(-20, "Cannot open stereo output file for writing");
    }
    const char placeholder[headerSize] = {};
    if (std::fwrite(placeholder, 1, headerSize, m_file) != std::size_t(headerSize)) {
        std::fclose(m_file);
        m_file = nullptr;
        fail(-23, "Cannot write initial WAV header placeholder");
    }
}

PCM16StereoWAVWriter::~PCM16StereoWAVWriter()
{
    if (m_file)
        std::fclose(m_file);
}

qint16 PCM16StereoWAVWriter::convertSample(float x)
{
    // Clamps to [-1, 1] and scales by 32767, so -32768 is never produced. Example: 0.5 gives
    // 16383.5, rounded to 16384; 1.2 gives 32767.
    const float v = x < 1.0f ? (x >= -1.0f ? x * 32767.0f : -32767.0f) : 32767.0f;
    return qint16(std::round(v));
}

QByteArray PCM16StereoWAVWriter::header(qint64 sampleRate, qint64 frames)
{
    QByteArray h(headerSize, '\0');
    char* p = h.data();
    // Four bytes per frame, two 16-bit channels, little-endian. Example: 48000 frames at 48000 Hz
    // give a data size of 192000, a RIFF size of 192036 and a byte rate of 192000.
    const auto dataSize = quint32(frames * 4);
    std::memcpy(p, "RIFF", 4);
    put32(p + 4, 36 + dataSize);
    std::memcpy(p + 8, "WAVE", 4);
    std::memcpy(p + 12, "fmt ", 4);
    put32(p + 16, 16);
    put16(p + 20, 1);
    put16(p + 22, 2);
    put32(p + 24, quint32(sampleRate));
    put32(p + 28, quint32(sampleRate * 4));
    put16(p + 32, 4);
    put16(p + 34, 16);
    std::memcpy(p + 36, "data", 4);
    put32(p + 40, dataSize);
    return h;
}

void PCM16StereoWAVWriter::append(const std::vector<float>& left, const std::vector<float>& right, qint64 frameCount)
{
    if (frameCount <= 0)
        return;
    if (!m_file)
        fail(-24, "Stereo output file is not open");
    // Refuse data the header could not describe rather than write a wrong size.
    if (frameCount > maximumFrames - m_framesWritten)
        fail(-27, "Stereo output would exceed the WAV size limit");
    // The buffer is kept between calls and resized to this call's frames.
    m_buffer.resize(std::size_t(frameCount) * 4);
    char* p = m_buffer.data();
    for (qint64 i = 0; i < frameCount; ++i) {
        const auto index = std::size_t(i);
        // A shorter channel continues with silence up to frameCount.
        const float l = index < left.size() ? left[index] : 0.0f;
        const float r = index < right.size() ? right[index] : 0.0f;
        put16(p, quint16(convertSample(l)));
        put16(p + 2, quint16(convertSample(r)));
        p += 4;
    }
    if (std::fwrite(m_buffer.data(), 1, m_buffer.size(), m_file) != m_buffer.size())
        fail(-25, "Cannot write stereo PCM data");
    m_framesWritten += frameCount;
}

void PCM16StereoWAVWriter::finalizeFile()
{
    if (!m_file)
        fail(-26, "Stereo output file is not open for finalization");
    const QByteArray h = header(m_sampleRate, m_framesWritten);
    // Data still in the stream's buffer that cannot be written is lost audio,
    // not a finished file.
    if (std::fflush(m_file) != 0)
        fail(-25, "Cannot write stereo PCM data");
    // The header overwrites the zero placeholder from offset 0; the data after it stays in place.
    if (std::fseek(m_file, 0, SEEK_SET) != 0)
        fail(-21, "Cannot seek stereo file for header finalization");
    if (std::fwrite(h.constData(), 1, headerSize, m_file) != std::size_t(headerSize))
        fail(-22, "Failed to finalize WAV header");
    // Both flush and close are tried, and m_file is cleared before any throw, so the destructor
    // does not close it twice and later appends fail with -24.
    const bool flushed = std::fflush(m_file) == 0;
    const bool closed = std::fclose(m_file) == 0;
    m_file = nullptr;
    if (!flushed || !closed)
        fail(-22, "Failed to finalize WAV header");
}

} // namespace kestrova
