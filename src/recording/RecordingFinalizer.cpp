/*
 * Turns a stopped session's capture tracks into its final encoded files, then marks the session
 * handed off, removes the captures and writes its metadata. finalize first requires both capture
 * tracks and tries a claimed live encoder through finishLiveEncode. Failing that, it merges the
 * tracks into a stereo capture while three encodes run on their own threads, then checks each
 * encode. Both paths end in complete, which writes the handoff marker, removes the separate source
 * encodes unless kept, syncs the folders, moves the captures aside for background deletion, and
 * saves the metadata. Failures are rewrapped under one domain: -202 merge, -203 metadata, -204
 * transcode or cleanup, -205 no audio.
 */
#include "recording/RecordingFinalizer.h"

#include "foundation/AppError.h"
#include "foundation/AppLogger.h"
#include "foundation/AtomicFile.h"
#include "foundation/DateFormatting.h"
#include "foundation/TestAbortPoint.h"
#include "recording/AudioFileReader.h"
#include "recording/AudioFrameSource.h"
#include "recording/AudioTranscoder.h"
#include "recording/EncodedAudioCheck.h"
#include "recording/LiveEncoder.h"
#include "recording/PCM16StereoWAVWriter.h"
#include "recording/PlatformErrors.h"
#include "recording/StereoMerger.h"

#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QJsonDocument>
#include <exception>
#include <future>
#include <optional>
#include <tuple>
#include <thread>
#include <variant>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace kestrova {

namespace {
// This is the one domain for every error that this file wraps or throws itself.
const QString domain = QStringLiteral("RecordingCoordinator");

void logInfo(const QString& message)
{
    AppLogger::info(AppLogger::Category::Recording, message);
}

// Renders milliseconds as seconds with three decimals; for example, 1500 becomes "1.500s".
QString seconds(qint64 ms)
{
    return QString::asprintf("%.3fs", double(ms) / 1000.0);
}

void removeIfExists(const QString& path)
{
    // A missing file counts as removed. Any other failure is thrown as a POSIX error naming the
    // path.
    if (::unlink(QFile::encodeName(path).constData()) != 0 && errno != ENOENT)
        throw posixError(errno, QStringLiteral("Cannot remove %1").arg(path));
}

// New directory entries (the encodes) must be on disk before the captures go.
void syncDirectory(const QString& path)
{
    // O_DIRECTORY makes the open fail unless the path is a directory.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        throw posixError(errno, QStringLiteral("Cannot open %1").arg(path));
    const int rc = ::fsync(fd);
    // errno is saved before close, which could overwrite it.
    const int err = errno;
    ::close(fd);
    if (rc != 0)
        throw posixError(err, QStringLiteral("Cannot sync %1").arg(path));
}

QString inArtifacts(const QString& path)
{
    // Only the file name is kept, under a fixed prefix. For example, "a/b/transcript.txt" becomes
    // "session_data/transcript.txt", whatever folder the path is really in.
    return QStringLiteral("session_data/") + QFileInfo(path).fileName();
}

// A track whose header names another rate is still read at the capture's.
void warnOfRateFields(const RecordingSessionPaths& session, const CaptureTrackLayout& mic,
                      const CaptureTrackLayout& system)
{
    for (const auto& [track, layout] : {std::pair{&session.micCaptureURL, &mic}, std::pair{&session.systemCaptureURL, &system}}) {
        // This is only logged and never thrown, so a differing header does not stop the finish.
        if (layout->sampleRate != RecordingFinalizer::trackSampleRate)
            AppLogger::warn(AppLogger::Category::Recording,
                            QStringLiteral("%1 has a sample-rate field of %2 Hz; read at %3 Hz, the capture's rate.")
                                .arg(QFileInfo(*track).fileName())
                                .arg(layout->sampleRate)
                                .arg(RecordingFinalizer::trackSampleRate));
    }
}

[[noreturn]] void wrap(int code, const char* prefix, const std::exception& e)
{
    // An AppError keeps its own message, and any other exception keeps what(). The original domain
    // and code are replaced by this file's domain and the given code.
    const auto* app = dynamic_cast<const AppError*>(&e);
    const QString inner = app ? app->message() : QString::fromLocal8Bit(e.what());
    // This always throws, which is why it is marked noreturn and callers need no return after it.
    throw AppError(domain, code, QString::fromLatin1(prefix) + inner);
}
} // namespace

