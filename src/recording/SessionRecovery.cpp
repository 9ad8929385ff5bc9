#include "recording/SessionRecovery.h"

#include "foundation/AppError.h"
#include "foundation/AppLogger.h"
#include "foundation/Clock.h"
#include "foundation/DateFormatting.h"
#include "foundation/RegularFile.h"
#include "recording/LiveEncoder.h"
#include "recording/MonoFileWriter.h"
#include "recording/PlatformErrors.h"
#include "recording/RecordingFinalizer.h"
#include "recording/RecordingSessionPaths.h"
#include "recording/TrackRecovery.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPromise>
#include <QThreadPool>
#include <QRegularExpression>
#include <cerrno>
#include <memory>

extern "C" {
#include <libavformat/avformat.h>
}

namespace kestrova::SessionRecovery {

namespace {

const QRegularExpression dayPattern(QStringLiteral("^\\d{4}-\\d{2}-\\d{2}$"));
const QRegularExpression timePattern(QStringLiteral("^\\d{2}-\\d{2}-\\d{2}$"));

bool isFile(const QString& path)
{
    return QFileInfo(path).isFile();
}

// The start the folder names record, in local time.
QDateTime startTimeOf(const QString& directory)
{
    const QFileInfo info(directory);
    return QDateTime::fromString(info.dir().dirName() + QLatin1Char(' ') + info.fileName(),
                                 QStringLiteral("yyyy-MM-dd HH-mm-ss"))
        .toUTC();
}

bool isUnfinished(const RecordingSessionPaths& session)
{
    if (isFile(session.micCaptureURL) || isFile(session.systemCaptureURL))
        return true;
    if (!isFile(session.stereoURL))
        return false;
    return !entryExists(session.metadataURL) || entryExists(session.handoffMarkerURL);
}

// What "session.json" says of a finished recording; nothing when it cannot be read.
// A file in its place that is no regular file (or too large to be one) is
// set aside, so the metadata written from the recording can take its place.
std::optional<LocalRecordingResult> resultFromMetadata(const RecordingSessionPaths& session,
                                                       const std::shared_ptr<Clock>& clock)
{
    const RegularFileRead file = readRegularFile(session.metadataURL, 1024 * 1024);
    if (file.isRefused()) {
        QString failure;
        const QDateTime now = clock ? clock->now() : QDateTime::currentDateTimeUtc();
        const QString target = moveFileAside(session.metadataURL, now, &failure);
        AppLogger::error(AppLogger::Category::Recording,
            target.isEmpty() ? QStringLiteral("Session metadata %1 is unreadable (%2) and could not be moved aside: %3.")
                                   .arg(session.metadataURL, file.reason, failure)
                             : QStringLiteral("Session metadata %1 is unreadable (%2); moved it aside to %3.")
                                   .arg(session.metadataURL, file.reason, target));
    }
    if (!file.isRead())
        return std::nullopt;
    const QJsonObject root = QJsonDocument::fromJson(file.data).object();
    const auto startedAt = parseISO8601(root.value(QStringLiteral("started_at")).toString());
    const auto stoppedAt = parseISO8601(root.value(QStringLiteral("stopped_at")).toString());
    const auto reason = recordingStopReasonFromName(root.value(QStringLiteral("stop_reason")).toString());
    const double duration = root.value(QStringLiteral("duration_seconds")).toDouble(-1);
    if (!startedAt || !stoppedAt || !reason || !(duration >= 0))
        return std::nullopt;
    RecordingSessionPaths paths = session;
    paths.startedAt = *startedAt;
    return RecordingFinalizer::result(paths, *stoppedAt, duration, *reason);
}

struct InputCloser {
    void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};

// Length of a finished recording as its container states it.
double durationOf(const QString& path)
{
    AVFormatContext* raw = nullptr;
    const QByteArray native = QFile::encodeName(path);
    int rc = avformat_open_input(&raw, native.constData(), nullptr, nullptr);
    if (rc < 0)
        throw ffmpegError(rc, QStringLiteral("Cannot open %1").arg(path));
    std::unique_ptr<AVFormatContext, InputCloser> input(raw);
    rc = avformat_find_stream_info(raw, nullptr);
    if (rc < 0)
        throw ffmpegError(rc, QStringLiteral("Cannot read the tracks of %1").arg(path));
    for (unsigned i = 0; i < raw->nb_streams; ++i) {
        const AVStream* stream = raw->streams[i];
        if (stream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && stream->duration > 0)
            return double(stream->duration) * av_q2d(stream->time_base);
    }
    if (raw->duration > 0)
        return double(raw->duration) / AV_TIME_BASE;
    throw ffmpegError(AVERROR_INVALIDDATA, QStringLiteral("No audio length in %1").arg(path));
}

} // namespace

QStringList findUnfinishedSessions(const QString& outputDirectory)
{
    QStringList found;
    const QDir output(outputDirectory);
    const QStringList days = output.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString& day : days) {
        if (!dayPattern.match(day).hasMatch())
            continue;
        const QDir dayDir(output.filePath(day));
        for (const QString& time : dayDir.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
            if (!timePattern.match(time).hasMatch())
                continue;
            const QString directory = dayDir.filePath(time);
            // Captures a stopped process was still deleting.
            RecordingFinalizer::removeLeftoverCaptures(directory);
            if (isUnfinished(RecordingSessionPaths::forDirectory(directory, {})))
                found.append(QDir::cleanPath(QFileInfo(directory).absoluteFilePath()));
        }
    }
    return found;
}

