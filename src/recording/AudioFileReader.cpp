/*
 * Reads audio in order into caller storage, either through libsndfile or, for a capture track with
 * a known layout, through a raw descriptor with pread. read() picks the path by whether m_fd is
 * open. The descriptor path derives each offset from the frame position, while libsndfile keeps
 * its own cursor. A short read shrinks the length to the position reached.
 */
#include "recording/AudioFileReader.h"

#include "recording/PlatformErrors.h"
#include "recording/TrackRecovery.h"

#include <QFile>
#include <bit>
#include <cerrno>
#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

namespace kestrova {

namespace {
SNDFILE* sndfile(void* p) { return static_cast<SNDFILE*>(p); }

std::size_t bytesPerSample(CapturedSampleFormat format)
{
    return format == CapturedSampleFormat::int16 ? 2 : 4;
}
} // namespace

AudioFileReader::AudioFileReader(const QString& url)
    : m_url(url)
{
    SF_INFO info{};
    SNDFILE* file = sf_open(QFile::encodeName(url).constData(), SFM_READ, &info);
    if (!file)
        throw sndfileError(nullptr, QStringLiteral("Cannot open %1").arg(url));
    m_file = file;
    m_sampleRate = info.samplerate;
    m_channels = info.channels;
    m_length = info.frames;
    // Only the subtype bits decide the format. PCM_16 and PCM_32 are read as integers, and
    // anything else, such as 8- or 24-bit PCM, is converted to float by libsndfile.
    switch (info.format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_16:
        m_format = CapturedSampleFormat::int16;
        break;
    case SF_FORMAT_PCM_32:
        m_format = CapturedSampleFormat::int32;
        break;
    default:
        m_format = CapturedSampleFormat::float32;
        break;
    }
}

AudioFileReader::AudioFileReader(const QString& url, const CaptureTrackLayout& layout, double sampleRate)
    : m_url(url)
    , m_dataOffset(layout.dataOffset)
{
    // The file's bytes are copied into float storage unconverted, so this build is limited to
    // little-endian hosts.
    static_assert(std::endian::native == std::endian::little, "track samples are read in place");
    if (layout.blockAlign != 4 || layout.channels != 1)
        throw posixError(EINVAL, QStringLiteral("%1 is not a mono 32-bit track").arg(url));
    m_fd = ::open(QFile::encodeName(url).constData(), O_RDONLY | O_CLOEXEC);
    if (m_fd < 0)
        throw posixError(errno, QStringLiteral("Cannot open %1").arg(url));
    m_sampleRate = sampleRate;
    m_channels = 1;
    m_format = CapturedSampleFormat::float32;
    m_length = layout.frames;
}

AudioFileReader::~AudioFileReader()
{
    if (m_fd >= 0)
        ::close(m_fd);
    if (m_file)
        sf_close(sndfile(m_file));
}

CapturedAudioBuffer AudioFileReader::read(qint64 frames, std::vector<char>& storage)
{
    const std::size_t channels = std::size_t(std::max(1, m_channels));
    // Storage is sized for the full request before any clamping. For example, 1024 frames of
    // stereo int16 need 1024*2*2 = 4096 bytes.
    storage.resize(std::size_t(frames) * channels * bytesPerSample(m_format));
    sf_count_t got = 0;
    if (m_fd >= 0) {
        frames = std::min(frames, m_length - m_position);
        const std::size_t wanted = std::size_t(std::max<qint64>(0, frames)) * 4;
        std::size_t done = 0;
        while (done < wanted) {
            // Frame k lives at dataOffset + 4*k. With dataOffset 44 and position 100, the first
            // byte read is at 444, plus whatever this loop has already read.
            const ssize_t n = ::pread(m_fd, storage.data() + done, wanted - done,
                                      off_t(m_dataOffset + m_position * 4 + qint64(done)));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                throw posixError(errno, QStringLiteral("Cannot read %1").arg(m_url));
            if (n == 0)
                break;
            done += std::size_t(n);
        }
        // A trailing partial frame (done not a multiple of four) is dropped by the division, and
        // the next read starts at that frame again.
        got = sf_count_t(done / 4);
    } else {
        switch (m_format) {
        case CapturedSampleFormat::int16:
            got = sf_readf_short(sndfile(m_file), reinterpret_cast<short*>(storage.data()), frames);
            break;
        case CapturedSampleFormat::int32:
            got = sf_readf_int(sndfile(m_file), reinterpret_cast<int*>(storage.data()), frames);
            break;
        default:
            got = sf_readf_float(sndfile(m_file), reinterpret_cast<float*>(storage.data()), frames);
            break;
        }
    }
    // A short count from libsndfile is an error only when sf_error says so; otherwise it marks the
    // end of the file.
    if (m_file && got < frames && sf_error(sndfile(m_file)) != SF_ERR_NO_ERROR)
        throw sndfileError(m_file, QStringLiteral("Cannot read %1").arg(m_url));
    m_position += got;
    // A file shorter than its header claims ends here.
    if (got < frames)
        m_length = m_position;
    CapturedAudioBuffer buffer;
    buffer.frameCount = got;
    buffer.sampleRate = m_sampleRate;
    buffer.channelCount = m_channels;
    buffer.sampleFormat = m_format;
    buffer.interleaved = true;
    buffer.planes = {storage.data()};
    return buffer;
}

} // namespace kestrova