RecordingFinalizer::RecordingFinalizer(std::shared_ptr<Clock> clock)
    : m_clock(std::move(clock))
{
}

// The returned function holds no state. Each call builds a fresh, default-constructed finalizer,
// so the function can be copied to a worker thread freely.
RecordingFinalizerFunction RecordingFinalizer::function()
{
    return [](const RecordingSessionPaths& session, RecordingStopReason reason, bool keep) {
        return RecordingFinalizer().finalize(session, reason, keep);
    };
}

LocalRecordingResult RecordingFinalizer::finalize(const RecordingSessionPaths& session, RecordingStopReason reason,
                                                  bool keepSeparateSourceAudioFiles) const
{
    const QString name = session.sessionName();
    // Uptime at entry is passed to complete so the total finish time can be logged.
    const qint64 started = m_clock->uptimeMs();
    logInfo(QStringLiteral("Background finalize started for session %1.").arg(name));

    // Taken first: whatever happens below, its files go with it.
    std::shared_ptr<LiveEncoder> live = LiveEncoder::claim(session.directory);

    // Both tracks must hold what the capture writes before anything is encoded;
    // a refused track is kept as it is.
    CaptureTrackLayout micTrack;
    CaptureTrackLayout systemTrack;
    try {
        micTrack = StereoMerger::requireCaptureTrack(session.micCaptureURL, trackSampleRate);
        systemTrack = StereoMerger::requireCaptureTrack(session.systemCaptureURL, trackSampleRate);
    } catch (const std::exception& e) {
        // Worded as the merge words it: the merge is what needs the tracks.
        wrap(-202, "Audio merge failed: Stereo merge failed: ", e);
    }

    // live is non-null only when a live encoder was claimed for this folder.
    if (live) {
        // A value here means the live outputs were verified and already moved to their final
        // names.
        std::optional<double> duration = finishLiveEncode(*live, session, micTrack, systemTrack);
        // The live encoder is released before either complete or the fallback runs.
        live.reset();
        if (duration)
            return complete(session, reason, keepSeparateSourceAudioFiles, *duration, started);
    }
    // Whatever a live encode left behind is not this finish's.
    LiveEncoder::removeTemporaryFiles(session);

    // No encode waits for the merge: the stereo encode reads the two tracks
    // paired as the merge pairs them, and each source encode reads its own
    // track, all on worker threads while this one merges. Each encode is
    // single-threaded and streamed, so memory stays flat. An encode of no
    // audio (it would hold no audio stream) is skipped: its worker answers -1.
    auto encodeOnWorker = [this](const QString& input, const CaptureTrackLayout& track, const QString& output) {
        // std::launch::async forces a new thread. The copies of the input, track and output keep
        // the task independent of this stack frame; the finalizer itself is reached through this.
        return std::async(std::launch::async, [this, input, track, output]() -> qint64 {
            // The sentinel -1 marks a skipped encode. Any stale output of that name is removed so
            // no old file is taken for this recording's.
            if (track.frames == 0) {
                removeIfExists(output);
                return -1;
            }
            const qint64 start = m_clock->uptimeMs();
            // Read as the merge reads it, so a tail the merge takes does not fail here.
            AudioFileReader reader(input, track, double(trackSampleRate));
            AudioTranscoder::transcodeToAAC(reader, output, bitRate);
            return m_clock->uptimeMs() - start;
        });
    };
    // The largest job first, so it is never the one left running alone.
    std::future<qint64> stereoEncode = std::async(
        std::launch::async,
        [this, mic = session.micCaptureURL, system = session.systemCaptureURL, output = session.stereoURL, micTrack,
         systemTrack]() -> qint64 {
            if (micTrack.frames == 0 && systemTrack.frames == 0) {
                removeIfExists(output);
                return -1;
            }
            const qint64 start = m_clock->uptimeMs();
            CaptureTracksStereoSource source(mic, micTrack, system, systemTrack, trackSampleRate);
            AudioTranscoder::transcodeToAAC(source, output, bitRate);
            return m_clock->uptimeMs() - start;
        });
    std::future<qint64> micEncode = encodeOnWorker(session.micCaptureURL, micTrack, session.micRawURL);
    std::future<qint64> systemEncode = encodeOnWorker(session.systemCaptureURL, systemTrack, session.systemRawURL);
    // Every worker is finished before this returns or throws.
    auto settle = [](std::future<qint64>& encode) -> std::variant<qint64, std::exception_ptr> {
        try {
            return encode.get();
        } catch (...) {
            return std::current_exception();
        }
    };
    auto settleAll = [&] {
        settle(stereoEncode);
        settle(micEncode);
        settle(systemEncode);
    };
    // A refused recording leaves its captures and nothing made from them.
    auto removeEncodes = [&] {
        // The merged stereo capture is included. Removal failures are ignored here, since an error
        // is already being raised.
        for (const QString& encoded : {session.stereoURL, session.micRawURL, session.systemRawURL, session.stereoCaptureURL})
            QFile::remove(encoded);
    };

    qint64 stepStart = m_clock->uptimeMs();
    CaptureTracksMerge merged;
    try {
        // The merge runs on this thread while the three encodes run; it writes the stereo capture
        // and reports per-track layouts and the total frames.
        merged = StereoMerger::mergeCaptureTracks(session.micCaptureURL, session.systemCaptureURL,
                                                  session.stereoCaptureURL, trackSampleRate);
    } catch (const std::exception& e) {
        settleAll();
        // A failed merge leaves no encodes behind, as if none had started.
        removeEncodes();
        wrap(-202, "Audio merge failed: ", e);
    }
    // This is measured before any waiting on workers, so it covers only the merge itself.
    const qint64 mergeMs = m_clock->uptimeMs() - stepStart;
    const double durationSeconds = merged.info.durationSeconds;
    // Logged once the workers are done, so the lines follow the steps.
    auto logMerge = [&] {
        logInfo(QStringLiteral("merge completed in %1.").arg(seconds(mergeMs)));
        warnOfRateFields(session, merged.mic, merged.system);
    };
    // An encode of no audio has no audio stream; nothing would be saved.
    if (merged.info.frames == 0) {
        settleAll();
        removeEncodes();
        logMerge();
        throw AppError(domain, -205, QStringLiteral("The recording holds no audio: both capture tracks are empty"));
    }

    try {
        // All three are waited for before any failure is rethrown, so no encode thread outlives
        // this call.
        const auto stereoResult = settle(stereoEncode);
        const auto micResult = settle(micEncode);
        const auto systemResult = settle(systemEncode);
        // Lines in the order of the steps, whichever encode finished first.
        logMerge();
        // A mic or system failure is reported before a stereo failure; the first failure found is
        // the one thrown.
        for (const auto* result : {&micResult, &systemResult}) {
            if (const auto* failure = std::get_if<std::exception_ptr>(result))
                std::rethrow_exception(*failure);
        }
        for (const auto& [source, result] : {std::pair{"mic", &micResult}, std::pair{"system", &systemResult}}) {
            // std::get cannot fail here, because any failed result has already been rethrown
            // above.
            const qint64 ms = std::get<qint64>(*result);
            logInfo(ms < 0 ? QStringLiteral("transcode %1 skipped: the track is empty.").arg(QLatin1String(source))
                           : QStringLiteral("transcode %1 completed in %2.").arg(QLatin1String(source), seconds(ms)));
        }
        if (const auto* failure = std::get_if<std::exception_ptr>(&stereoResult))
            std::rethrow_exception(*failure);
        logInfo(QStringLiteral("transcode stereo completed in %1.").arg(seconds(std::get<qint64>(stereoResult))));
        // The captures go only once every encode is known to hold them.
        const double rate = double(trackSampleRate);
        for (const auto& [encoded, track] : {std::pair{&session.micRawURL, &micTrack},
                                             std::pair{&session.systemRawURL, &systemTrack}}) {
            // An empty track has no encode to check. The expected length comes from frames over
            // rate; for example, 96000 frames at 48000 Hz is 2.0 seconds.
            if (track->frames > 0)
                verifyEncodedAudio(*encoded, 1, int(trackSampleRate), double(track->frames) / rate);
        }
        // The stereo file is always checked here, because the merge reported frames, against the
        // merged duration.
        verifyEncodedAudio(session.stereoURL, 2, int(trackSampleRate), durationSeconds);
    } catch (const std::exception& e) {
        // Encode and verification failures become -204. Unlike the merge failures above, the
        // encoded files are not removed on this path.
        wrap(-204, "Audio transcode failed: ", e);
    }
    return complete(session, reason, keepSeparateSourceAudioFiles, durationSeconds, started);
}

