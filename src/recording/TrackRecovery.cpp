#include "recording/TrackRecovery.h"

#include "recording/PlatformErrors.h"

#include <QFile>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrova {

namespace {
quint32 le32(const unsigned char* p)
{
    return quint32(p[0]) | (quint32(p[1]) << 8) | (quint32(p[2]) << 16) | (quint32(p[3]) << 24);
}

void putLe32(unsigned char* p, quint32 v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>((v >> (8 * i)) & 0xFF);
}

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

bool readAt(int fd, qint64 offset, unsigned char* buffer, std::size_t size)
{
    return ::pread(fd, buffer, size, offset) == ssize_t(size);
}

// A chunk header: a four-letter ASCII id and a size that fits in the file.
bool isChunkAt(int fd, qint64 offset, qint64 fileSize)
{
    unsigned char header[8];
    if (!readAt(fd, offset, header, sizeof header))
        return false;
    for (int i = 0; i < 4; ++i) {
        if (header[i] < 0x20 || header[i] > 0x7E)
            return false;
    }
    return offset + 8 + qint64(le32(header + 4)) <= fileSize;
}
} // namespace

qint64 recoverTrackLength(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    Fd fd(::open(native.constData(), O_RDWR | O_CLOEXEC));
    if (fd.get() < 0)
        throw posixError(errno, QStringLiteral("Cannot open %1").arg(path));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        throw posixError(errno, QStringLiteral("Cannot read %1").arg(path));
    const qint64 fileSize = st.st_size;

    unsigned char riff[12];
    if (!readAt(fd.get(), 0, riff, sizeof riff) || std::memcmp(riff, "RIFF", 4) != 0
        || std::memcmp(riff + 8, "WAVE", 4) != 0)
        return 0;

    quint16 blockAlign = 0;
    std::optional<qint64> factOffset;
    qint64 offset = 12;
    while (offset + 8 <= fileSize) {
        unsigned char chunk[8];
        if (!readAt(fd.get(), offset, chunk, sizeof chunk))
            return 0;
        const quint32 size = le32(chunk + 4);
        const qint64 body = offset + 8;
        if (std::memcmp(chunk, "fmt ", 4) == 0 && size >= 16) {
            unsigned char fmt[16];
            if (!readAt(fd.get(), body, fmt, sizeof fmt))
                return 0;
            blockAlign = quint16(fmt[12] | (fmt[13] << 8));
        } else if (std::memcmp(chunk, "fact", 4) == 0 && size >= 4) {
            factOffset = body;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            if (blockAlign == 0)
                return 0;
            // Only a data chunk that runs to the end of the file can have grown:
            // bytes after it that form a whole chunk belong to another chunk.
            const qint64 next = body + qint64(size) + (size & 1);
            if (next + 8 <= fileSize && isChunkAt(fd.get(), next, fileSize))
                return 0;
            qint64 available = fileSize - body;
            available -= available % blockAlign;
            available = std::min<qint64>(available, qint64(0xFFFFFFFFu) - (body - 8) - blockAlign);
            available -= available % blockAlign;
            if (available <= qint64(size))
                return 0;
            unsigned char value[4];
            putLe32(value, quint32(available));
            if (::pwrite(fd.get(), value, 4, offset + 4) != 4)
                throw posixError(errno, QStringLiteral("Cannot write %1").arg(path));
            putLe32(value, quint32(body + available - 8));
            if (::pwrite(fd.get(), value, 4, 4) != 4)
                throw posixError(errno, QStringLiteral("Cannot write %1").arg(path));
            if (factOffset) {
                putLe32(value, quint32(available / blockAlign));
                if (::pwrite(fd.get(), value, 4, *factOffset) != 4)
                    throw posixError(errno, QStringLiteral("Cannot write %1").arg(path));
            }
            if (::fsync(fd.get()) != 0)
                throw posixError(errno, QStringLiteral("Cannot sync %1").arg(path));
            return (available - qint64(size)) / blockAlign;
        }
        offset = body + qint64(size) + (size & 1);
    }
    return 0;
}

} // namespace kestrova
