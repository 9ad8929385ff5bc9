/*
 * Writes one mono float WAV through libsndfile, on a descriptor the writer opens and closes
 * itself. append writes frames under the lock. Once enough frames have gone by, syncToDisk
 * rewrites the header and flushes the data to disk, so the file on disk stays a readable WAV up to
 * the last sync.
 */
#include "recording/MonoFileWriter.h"

#include "recording/PlatformErrors.h"

#include <QFile>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <sys/stat.h>
#include <limits>
#include <sndfile.h>
#include <unistd.h>

namespace kestrova {

namespace {
const QString domain = QStringLiteral("MonoFileWriter");

SNDFILE* sndfile(void* p) { return static_cast<SNDFILE*>(p); }
} // namespace

MonoFileWriter::MonoFileWriter(const QString& url, double sampleRate, double syncIntervalSeconds)
    : m_url(url)
    , m_sampleRate(sampleRate)
{
    const double rate = std::round(sampleRate);
    // libsndfile takes an int rate, so the rounded rate must lie between 1 and the int maximum.
    if (!std::isfinite(sampleRate) || rate < 1 || rate > double(std::numeric_limits<int>::max()))
        throw AppError(domain, -1, QStringLiteral("Unable to create audio format"));
    // Example: 1.0 s at 48000 Hz syncs every 48000 frames; a tiny positive interval still gives 1;
    // 0 or less turns syncing off.
    m_syncIntervalFrames = syncIntervalSeconds > 0 ? std::max<qint64>(1, qint64(syncIntervalSeconds * rate)) : 0;

    const QByteArray path = QFile::encodeName(url);
    // O_NOFOLLOW refuses a symbolic link at the path.
    m_fd = ::open(path.constData(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (m_fd < 0)
        throw posixError(errno, QStringLiteral("Cannot create %1").arg(url));
    // A call's audio is for its user alone, like the notes, whatever the umask
    // or the mode of a file this replaces.
    ::fchmod(m_fd, 0600);

    SF_INFO info{};
    info.samplerate = int(rate);
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    // With SF_FALSE, libsndfile leaves the descriptor open when it closes, so the failure paths
    // here and the destructor close m_fd themselves.
    SNDFILE* file = sf_open_fd(m_fd, SFM_WRITE, &info, SF_FALSE);
    if (!file) {
        const AppError error = sndfileError(nullptr, QStringLiteral("Cannot open %1").arg(url));
        ::close(m_fd);
        throw error;
    }
    m_file = file;
    // No PEAK chunk: it would have to be kept current along with the header.
    sf_command(file, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    // An empty track is already a valid WAV file.
    if (m_syncIntervalFrames > 0) {
        try {
            syncToDisk();
        } catch (...) {
            // A throwing constructor runs no destructor, so the sound file and the descriptor are
            // closed here.
            sf_close(file);
            ::close(m_fd);
            throw;
        }
    }
}

MonoFileWriter::~MonoFileWriter()
{
    std::lock_guard guard(m_lock);
    sf_close(sndfile(m_file)); // writes the final header
    ::fsync(m_fd);
    ::close(m_fd);
}

void MonoFileWriter::append(std::span<const float> samples)
{
    if (samples.empty())
        return;
    std::lock_guard guard(m_lock);
    if (samples.size() > std::numeric_limits<quint32>::max())
        throw AppError(domain, -2, QStringLiteral("Unable to allocate PCM buffer"));
    const auto count = sf_count_t(samples.size());
    const sf_count_t written = sf_writef_float(sndfile(m_file), samples.data(), count);
    if (written > 0) {
        // Frames are counted even for a short write, so framesWritten matches the file before the
        // throw.
        m_framesWritten += written;
        m_framesSinceSync += written;
    }
    if (written != count)
        throw sndfileError(m_file, QStringLiteral("Cannot write %1").arg(m_url));
    // Example: with a 48000-frame interval, appends of 480 frames sync on every 100th call.
    if (m_syncIntervalFrames > 0 && m_framesSinceSync >= m_syncIntervalFrames)
        syncToDisk();
}

void MonoFileWriter::syncToDisk()
{
    sf_command(sndfile(m_file), SFC_UPDATE_HEADER_NOW, nullptr, 0);
    if (::fdatasync(m_fd) != 0)
        throw posixError(errno, QStringLiteral("Cannot sync %1").arg(m_url));
    // Reset only after a successful sync, so a failed sync is retried on the next append.
    m_framesSinceSync = 0;
}

qint64 MonoFileWriter::framesWritten() const
{
    std::lock_guard guard(m_lock);
    return m_framesWritten;
}

} // namespace kestrova