// Returns the duration only when every live output passed the same checks as the track encodes and
// took its final name. Any exception makes the live encoder discard its work and returns nullopt,
// so finalize falls back to encoding from the tracks.
std::optional<double> RecordingFinalizer::finishLiveEncode(LiveEncoder& live, const RecordingSessionPaths& session,
                                                           const CaptureTrackLayout& micTrack,
                                                           const CaptureTrackLayout& systemTrack) const
{
    const QString name = session.sessionName();
    // The longer track sets the duration; for example, mic 480000 and system 470000 frames give
    // 480000.
    const qint64 frames = std::max(micTrack.frames, systemTrack.frames);
    const qint64 start = m_clock->uptimeMs();
    try {
        // What the merge would refuse, the finish from the tracks reports.
        if (frames == 0)
            throw AppError(domain, -205, QStringLiteral("both capture tracks are empty"));
        if (frames > PCM16StereoWAVWriter::maximumFrames)
            throw AppError(domain, -202, QStringLiteral("the recording exceeds the WAV size limit"));
        // finish reports which source outputs exist, how many seconds of tail were left to encode,
        // and per-output encode times.
        const LiveEncoder::Finished finished = live.finish(micTrack, systemTrack);
        const double rate = double(trackSampleRate);
        const double durationSeconds = double(frames) / rate;
        const QString micPart = LiveEncoder::temporaryPath(session, LiveEncoder::Output::microphone);
        const QString systemPart = LiveEncoder::temporaryPath(session, LiveEncoder::Output::system);
        const QString stereoPart = LiveEncoder::temporaryPath(session, LiveEncoder::Output::stereo);
        // The same checks as the finish from the tracks, before anything takes a final name.
        if (finished.microphone)
            verifyEncodedAudio(micPart, 1, int(trackSampleRate), double(micTrack.frames) / rate);
        if (finished.system)
            verifyEncodedAudio(systemPart, 1, int(trackSampleRate), double(systemTrack.frames) / rate);
        verifyEncodedAudio(stereoPart, 2, int(trackSampleRate), durationSeconds);
        // Renames happen only after all three checks pass. A source output that was not produced
        // has any old final file of that name removed instead.
        for (const auto& [done, part, final] : {std::tuple{finished.microphone, &micPart, &session.micRawURL},
                                                 std::tuple{finished.system, &systemPart, &session.systemRawURL},
                                                 std::tuple{true, &stereoPart, &session.stereoURL}}) {
            if (!done) {
                removeIfExists(*final);
                continue;
            }
            if (::rename(QFile::encodeName(*part).constData(), QFile::encodeName(*final).constData()) != 0)
                throw posixError(errno, QStringLiteral("Cannot rename %1").arg(*part));
        }
        logInfo(QStringLiteral("Live encode used for session %1: %2 of audio left to encode at stop, done in %3.")
                    .arg(name, QString::asprintf("%.3fs", finished.tailSeconds), seconds(m_clock->uptimeMs() - start)));
        // The timing lines of the finish, for what each step took at stop:
        // the tracks were paired while they were recorded.
        logInfo(QStringLiteral("merge completed in %1.").arg(seconds(0)));
        warnOfRateFields(session, micTrack, systemTrack);
        for (const auto& [source, done, output] :
             {std::tuple{"mic", finished.microphone, LiveEncoder::Output::microphone},
              std::tuple{"system", finished.system, LiveEncoder::Output::system}}) {
            // Per-output times are indexed by the Output value and logged in milliseconds; for
            // example, 2.5 seconds is logged as "2.500s".
            logInfo(done ? QStringLiteral("transcode %1 completed in %2.")
                               .arg(QLatin1String(source), seconds(qint64(finished.seconds[int(output)] * 1000)))
                         : QStringLiteral("transcode %1 skipped: the track is empty.").arg(QLatin1String(source)));
        }
        logInfo(QStringLiteral("transcode stereo completed in %1.")
                    .arg(seconds(qint64(finished.seconds[int(LiveEncoder::Output::stereo)] * 1000))));
        return durationSeconds;
    } catch (const std::exception& e) {
        // The live encoder discards its work before the fallback, which then removes its temporary
        // files as well.
        live.discard();
        const auto* app = dynamic_cast<const AppError*>(&e);
        logInfo(QStringLiteral("Live encode not used for session %1 (%2); encoding from the capture tracks.")
                    .arg(name, app ? app->message() : QString::fromLocal8Bit(e.what())));
        return std::nullopt;
    }
}

