/*
 * Reads a WAV capture track's RIFF chunks with positioned POSIX reads to find its format and where
 * its audio lies, then compares that format with what the capture writes. inspectCaptureTrack()
 * walks the chunks from offset 12 and records the "fmt " fields. At the data chunk it counts the
 * whole frames present, using isChunkAt() to tell trailing audio from a following chunk.
 * captureTrackFormatProblem() turns a layout into a readable list of mismatches, which is empty
 * when there are none.
 */
#include "recording/TrackRecovery.h"

#include "recording/PlatformErrors.h"

#include <QFile>
#include <QStringList>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrova {

namespace {
// Little-endian decoding: the bytes 10 00 00 00 give 16.
quint16 le16(const unsigned char* p)
{
    return quint16(p[0] | (p[1] << 8));
}

quint32 le32(const unsigned char* p)
{
    return quint32(p[0]) | (quint32(p[1]) << 8) | (quint32(p[2]) << 16) | (quint32(p[3]) << 24);
}

// Closes the descriptor when it leaves scope, so every early return and throw in
// inspectCaptureTrack releases it; a negative value is left alone.
class Fd {
public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int get() const { return m_fd; }

private:
    int m_fd;
};

// Only exactly `size` bytes count as success; a short read at end of file or an error gives false,
// and pread leaves the file offset unchanged.
bool readAt(int fd, qint64 offset, unsigned char* buffer, std::size_t size)
{
    return ::pread(fd, buffer, size, offset) == ssize_t(size);
}

// Chunks audio files carry after their data; a header naming one of these starts
// a chunk even when its size runs past the end of a cut file.
bool isKnownChunkId(const unsigned char* id)
{
    static const char* const known[] = {"LIST", "PEAK", "id3 ", "ID3 ", "cue ", "smpl", "inst", "bext", "JUNK",
                                        "PAD ", "fact", "cart", "acid", "strc", "afsp", "DISP", "iXML", "axml",
                                        "fmt ", "data", "labl", "note", "ltxt", "plst", "levl", "umid", "FLLR"};
    for (const char* k : known) {
        if (std::memcmp(id, k, 4) == 0)
            return true;
    }
    return false;
}

// A chunk header: a known id (whatever follows it), or four printable ASCII
// letters with a size that fits in the file.
bool isChunkAt(int fd, qint64 offset, qint64 fileSize)
{
    unsigned char header[8];
    // Only the id is read first, so a known id is accepted even when fewer than 8 bytes remain
    // after it.
    if (!readAt(fd, offset, header, 4))
        return false;
    if (isKnownChunkId(header))
        return true;
    if (!readAt(fd, offset, header, sizeof header))
        return false;
    for (int i = 0; i < 4; ++i) {
        if (header[i] < 0x20 || header[i] > 0x7E)
            return false;
    }
    // An unknown id counts only if its body ends within the file: at offset 1000 with size 200 in
    // a 1100-byte file, 1208 > 1100, so no chunk.
    return offset + 8 + qint64(le32(header + 4)) <= fileSize;
}

// Null for any other tag, which makes the caller print the number instead of a name.
const char* formatName(quint16 tag)
{
    switch (tag) {
    case 1:
        return "integer PCM";
    case 3:
        return "IEEE float";
    default:
        return nullptr;
    }
}
} // namespace