std::optional<LocalRecordingResult> recoverSession(const QString& sessionDirectory, bool keepSeparateSourceAudioFiles,
                                                   const std::shared_ptr<Clock>& clock)
{
    RecordingSessionPaths session = RecordingSessionPaths::forDirectory(sessionDirectory, {});
    session.startedAt = startTimeOf(session.directory);
    // A live encode the kill cut short is rebuilt from the tracks, if at all.
    LiveEncoder::removeTemporaryFiles(session);
    const bool hasMic = isFile(session.micCaptureURL);
    const bool hasSystem = isFile(session.systemCaptureURL);

    if (!hasMic && !hasSystem) {
        if (!isFile(session.stereoURL))
            return std::nullopt;
        if (entryExists(session.metadataURL)) {
            // Finished, but stopped before it reached the upload queue.
            if (!entryExists(session.handoffMarkerURL))
                return std::nullopt;
            if (auto result = resultFromMetadata(session, clock))
                return result;
        }
        // The encodes finished and the captures went; the metadata is missing
        // (or unreadable). Written from the recording itself.
        const double duration = durationOf(session.stereoURL);
        const QDateTime stoppedAt = QFileInfo(session.stereoURL).lastModified().toUTC();
        RecordingFinalizer::saveMetadata(session, stoppedAt, duration, RecordingStopReason::captureInterrupted);
        return RecordingFinalizer::result(session, stoppedAt, duration, RecordingStopReason::captureInterrupted);
    }

    // Whatever the last header update missed is still in the files; the
    // finalizer reads it without changing the tracks.
    qint64 frames = 0;
    bool unreadable = false;
    for (const QString& track : {session.micCaptureURL, session.systemCaptureURL}) {
        if (!isFile(track))
            continue;
        const std::optional<CaptureTrackLayout> layout = inspectCaptureTrack(track);
        if (layout)
            frames += layout->frames;
        else
            unreadable = true; // the finalizer refuses it and keeps it
    }
    // A start that failed leaves empty tracks: there is no recording to save.
    if (frames == 0 && !unreadable)
        return std::nullopt;
    // A session that lost one track still yields the other, against silence.
    QString createdSilence;
    if (!hasMic || !hasSystem) {
        const QString missing = hasMic ? session.systemCaptureURL : session.micCaptureURL;
        createSilentStandIn(session, missing);
        createdSilence = missing;
    }
    try {
        return RecordingFinalizer(clock).finalize(session, RecordingStopReason::captureInterrupted,
                                                  keepSeparateSourceAudioFiles);
    } catch (...) {
        // Leave the folder as it was found, apart from partial encodes.
        if (!createdSilence.isEmpty())
            QFile::remove(createdSilence);
        throw;
    }
}

QFuture<std::optional<LocalRecordingResult>> recoverSessionOnWorker(const QString& sessionDirectory,
                                                                    bool keepSeparateSourceAudioFiles)
{
    auto promise = std::make_shared<QPromise<std::optional<LocalRecordingResult>>>();
    QFuture<std::optional<LocalRecordingResult>> future = promise->future();
    promise->start();
    QThreadPool::globalInstance()->start([promise, sessionDirectory, keepSeparateSourceAudioFiles] {
        try {
            promise->addResult(recoverSession(sessionDirectory, keepSeparateSourceAudioFiles));
        } catch (...) {
            promise->setException(std::current_exception());
        }
        promise->finish();
    });
    return future;
}

void createSilentStandIn(const RecordingSessionPaths& session, const QString& track)
{
    // The stand-in goes into the session's own folder or nowhere: a linked
    // folder or a link in the track's place (even a dangling one) could
    // lead anywhere.
    for (const QString& path : {session.directory, session.artifactsDirectory, track}) {
        if (QFileInfo(path).isSymLink())
            throw posixError(ELOOP, QStringLiteral("Cannot create %1").arg(track));
    }
    MonoFileWriter(track, double(RecordingFinalizer::trackSampleRate), 0);
}

void clearHandoffMarker(const QString& sessionDirectory)
{
    QFile::remove(RecordingSessionPaths::forDirectory(sessionDirectory, {}).handoffMarkerURL);
}

QString announcement(const LocalRecordingResult& result)
{
    const QFileInfo info(QDir::cleanPath(result.sessionDirectory));
    return QStringLiteral("Recovered an unfinished recording from %1/%2.").arg(info.dir().dirName(), info.fileName());
}

} // namespace kestrova::SessionRecovery