// The order matters: marker, source removal and directory syncs come before the captures are moved
// away, so an interruption never leaves a folder without both its captures and its durable
// encodes.
LocalRecordingResult RecordingFinalizer::complete(const RecordingSessionPaths& session, RecordingStopReason reason,
                                                  bool keepSeparateSourceAudioFiles, double durationSeconds,
                                                  qint64 started) const
{
    try {
        // From here on only the folder tells a later start that this
        // recording still has to reach the upload queue.
        writeFileAtomically(session.handoffMarkerURL, QByteArray());
        testAbortPoint("encoded");
        // The separate mic and system encodes are removed before the metadata is built, so their
        // entries are left out of it.
        if (!keepSeparateSourceAudioFiles)
            cleanupSeparateSourceAudioFiles(session);
        syncDirectory(session.directory);
        syncDirectory(session.artifactsDirectory);
        // The captures are renamed away only after both directories are synced.
        cleanupTemporaryAudioFiles(session);
        testAbortPoint("captures-removed");
    } catch (const std::exception& e) {
        wrap(-204, "Audio transcode failed: ", e);
    }

    // stopped_at is taken after cleanup, so it is the time the finish reached metadata.
    const QDateTime stoppedAt = m_clock->now();
    const qint64 stepStart = m_clock->uptimeMs();
    try {
        // Metadata failures get their own code, -203, unlike the cleanup errors above.
        saveMetadata(session, stoppedAt, durationSeconds, reason);
    } catch (const std::exception& e) {
        wrap(-203, "Session metadata save failed: ", e);
    }
    testAbortPoint("metadata-written");
    logInfo(QStringLiteral("metadata completed in %1.").arg(seconds(m_clock->uptimeMs() - stepStart)));
    logInfo(QStringLiteral("Background finalize completed for session %1 in %2.")
                .arg(session.sessionName(), seconds(m_clock->uptimeMs() - started)));

    return result(session, stoppedAt, durationSeconds, reason);
}

