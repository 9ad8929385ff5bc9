/*
 * Encodes a session's microphone and system capture tracks into compressed temporary files while
 * capture is still writing them. Three Encode states, mono microphone, mono system, and a stereo
 * pair with the microphone left and the system right, each keep a frame position and an encoder
 * made on first write. A worker thread wakes every interval and encodes, in batches, what
 * CaptureProgress reports as written; finish stops it, encodes the rest up to the final track
 * lengths and closes the encoders. Each encode step runs under m_lock. The first failure is kept
 * in m_failure, stops all further encoding and removes the temporary files.
 */
#include "recording/LiveEncoder.h"

#include "foundation/AppError.h"
#include "recording/AudioTranscoder.h"
#include "recording/PlatformErrors.h"

#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace kestrova {

namespace {
const QString domain = QStringLiteral("LiveEncoder");
// Read and encoded this many frames at a time.
constexpr qint64 kChunkFrames = 16384;

// AppError's own message when there is one, else the exception's text.
QString describe(const std::exception& e)
{
    if (const auto* app = dynamic_cast<const AppError*>(&e))
        return app->message();
    return QString::fromLocal8Bit(e.what());
}

// CPU time of the calling thread alone, used to measure the worker's cost.
qint64 threadCpuNs()
{
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Guards the process-wide map of handed-over encoders, keyed by session directory.
std::mutex handedOverLock;
std::map<QString, std::shared_ptr<LiveEncoder>>& handedOver()
{
    static std::map<QString, std::shared_ptr<LiveEncoder>> encoders;
    return encoders;
}
} // namespace

// position counts frames already given to the encoder; encoder is null until the first write and
// after finishing or failing.
struct LiveEncoder::Encode {
    Output output;
    QString path;
    std::unique_ptr<AudioTranscoder::StreamEncoder> encoder;
    qint64 position = 0;
};

LiveEncoder::LiveEncoder(RecordingSessionPaths session, std::shared_ptr<const CaptureProgress> progress,
                         Options options)
    : m_session(std::move(session))
    , m_progress(std::move(progress))
    , m_options(std::move(options))
{
    for (auto [slot, output] : {std::pair{&m_mic, Output::microphone}, std::pair{&m_system, Output::system},
                                std::pair{&m_stereo, Output::stereo}}) {
        *slot = std::make_unique<Encode>();
        (*slot)->output = output;
        (*slot)->path = temporaryPath(m_session, output);
    }
    // Leftover temporary files go before the worker can start writing new ones.
    removeTemporaryFiles(m_session);
    if (m_options.worker)
        m_worker = std::thread([this] { run(); });
}

LiveEncoder::~LiveEncoder()
{
    // The worker stops first so no encode runs during discard; then encoders, temporary files and
    // descriptors go.
    stopWorker();
    discard();
    for (int fd : {m_micFd, m_systemFd}) {
        if (fd >= 0)
            ::close(fd);
    }
}

// Example: artifacts directory /s/a and micRawURL /s/mic.m4a give /s/a/live_mic.m4a.part.
QString LiveEncoder::temporaryPath(const RecordingSessionPaths& session, Output output)
{
    const QString& final = output == Output::microphone ? session.micRawURL
        : output == Output::system                      ? session.systemRawURL
                                                        : session.stereoURL;
    // In the artifacts folder, never under a name the finished session uses.
    return session.artifactsDirectory + QStringLiteral("/live_") + QFileInfo(final).fileName()
        + QStringLiteral(".part");
}

void LiveEncoder::removeTemporaryFiles(const RecordingSessionPaths& session)
{
    for (Output output : {Output::microphone, Output::system, Output::stereo})
        QFile::remove(temporaryPath(session, output));
}

// Holds one encoder at a time: any earlier ones are swapped into dropped and replaced by this one.
void LiveEncoder::handOver(std::shared_ptr<LiveEncoder> encoder)
{
    std::map<QString, std::shared_ptr<LiveEncoder>> dropped;
    {
        std::lock_guard guard(handedOverLock);
        dropped.swap(handedOver());
        handedOver()[encoder->session().directory] = std::move(encoder);
    }
    // Destroyed (and their files removed) outside the lock.
}

// Moves ownership out of the map, so a second claim for the same directory returns null.
std::shared_ptr<LiveEncoder> LiveEncoder::claim(const QString& sessionDirectory)
{
    std::lock_guard guard(handedOverLock);
    auto found = handedOver().find(sessionDirectory);
    if (found == handedOver().end())
        return nullptr;
    std::shared_ptr<LiveEncoder> encoder = std::move(found->second);
    handedOver().erase(found);
    return encoder;
}

void LiveEncoder::run()
{
    // Behind the capture, never in its way.
    ::setpriority(PRIO_PROCESS, id_t(::syscall(SYS_gettid)), 10);
    std::unique_lock lock(m_workerLock);
    // m_workerLock is released while encoding, so stopWorker can set the flag meanwhile; the
    // thread's CPU time spent is added to m_workerCpuNs.
    while (!m_stopWorker) {
        m_wake.wait_for(lock, m_options.interval, [this] { return m_stopWorker; });
        if (m_stopWorker)
            break;
        lock.unlock();
        const qint64 before = threadCpuNs();
        encodeSettled();
        m_workerCpuNs.fetch_add(threadCpuNs() - before);
        lock.lock();
    }
}

void LiveEncoder::stopWorker()
{
    {
        std::lock_guard guard(m_workerLock);
        m_stopWorker = true;
    }
    m_wake.notify_all();
    // Once joined the thread is no longer joinable, so a second call returns after setting the
    // flag.
    if (m_worker.joinable())
        m_worker.join();
}

void LiveEncoder::encodeSettled()
{
    const CaptureProgress::Track mic = m_progress->track(RecordingCaptureSource::microphone);
    const CaptureProgress::Track system = m_progress->track(RecordingCaptureSource::system);
    Limits limits;
    // The mono outputs run to what each track has written; stereo only to where both are settled.
    limits.mic = limits.micInFile = mic.written;
    limits.system = limits.systemInFile = system.written;
    // Paired only as far as both are known: a quiet source's track may still
    // be written up to where the other already is.
    limits.stereo = std::min(mic.settled(), system.settled());
    std::lock_guard guard(m_lock);
    encodeUpTo(limits, false);
}

LiveEncoder::Finished LiveEncoder::finish(const CaptureTrackLayout& mic, const CaptureTrackLayout& system)
{
    // Checks the kept failure, the data offsets and the backlog, then encodes each output to its
    // end and closes its encoder. Any error removes all temporary files and reaches the caller as
    // an AppError in this domain.
    stopWorker();
    std::lock_guard guard(m_lock);
    try {
        if (m_failure)
            throw AppError(domain, -1, *m_failure);
        // An offset is kept only for a track that was opened; if the audio now starts elsewhere,
        // the frames already encoded came from other bytes.
        for (const auto& [layout, offset] : {std::pair{&mic, m_micDataOffset}, std::pair{&system, m_systemDataOffset}}) {
            if (offset >= 0 && layout->dataOffset != offset)
                throw AppError(domain, -1, QStringLiteral("A track's audio moved in its file"));
        }
        Limits limits;
        limits.mic = limits.micInFile = mic.frames;
        limits.system = limits.systemInFile = system.frames;
        // Stereo runs to the longer track; encodeStereo fills the shorter side with silence.
        limits.stereo = std::max(mic.frames, system.frames);
        qint64 behind = 0;
        for (const auto& [encode, end] : {std::pair{m_mic.get(), limits.mic}, std::pair{m_system.get(), limits.system},
                                          std::pair{m_stereo.get(), limits.stereo}}) {
            if (encode->position > end)
                throw AppError(domain, -1, QStringLiteral("A track is shorter than what was encoded from it"));
            // behind is the most frames any output still lacks. Example: at 48000 Hz, 96000 frames
            // left is 2.0 s, refused when maxBehindSeconds is smaller.
            behind = std::max(behind, end - encode->position);
        }
        const double behindSeconds = double(behind) / double(m_options.sampleRate);
        if (behindSeconds > m_options.maxBehindSeconds)
            throw AppError(domain, -1,
                           QStringLiteral("%1 of audio still to encode").arg(QString::asprintf("%.1fs", behindSeconds)));
        Finished finished;
        finished.tailSeconds = behindSeconds;
        for (Encode* encode : {m_mic.get(), m_system.get(), m_stereo.get()}) {
            const auto start = std::chrono::steady_clock::now();
            // Batch 1 encodes every remaining frame; an output that never got a frame has no
            // encoder and no file.
            encodeOutput(encode->output, limits, 1);
            if (encode->encoder) {
                if (m_options.beforeWrite)
                    m_options.beforeWrite(encode->output);
                encode->encoder->finish();
                encode->encoder.reset();
            }
            finished.seconds[int(encode->output)] =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
        finished.microphone = mic.frames > 0;
        finished.system = system.frames > 0;
        finished.stereoFrames = limits.stereo;
        return finished;
    } catch (const std::exception& e) {
        for (Encode* encode : {m_mic.get(), m_system.get(), m_stereo.get()})
            encode->encoder.reset();
        removeTemporaryFiles(m_session);
        // Errors raised here pass through unchanged; others are wrapped with their message.
        if (const auto* app = dynamic_cast<const AppError*>(&e); app && app->domain() == domain)
            throw;
        throw AppError(domain, -1, describe(e));
    }
}

void LiveEncoder::discard()
{
    // Takes m_lock, so it waits for an encode step in progress; encoders are dropped unfinished.
    std::lock_guard guard(m_lock);
    for (Encode* encode : {m_mic.get(), m_system.get(), m_stereo.get()})
        encode->encoder.reset();
    removeTemporaryFiles(m_session);
}

qint64 LiveEncoder::framesEncoded(Output output) const
{
    // Read under m_lock, so it never sees a position in the middle of a chunk.
    std::lock_guard guard(m_lock);
    const Encode& encode = output == Output::microphone ? *m_mic : output == Output::system ? *m_system : *m_stereo;
    return encode.position;
}

void LiveEncoder::encodeUpTo(const Limits& limits, bool all)
{
    if (m_failure)
        return;
    // With all, any pending frame is encoded; otherwise an output waits until batchFrames (at
    // least 1) are pending.
    const qint64 batch = all ? 1 : std::max<qint64>(1, m_options.batchFrames);
    try {
        for (Output output : {Output::microphone, Output::system, Output::stereo})
            encodeOutput(output, limits, batch);
    } catch (const std::exception& e) {
        // Given up for good: what was encoded so far is no use to anyone.
        m_failure = describe(e);
        for (Encode* encode : {m_mic.get(), m_system.get(), m_stereo.get()})
            encode->encoder.reset();
        removeTemporaryFiles(m_session);
    }
}

void LiveEncoder::encodeOutput(Output output, const Limits& limits, qint64 batch)
{
    switch (output) {
    case Output::microphone:
        // The capture track is opened only when a batch is due; stereo opens its tracks as it
        // reads them.
        if (limits.mic - m_mic->position >= batch) {
            ensureOpen(Output::microphone);
            encodeMono(*m_mic, m_micFd, m_micDataOffset, limits.mic);
        }
        break;
    case Output::system:
        if (limits.system - m_system->position >= batch) {
            ensureOpen(Output::system);
            encodeMono(*m_system, m_systemFd, m_systemDataOffset, limits.system);
        }
        break;
    case Output::stereo:
        if (limits.stereo - m_stereo->position >= batch)
            encodeStereo(limits.stereo, limits.micInFile, limits.systemInFile);
        break;
    }
}

void LiveEncoder::ensureOpen(Output track)
{
    const bool isMic = track == Output::microphone;
    int& fd = isMic ? m_micFd : m_systemFd;
    qint64& offset = isMic ? m_micDataOffset : m_systemDataOffset;
    // Checks the header only on the first open; fd and the data offset then serve every later
    // read.
    if (fd >= 0)
        return;
    const QString& path = isMic ? m_session.micCaptureURL : m_session.systemCaptureURL;
    // The header is in the file before any audio is.
    const std::optional<CaptureTrackLayout> layout = inspectCaptureTrack(path);
    if (!layout)
        throw AppError(domain, -1, QStringLiteral("%1 is not a WAV file with audio data").arg(QFileInfo(path).fileName()));
    CaptureTrackLayout asWritten = *layout;
    // The check sees the configured sample rate rather than the header's own.
    asWritten.sampleRate = m_options.sampleRate;
    const QString problem = captureTrackFormatProblem(asWritten, m_options.sampleRate);
    if (!problem.isEmpty())
        throw AppError(domain, -1, QStringLiteral("%1: %2").arg(QFileInfo(path).fileName(), problem));
    fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw posixError(errno, QStringLiteral("Cannot open %1").arg(path));
    offset = layout->dataOffset;
}

void LiveEncoder::readTrack(int fd, qint64 dataOffset, qint64 from, qint64 frames, float* into)
{
    auto* bytes = reinterpret_cast<char*>(into);
    const qint64 wanted = frames * qint64(sizeof(float));
    qint64 done = 0;
    while (done < wanted) {
        // Tracks are mono 32-bit floats, so frame from begins at dataOffset + from * 4. Example:
        // from 16384 reads at dataOffset + 65536. A file shorter than reported throws rather than
        // leaving gaps.
        const ssize_t n = ::pread(fd, bytes + done, size_t(wanted - done), off_t(dataOffset + from * 4 + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw posixError(errno, QStringLiteral("Cannot read a capture track"));
        if (n == 0)
            throw AppError(domain, -1, QStringLiteral("A capture track ends before the frames it reported"));
        done += n;
    }
}

void LiveEncoder::encodeMono(Encode& encode, int fd, qint64 dataOffset, qint64 end)
{
    // Reads and appends up to kChunkFrames at a time; position advances only after a chunk is
    // appended.
    while (encode.position < end) {
        const qint64 n = std::min(kChunkFrames, end - encode.position);
        m_left.resize(size_t(n));
        readTrack(fd, dataOffset, encode.position, n, m_left.data());
        if (m_options.beforeWrite)
            m_options.beforeWrite(encode.output);
        if (!encode.encoder)
            encode.encoder = std::make_unique<AudioTranscoder::StreamEncoder>(
                encode.path, double(m_options.sampleRate), 1, m_options.bitRate);
        float* planes[] = {m_left.data()};
        encode.encoder->append(planes, n);
        encode.position += n;
    }
}

void LiveEncoder::encodeStereo(qint64 end, qint64 micInFile, qint64 systemInFile)
{
    Encode& encode = *m_stereo;
    while (encode.position < end) {
        const qint64 from = encode.position;
        const qint64 n = std::min(kChunkFrames, end - from);
        // Both planes are zeroed every chunk so frames a track lacks stay silent.
        m_left.assign(size_t(n), 0.0f);
        m_right.assign(size_t(n), 0.0f);
        // Past what a track holds, it is silence: settled, or the shorter track's end.
        for (const auto& [inFile, output, plane] : {std::tuple{micInFile, Output::microphone, &m_left},
                                                     std::tuple{systemInFile, Output::system, &m_right}}) {
            // Example: micInFile 1000, from 900, n 16384 gives 100 microphone frames and 16284
            // zeros on the left.
            const qint64 available = std::clamp<qint64>(inFile - from, 0, n);
            if (available == 0)
                continue;
            ensureOpen(output);
            const bool isMic = output == Output::microphone;
            readTrack(isMic ? m_micFd : m_systemFd, isMic ? m_micDataOffset : m_systemDataOffset, from, available,
                      plane->data());
        }
        if (m_options.beforeWrite)
            m_options.beforeWrite(Output::stereo);
        if (!encode.encoder)
            encode.encoder = std::make_unique<AudioTranscoder::StreamEncoder>(
                encode.path, double(m_options.sampleRate), 2, m_options.bitRate);
        float* planes[] = {m_left.data(), m_right.data()};
        encode.encoder->append(planes, n);
        encode.position += n;
    }
}

} // namespace kestrova
