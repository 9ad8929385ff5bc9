/*
 * Turns two mono capture tracks into one 16-bit stereo WAV by reading both through AudioFileReader
 * in chunks of at most chunkFrames and handing each pair to PCM16StereoWAVWriter. merge() and
 * mergeCaptureTracks() both open two readers and share mergeReaders(). mergeCaptureTracks() first
 * checks each track with requireCaptureTrack() and opens the readers with the layout it found. All
 * their work runs inside wrapped(), which rethrows a failure as one AppError with code -100 that
 * keeps the cause's message.
 */
#include "recording/StereoMerger.h"

#include "foundation/AppError.h"
#include "recording/AudioFileReader.h"
#include "recording/PCM16StereoWAVWriter.h"

#include <QFileInfo>
#include <algorithm>
#include <cmath>
#include <new>

namespace kestrova::StereoMerger {

namespace {
const QString domain = QStringLiteral("StereoMerger");
} // namespace

std::vector<float> readMonoChunk(AudioFileReader& file, quint32 requestedFrames)
{
    // A zero-frame request returns at once and does not touch the reader or its position.
    if (requestedFrames == 0)
        return {};
    // Scratch bytes reused by every read on the same thread, so the chunk loop does not build a
    // new byte buffer for each call.
    thread_local std::vector<char> storage;
    CapturedAudioBuffer buffer;
    try {
        buffer = file.read(qint64(requestedFrames), storage);
    } catch (const std::bad_alloc&) {
        throw AppError(domain, -11, QStringLiteral("Cannot allocate input buffer"));
    }
    // A read that yields no frames, such as one at the end of the file, gives an empty vector.
    if (buffer.frameCount == 0)
        return {};
    // A chunk that cannot be interpreted still keeps its place in time, as silence.
    if (auto mono = extractMonoSamples(buffer))
        return std::move(mono->samples);
    return std::vector<float>(std::size_t(buffer.frameCount), 0.0f);
}

namespace {
StereoMergeInfo mergeReaders(AudioFileReader& mic, AudioFileReader& system, const QString& outputURL)
{
    // The output rate is the microphone reader's rate, rounded to whole Hz; the system reader's
    // rate is not consulted here.
    const qint64 sampleRate = qint64(std::round(mic.sampleRate()));
    // Checked before the writer is constructed, so a merge that is too long throws before any
    // output is written.
    if (std::max(mic.length(), system.length()) > PCM16StereoWAVWriter::maximumFrames)
        throw AppError(domain, -27, QStringLiteral("Stereo output would exceed the WAV size limit"));

    PCM16StereoWAVWriter writer(outputURL, sampleRate);
    while (mic.framePosition() < mic.length() || system.framePosition() < system.length()) {
        const qint64 micRemaining = std::max<qint64>(0, mic.length() - mic.framePosition());
        const qint64 systemRemaining = std::max<qint64>(0, system.length() - system.framePosition());
        // Mic 10000 frames, system 6000: chunks are 4096/4096, then 4096/1904, then 1808/0; the
        // writer always receives `chunk` as the frame count, whatever each side returned.
        const qint64 chunk = std::min(chunkFrames, std::max(micRemaining, systemRemaining));
        if (chunk == 0)
            break;
        const std::vector<float> left = readMonoChunk(mic, quint32(std::min(micRemaining, chunk)));
        const std::vector<float> right = readMonoChunk(system, quint32(std::min(systemRemaining, chunk)));
        writer.append(left, right, chunk);
    }
    writer.finalizeFile();
    // The duration is frames over rate, for example 96000 frames at 48000 Hz gives 2.0 s; a rate
    // below 1 gives 0.
    return {sampleRate < 1 ? 0.0 : double(writer.framesWritten()) / double(sampleRate), writer.framesWritten()};
}

// An AppError is caught first and keeps only its message; exceptions that are neither AppError nor
// std::exception pass through unchanged.
template <typename Work>
auto wrapped(Work work)
{
    try {
        return work();
    } catch (const AppError& e) {
        throw AppError(domain, -100, QStringLiteral("Stereo merge failed: ") + e.message());
    } catch (const std::exception& e) {
        throw AppError(domain, -100, QStringLiteral("Stereo merge failed: ") + QString::fromLocal8Bit(e.what()));
    }
}
} // namespace

StereoMergeInfo merge(const QString& micURL, const QString& systemURL, const QString& outputURL)
{
    return wrapped([&] {
        AudioFileReader mic(micURL);
        AudioFileReader system(systemURL);
        return mergeReaders(mic, system, outputURL);
    });
}

CaptureTrackLayout requireCaptureTrack(const QString& url, qint64 sampleRate)
{
    // An open or read failure throws from here and reaches the caller through wrapped() as -100.
    const std::optional<CaptureTrackLayout> layout = inspectCaptureTrack(url);
    const QString name = QFileInfo(url).fileName();
    if (!layout)
        throw AppError(domain, -28, QStringLiteral("%1 is not a WAV file with audio data").arg(name));
    // The rate field alone does not change how the frames are read.
    CaptureTrackLayout asWritten = *layout;
    // Only the copy's rate is overwritten, so every other mismatch is still reported while a
    // differing rate field is tolerated; *layout stays exactly as read.
    asWritten.sampleRate = sampleRate;
    const QString problem = captureTrackFormatProblem(asWritten, sampleRate);
    if (!problem.isEmpty())
        throw AppError(domain, -28,
                       QStringLiteral("%1 does not hold what the capture writes (32-bit float mono at %2 Hz): %3")
                           .arg(name)
                           .arg(sampleRate)
                           .arg(problem));
    return *layout;
}

CaptureTracksMerge mergeCaptureTracks(const QString& micURL, const QString& systemURL, const QString& outputURL,
                                      qint64 sampleRate)
{
    return wrapped([&] {
        CaptureTracksMerge result;
        // Both tracks are checked before either reader opens, so a refused track fails before
        // mergeReaders creates the writer.
        result.mic = requireCaptureTrack(micURL, sampleRate);
        result.system = requireCaptureTrack(systemURL, sampleRate);
        AudioFileReader mic(micURL, result.mic, double(sampleRate));
        AudioFileReader system(systemURL, result.system, double(sampleRate));
        result.info = mergeReaders(mic, system, outputURL);
        return result;
    });
}

} // namespace kestrova::StereoMerger