std::optional<CaptureTrackLayout> inspectCaptureTrack(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    Fd fd(::open(native.constData(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        throw posixError(errno, QStringLiteral("Cannot open %1").arg(path));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        throw posixError(errno, QStringLiteral("Cannot read %1").arg(path));
    // The size reported by fstat bounds the chunk walk and the count of frames present.
    const qint64 fileSize = st.st_size;

    unsigned char riff[12];
    if (!readAt(fd.get(), 0, riff, sizeof riff) || std::memcmp(riff, "RIFF", 4) != 0
        || std::memcmp(riff + 8, "WAVE", 4) != 0)
        return std::nullopt;

    CaptureTrackLayout layout;
    bool haveFormat = false;
    qint64 offset = 12;
    // A chunk header needs 8 whole bytes; a file that ends before one, or before any data chunk,
    // yields nothing.
    while (offset + 8 <= fileSize) {
        unsigned char chunk[8];
        if (!readAt(fd.get(), offset, chunk, sizeof chunk))
            return std::nullopt;
        const quint32 size = le32(chunk + 4);
        const qint64 body = offset + 8;
        // A "fmt " chunk shorter than 16 bytes is skipped like an unknown one, so haveFormat stays
        // false.
        if (std::memcmp(chunk, "fmt ", 4) == 0 && size >= 16) {
            unsigned char fmt[40] = {};
            // At most 40 bytes are read into a zeroed buffer; the sub-format tag at byte 24 is
            // used only when at least 26 bytes were read.
            const std::size_t want = std::min<std::size_t>(size, sizeof fmt);
            if (!readAt(fd.get(), body, fmt, want))
                return std::nullopt;
            layout.formatTag = le16(fmt);
            layout.channels = le16(fmt + 2);
            layout.sampleRate = le32(fmt + 4);
            layout.blockAlign = le16(fmt + 12);
            layout.bitsPerSample = le16(fmt + 14);
            // WAVE_FORMAT_EXTENSIBLE: the real tag opens the sub-format GUID.
            if (layout.formatTag == 0xFFFE && want >= 26)
                layout.formatTag = le16(fmt + 24);
            haveFormat = true;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            // A data chunk before any format, or a block align of 0, cannot be divided into
            // frames.
            if (!haveFormat || layout.blockAlign <= 0)
                return std::nullopt;
            layout.dataOffset = body;
            const qint64 present = std::max<qint64>(0, fileSize - body);
            const qint64 claimed = std::min<qint64>(qint64(size), present);
            // Size 4000 but only 3998 bytes present at block align 4: claimed is 3998 and
            // headerFrames is 999, so the partial frame is dropped.
            layout.headerFrames = claimed / layout.blockAlign;
            layout.frames = layout.headerFrames;
            // Only a data chunk that runs to the end of the file can have grown.
            const qint64 next = body + qint64(size) + (size & 1);
            // Size 4000 with 8002 bytes present and no chunk header at `next` gives 2000 frames; a
            // LIST header there keeps the count at 1000.
            if (present > qint64(size) && !isChunkAt(fd.get(), next, fileSize)) {
                // Bytes past the claimed size are audio up to the first chunk header
                // a dying writer could not have written there.
                layout.frames = present / layout.blockAlign;
            }
            return layout;
        }
        offset = body + qint64(size) + (size & 1);
    }
    return std::nullopt;
}

QString captureTrackFormatProblem(const CaptureTrackLayout& layout, qint64 sampleRate)
{
    QStringList problems;
    // Tag 3 is IEEE float; another tag is named when known, otherwise reported by its number.
    if (layout.formatTag != 3) {
        const char* name = formatName(layout.formatTag);
        problems << (name ? QStringLiteral("%1 samples").arg(QLatin1String(name))
                          : QStringLiteral("sample format tag %1").arg(layout.formatTag));
    }
    if (layout.bitsPerSample != 32)
        problems << QStringLiteral("%1-bit samples").arg(layout.bitsPerSample);
    if (layout.channels != 1)
        problems << QStringLiteral("%1 channels").arg(layout.channels);
    // Frame size is checked only when channels and bits already match, so one cause is not
    // reported twice.
    if (layout.channels == 1 && layout.bitsPerSample == 32 && layout.blockAlign != 4)
        problems << QStringLiteral("%1-byte frames").arg(layout.blockAlign);
    if (layout.sampleRate != sampleRate)
        problems << QStringLiteral("%1 Hz").arg(layout.sampleRate);
    // Example result: "integer PCM samples, 16-bit samples, 44100 Hz".
    return problems.join(QStringLiteral(", "));
}

} // namespace kestrova