// Every path is copied from the session. Only stoppedAt, the duration and the reason come from the
// finish.
LocalRecordingResult RecordingFinalizer::result(const RecordingSessionPaths& session, const QDateTime& stoppedAt,
                                                double durationSeconds, RecordingStopReason stopReason)
{
    LocalRecordingResult result;
    result.sessionDirectory = session.directory;
    result.micRawURL = session.micRawURL;
    result.systemRawURL = session.systemRawURL;
    result.stereoURL = session.stereoURL;
    result.transcriptTextURL = session.transcriptTextURL;
    result.transcriptJSONURL = session.transcriptJSONURL;
    result.summaryTextURL = session.summaryTextURL;
    result.noteTextURL = session.noteTextURL;
    result.metadataURL = session.metadataURL;
    result.startedAt = session.startedAt;
    result.stoppedAt = stoppedAt;
    result.durationSeconds = durationSeconds;
    result.stopReason = stopReason;
    return result;
}

// Either file may already be missing; that is not an error.
void RecordingFinalizer::cleanupSeparateSourceAudioFiles(const RecordingSessionPaths& session)
{
    removeIfExists(session.micRawURL);
    removeIfExists(session.systemRawURL);
}

void RecordingFinalizer::cleanupTemporaryAudioFiles(const RecordingSessionPaths& session)
{
    // Gone from their names at once; the space of a long recording's tracks
    // (seconds to give back for six hours) is freed on a thread of its own,
    // so the recording is not kept from the upload queue meanwhile.
    QStringList removed;
    // Each capture is renamed within its own folder, which frees its name at once. ENOENT means
    // the file is already gone and is skipped.
    for (const QString& capture : {session.micCaptureURL, session.systemCaptureURL, session.stereoCaptureURL}) {
        const QString target = removedCaptureName(capture);
        if (::rename(QFile::encodeName(capture).constData(), QFile::encodeName(target).constData()) == 0)
            removed.append(target);
        else if (errno != ENOENT)
            throw posixError(errno, QStringLiteral("Cannot remove %1").arg(capture));
    }
    // Only the names actually moved are handed on, so the deleting thread never unlinks a live
    // capture.
    deleteInBackground(removed);
}

QString RecordingFinalizer::removedCaptureName(const QString& capture)
{
    const QFileInfo info(capture);
    // The file keeps its folder and gets a dot-prefixed name; for example, "dir/name" becomes
    // "dir/.removed_name".
    return info.path() + QStringLiteral("/.removed_") + info.fileName();
}

void RecordingFinalizer::deleteInBackground(const QStringList& paths)
{
    if (paths.isEmpty())
        return;
    // The thread is detached and unlink errors are ignored. The paths are captured by copy, so the
    // caller's list may go away.
    std::thread([paths] {
        for (const QString& path : paths)
            ::unlink(QFile::encodeName(path).constData());
    }).detach();
}

void RecordingFinalizer::removeLeftoverCaptures(const QString& sessionDirectory)
{
    // Finds the renamed captures in a session folder whose deletion thread did not finish, and
    // deletes them in the same background way.
    const RecordingSessionPaths session = RecordingSessionPaths::forDirectory(sessionDirectory, {});
    QStringList leftovers;
    for (const QString& capture : {session.micCaptureURL, session.systemCaptureURL, session.stereoCaptureURL}) {
        const QString removed = removedCaptureName(capture);
        if (QFileInfo::exists(removed))
            leftovers.append(removed);
    }
    deleteInBackground(leftovers);
}

QJsonObject RecordingFinalizer::metadataFiles(const RecordingSessionPaths& session)
{
    // The stereo and note entries are bare file names, and the rest are under session_data/.
    QJsonObject files{
        {QStringLiteral("stereo"), QFileInfo(session.stereoURL).fileName()},
        {QStringLiteral("transcript_text"), inArtifacts(session.transcriptTextURL)},
        {QStringLiteral("transcript_json"), inArtifacts(session.transcriptJSONURL)},
        {QStringLiteral("summary_text"), inArtifacts(session.summaryTextURL)},
        {QStringLiteral("note_text"), QFileInfo(session.noteTextURL).fileName()},
        {QStringLiteral("session_metadata"), inArtifacts(session.metadataURL)},
    };
    // The raw entries are added only if their files exist, so they follow the keep flag applied
    // earlier in complete.
    if (QFileInfo::exists(session.micRawURL))
        files.insert(QStringLiteral("raw_mic"), inArtifacts(session.micRawURL));
    if (QFileInfo::exists(session.systemRawURL))
        files.insert(QStringLiteral("raw_system"), inArtifacts(session.systemRawURL));
    return files;
}

QByteArray RecordingFinalizer::metadataDocument(const RecordingSessionPaths& session, const QDateTime& stoppedAt,
                                                double durationSeconds, RecordingStopReason stopReason)
{
    // QJsonObject keeps its keys sorted, so the output is too.
    const QJsonObject root{
        {QStringLiteral("started_at"), formatISO8601(session.startedAt)},
        {QStringLiteral("stopped_at"), formatISO8601(stoppedAt)},
        {QStringLiteral("duration_seconds"), durationSeconds},
        {QStringLiteral("stop_reason"), recordingStopReasonName(stopReason)},
        {QStringLiteral("files"), metadataFiles(session)},
    };
    // The document is indented JSON, and it holds only relative names, not full paths.
    return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

void RecordingFinalizer::saveMetadata(const RecordingSessionPaths& session, const QDateTime& stoppedAt,
                                      double durationSeconds, RecordingStopReason stopReason)
{
    // The metadata file is written through the atomic writer, as the handoff marker is.
    writeFileAtomically(session.metadataURL, metadataDocument(session, stoppedAt, durationSeconds, stopReason));
}

} // namespace kestrova
