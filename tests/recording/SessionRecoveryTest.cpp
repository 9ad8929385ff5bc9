/*
 * Tests SessionRecovery, which finds session folders a crash left unfinished and completes them.
 * findUnfinishedSessions lists session folders that lack an encode or metadata, or that a finalize
 * left waiting for handoff. recoverSession finishes one from whatever captures, encodes or
 * metadata are on disk, and clearHandoffMarker marks it as handed on so it is no longer listed.
 * Fixture helpers make session folders at dated relative paths and write tracks in a forked child
 * that is killed before its writer closes, leaving files as a crashed recorder would. Other cases
 * cover a lost or empty track, unreadable audio, links where files belong and odd entries in place
 * of the metadata.
 */
#include "RecordingTestSupport.h"
#include "common/LogRecorder.h"
#include "common/OddFiles.h"
#include "common/TestAudio.h"

#include "foundation/AppError.h"
#include "recording/AudioTranscoder.h"
#include "recording/RecordingFinalizer.h"
#include "recording/MonoFileWriter.h"
#include "recording/RecordingSessionPaths.h"
#include "recording/SessionRecovery.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace kestrova;

namespace {

class SessionRecoveryTest : public ::testing::Test {
protected:
    // Builds the paths for a given folder instead of from a clock, and creates the artifacts
    // folder so captures can be written into it directly.
    RecordingSessionPaths sessionAt(const QString& relative)
    {
        RecordingSessionPaths session = RecordingSessionPaths::forDirectory(dir.filePath(relative), {});
        EXPECT_TRUE(QDir().mkpath(session.artifactsDirectory));
        return session;
    }

    // Returns an empty object when the metadata file cannot be opened.
    static QJsonObject metadataOf(const RecordingSessionPaths& session)
    {
        QFile f(session.metadataURL);
        return f.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(f.readAll()).object() : QJsonObject();
    }

    // Writes `seconds` of a tone in a child killed before the writer closes.
    static void writeAndKill(const QString& path, double frequency, double seconds)
    {
        // The writer is allocated with new and never deleted, and the child then waits until the
        // parent kills it with SIGKILL. Neither the writer's destructor nor any close step runs,
        // so the file is left exactly as the appends wrote it.
        ASSERT_TRUE(test::runInChildThenKill([&] {
            auto* writer = new MonoFileWriter(path, 48000); // never closed: the process dies
            // In 10 ms blocks of one unbroken tone: a tone restarted every
            // block would be heard at other frequencies too.
            const std::vector<float> samples = test::tone(frequency, seconds, 48000);
            // 480 samples is 10 ms at 48 kHz, and the last block takes whatever remains; 2.5 s,
            // for example, gives exactly 250 full blocks.
            for (size_t start = 0; start < samples.size(); start += 480)
                writer->append(std::span<const float>(samples).subspan(start, std::min<size_t>(480, samples.size() - start)));
        }));
    }

    QTemporaryDir dir;
};

// A session folder with captures but no encode, or with an encode but no metadata, is listed; one
// with both is not. A folder whose names do not follow the date and time layout is skipped, even
// when it holds captures.
TEST_F(SessionRecoveryTest, FindsOnlySessionFoldersLeftUnfinished)
{
    const RecordingSessionPaths killed = sessionAt(QStringLiteral("2025-01-31/14-05-09"));
    MonoFileWriter(killed.micCaptureURL, 48000, 0).append(test::tone(440, 0.5, 48000));
    const RecordingSessionPaths metadataLost = sessionAt(QStringLiteral("2025-01-30/09-00-00"));
    // Opening for writing creates an empty file; only its existence matters to the scan.
    QFile(metadataLost.stereoURL).open(QIODevice::WriteOnly);
    const RecordingSessionPaths finished = sessionAt(QStringLiteral("2025-01-31/10-00-00"));
    QFile(finished.stereoURL).open(QIODevice::WriteOnly);
    QFile(finished.metadataURL).open(QIODevice::WriteOnly);
    // Folders of the user's own that merely look alike are left alone.
    const RecordingSessionPaths foreign = sessionAt(QStringLiteral("notes/14-05-09"));
    MonoFileWriter(foreign.micCaptureURL, 48000, 0).append(test::tone(440, 0.5, 48000));
    sessionAt(QStringLiteral("2025-01-31/empty-folder"));

    // The earlier day's folder comes first even though it was made second, so the list follows
    // path order, not creation order.
    EXPECT_EQ(SessionRecovery::findUnfinishedSessions(dir.path()),
              (QStringList{metadataLost.directory, killed.directory}));
    // A root that does not exist gives an empty list rather than an error.
    EXPECT_TRUE(SessionRecovery::findUnfinishedSessions(dir.filePath(QStringLiteral("missing"))).isEmpty());
}

TEST_F(SessionRecoveryTest, KilledRecordingIsFinalisedWithEverythingOnDisk)
{
    const RecordingSessionPaths session = sessionAt(QStringLiteral("2025-01-31/14-05-09"));
    writeAndKill(session.micCaptureURL, 440, 2.5);
    writeAndKill(session.systemCaptureURL, 1000, 1.7);

    // false means the per-track encodes are not kept, which the micRawURL check below confirms.
    const std::optional<LocalRecordingResult> result = SessionRecovery::recoverSession(session.directory, false);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->sessionDirectory, session.directory);
    EXPECT_EQ(result->stereoURL, session.stereoURL);
    // A killed recording is reported as captureInterrupted, and its duration is that of the longer
    // track, 2.5 s.
    EXPECT_EQ(result->stopReason, RecordingStopReason::captureInterrupted);
    EXPECT_DOUBLE_EQ(result->durationSeconds, 2.5);
    // startedAt comes from the folder names read as local time, then converted to UTC.
    EXPECT_EQ(result->startedAt, QDateTime(QDate(2025, 1, 31), QTime(14, 5, 9)).toUTC());
    // The microphone on the left, the system audio on the right, the shorter
    // one padded with silence.
    const auto audio = test::decodeStereo(session.stereoURL);
    ASSERT_TRUE(audio.has_value());
    EXPECT_NEAR(audio->seconds(), 2.5, 0.05);
    EXPECT_TRUE(test::eachChannelHoldsItsOwnTone(*audio, {440, 2.4, 2.5}, {1000, 1.6, 1.7}));
    EXPECT_FALSE(QFile::exists(session.micCaptureURL));
    EXPECT_FALSE(QFile::exists(session.systemCaptureURL));
    EXPECT_FALSE(QFile::exists(session.micRawURL));
    EXPECT_EQ(metadataOf(session)["stop_reason"].toString(), QStringLiteral("captureInterrupted"));
    // The announcement names the session by its date and time folder names.
    EXPECT_EQ(SessionRecovery::announcement(*result),
              QStringLiteral("Recovered an unfinished recording from 2025-01-31/14-05-09."));
    // Listed until the upload queue (or the local save) has it.
    EXPECT_EQ(SessionRecovery::findUnfinishedSessions(dir.path()), QStringList{session.directory});
    // Clearing the marker is what takes a recovered session off the list.
    SessionRecovery::clearHandoffMarker(session.directory);
    EXPECT_TRUE(SessionRecovery::findUnfinishedSessions(dir.path()).isEmpty());
}

// Only the system track exists, and its tone must come out on the right channel while the left
// channel stays silent.
TEST_F(SessionRecoveryTest, LostTrackBecomesSilenceAndSourceFilesAreKeptWhenAsked)
{
    const RecordingSessionPaths session = sessionAt(QStringLiteral("2025-01-31/14-05-09"));
    MonoFileWriter(session.systemCaptureURL, 48000, 0).append(test::tone(1000, 1.0, 48000));

    // true keeps the per-track encodes, but only for tracks that held audio: the system encode is
    // written and listed, the mic is not.
    const std::optional<LocalRecordingResult> result = SessionRecovery::recoverSession(session.directory, true);
    ASSERT_TRUE(result.has_value());
    EXPECT_DOUBLE_EQ(result->durationSeconds, 1.0);
    const auto audio = test::decodeStereo(session.stereoURL);
    ASSERT_TRUE(audio.has_value());
    EXPECT_NEAR(audio->seconds(), 1.0, 0.05);
    EXPECT_TRUE(test::eachChannelHoldsItsOwnTone(*audio, {440, 0, 0}, {1000, 0.9, 1.0}));
    EXPECT_TRUE(QFile::exists(session.systemRawURL));
    EXPECT_TRUE(metadataOf(session)["files"].toObject().contains(QStringLiteral("raw_system")));
    // The stand-in holds nothing, so there is no microphone encode to keep.
    EXPECT_FALSE(QFile::exists(session.micRawURL));
    EXPECT_FALSE(metadataOf(session)["files"].toObject().contains(QStringLiteral("raw_mic")));
}

// Only the stereo encode remains, as if finalisation died before writing metadata. Recovery must
// rebuild the metadata from it and leave the encode's bytes unchanged.
TEST_F(SessionRecoveryTest, MetadataIsRebuiltFromTheFinishedRecording)
{
    const RecordingSessionPaths session = sessionAt(QStringLiteral("2025-01-31/14-05-09"));
    // Finalisation died after its encodes and the capture cleanup.
    const QString stereoCapture = dir.filePath(QStringLiteral("stereo.wav"));
    // 48000 * 2 * 3 interleaved samples is 3 s of stereo at 48 kHz.
    ASSERT_TRUE(test::writeWav(stereoCapture, std::vector<float>(48000 * 2 * 3, 0.1f), 2, 48000));
    AudioTranscoder::transcodeToAAC(stereoCapture, session.stereoURL, 128000);
    const QByteArray before = [&] {
        QFile f(session.stereoURL);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }();

    const std::optional<LocalRecordingResult> result = SessionRecovery::recoverSession(session.directory, false);
    ASSERT_TRUE(result.has_value());
    EXPECT_NEAR(result->durationSeconds, 3.0, 0.05);
    // With no metadata to read, the stop time is the stereo file's last modification time.
    EXPECT_EQ(result->stoppedAt, QFileInfo(session.stereoURL).lastModified().toUTC());
    const QJsonObject json = metadataOf(session);
    EXPECT_NEAR(json["duration_seconds"].toDouble(), 3.0, 0.05);
    EXPECT_EQ(json["stop_reason"].toString(), QStringLiteral("captureInterrupted"));
    EXPECT_EQ(json["files"].toObject()["stereo"].toString(), QStringLiteral("recording_stereo.m4a"));
    QFile after(session.stereoURL);
    ASSERT_TRUE(after.open(QIODevice::ReadOnly));
    EXPECT_EQ(after.readAll(), before); // the recording itself is not touched
}

// A session that was finalised normally and still waits for handoff is listed once. Recovery
// returns the values stored in its own metadata and rewrites nothing.
TEST_F(SessionRecoveryTest, AFinishedRecordingNotYetHandedOnIsFoundOnceWithItsOwnMetadata)
{
    // Finalised completely; the application died before the upload queue held it.
    RecordingSessionPaths session = sessionAt(QStringLiteral("2025-01-31/14-05-09"));
    // Set to the folder's own time, as a local time converted to UTC.
    session.startedAt = QDateTime(QDate(2025, 1, 31), QTime(14, 5, 9)).toUTC();
    MonoFileWriter(session.micCaptureURL, 48000, 0).append(test::tone(440, 1.5, 48000));
    MonoFileWriter(session.systemCaptureURL, 48000, 0).append(test::tone(1000, 1.0, 48000));
    const LocalRecordingResult finished = RecordingFinalizer().finalize(session, RecordingStopReason::maximumDurationReached, false);
    // Finished earlier and handed on long ago.
    const RecordingSessionPaths older = sessionAt(QStringLiteral("2025-01-30/09-00-00"));
    MonoFileWriter(older.micCaptureURL, 48000, 0).append(test::tone(440, 0.5, 48000));
    MonoFileWriter(older.systemCaptureURL, 48000, 0).append(test::tone(440, 0.5, 48000));
    RecordingFinalizer().finalize(older, RecordingStopReason::manual, false);
    // Clearing this marker leaves only the newer session waiting for handoff.
    SessionRecovery::clearHandoffMarker(older.directory);

    EXPECT_EQ(SessionRecovery::findUnfinishedSessions(dir.path()), QStringList{session.directory});
    const QByteArray metadataBefore = [&] {
        QFile f(session.metadataURL);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }();
    const std::optional<LocalRecordingResult> result = SessionRecovery::recoverSession(session.directory, false);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->stopReason, RecordingStopReason::maximumDurationReached);
    // 1.5 s is the longer of the 1.5 s and 1.0 s tracks. maximumDurationReached can only come from
    // the stored metadata, since a rebuild reports captureInterrupted.
    EXPECT_DOUBLE_EQ(result->durationSeconds, 1.5);
    EXPECT_EQ(result->stereoURL, finished.stereoURL);
    // Compared in whole seconds, because the metadata stores timestamps without fractions of a
    // second.
    EXPECT_EQ(result->startedAt.toSecsSinceEpoch(), finished.startedAt.toSecsSinceEpoch());
    EXPECT_EQ(result->stoppedAt.toSecsSinceEpoch(), finished.stoppedAt.toSecsSinceEpoch());
    QFile metadataAfter(session.metadataURL);
    ASSERT_TRUE(metadataAfter.open(QIODevice::ReadOnly));
    EXPECT_EQ(metadataAfter.readAll(), metadataBefore);

    // Handed on: never found again.
    SessionRecovery::clearHandoffMarker(session.directory);
    EXPECT_TRUE(SessionRecovery::findUnfinishedSessions(dir.path()).isEmpty());
    // Once handed on, recovery returns nothing for the folder.
    EXPECT_FALSE(SessionRecovery::recoverSession(session.directory, false).has_value());
}

// Recovery must not create the silent mic track through a symbolic link, whether the mic path is a
// dangling link or the artifacts folder points outside. It throws, writes nothing outside and
// makes no stereo encode.
TEST_F(SessionRecoveryTest, TheSilentStandInIsNeverWrittenThroughALink)
{
    QTemporaryDir outside;
    const struct {
        const char* name;
        bool linkedFolder; // else the lost track's place holds a dangling link
    } cases[] = {{"a dangling link where the track was", false}, {"a session folder linked elsewhere", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RecordingSessionPaths session = RecordingSessionPaths::forDirectory(
            dir.filePath(QStringLiteral("2025-01-31/14-05-0%1").arg(c.linkedFolder ? 1 : 0)), {});
        QDir().mkpath(session.directory);
        const QString target = outside.filePath(QString::fromLatin1(c.name).replace(QLatin1Char(' '), QLatin1Char('_')));
        if (c.linkedFolder) {
            QDir().mkpath(target);
            // The artifacts folder is itself a link to a real folder outside the temporary root.
            ASSERT_TRUE(QFile::link(target, session.artifactsDirectory));
        } else {
            QDir().mkpath(session.artifactsDirectory);
            // The mic capture path links to a target that does not exist yet, so writing through
            // it would create that target.
            ASSERT_TRUE(QFile::link(target, session.micCaptureURL));
        }
        MonoFileWriter(session.systemCaptureURL, 48000, 0).append(test::tone(1000, 0.5, 48000));

        EXPECT_THROW(SessionRecovery::recoverSession(session.directory, false), AppError);
        const QString writtenOutside = c.linkedFolder ? target + QStringLiteral("/raw_mic_capture.wav") : target;
        EXPECT_FALSE(QFileInfo::exists(writtenOutside));
        EXPECT_FALSE(QFile::exists(session.stereoURL));
    }
}

// Track files with no samples leave nothing to recover: recoverSession returns no result and
// leaves every file where it was.
TEST_F(SessionRecoveryTest, FolderWithoutAudioIsLeftAsItIs)
{
    // A start that failed: both tracks created, nothing captured.
    const RecordingSessionPaths session = sessionAt(QStringLiteral("2025-01-31/14-05-09"));
    // Temporaries destroyed at the end of the statement, leaving track files with no samples.
    MonoFileWriter(session.micCaptureURL, 48000, 0);
    MonoFileWriter(session.systemCaptureURL, 48000, 0);
    EXPECT_FALSE(SessionRecovery::recoverSession(session.directory, false).has_value());
    EXPECT_TRUE(QFile::exists(session.micCaptureURL));
    EXPECT_TRUE(QFile::exists(session.systemCaptureURL));
    EXPECT_FALSE(QFile::exists(session.stereoURL));
    EXPECT_FALSE(QFile::exists(session.metadataURL));
}

// A track that cannot be decoded must make recovery throw, not be treated as empty. Both captures
// keep their bytes, any silent mic track recovery created is removed again, and no metadata is
// written.
TEST_F(SessionRecoveryTest, UnreadableTrackFailsAndDeletesNothing)
{
    const auto readAll = [](const QString& path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    };
    const struct {
        const char* name;
        bool micTone; // else the microphone track is lost
    } cases[] = {{"beside a good track", true}, {"with the other track lost", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RecordingSessionPaths session = sessionAt(QStringLiteral("2025-01-31/14-05-09"));
        // Removed first, since sessionAt reuses the same folder in both cases and the lost-track
        // case needs no mic file at all.
        QFile::remove(session.micCaptureURL);
        if (c.micTone)
            MonoFileWriter(session.micCaptureURL, 48000, 0).append(test::tone(440, 0.5, 48000));
        const QByteArray micBefore = readAll(session.micCaptureURL);
        QFile garbage(session.systemCaptureURL);
        ASSERT_TRUE(garbage.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // 4096 bytes of one repeated character, which is not a readable audio file.
        garbage.write(QByteArray(4096, 'x'));
        garbage.close();

        // Not mistaken for a folder without audio: the finalizer refuses the track.
        EXPECT_THROW(SessionRecovery::recoverSession(session.directory, false), std::exception);
        EXPECT_EQ(QFile::exists(session.micCaptureURL), c.micTone) << "the stand-in for the lost track is removed again";
        EXPECT_EQ(readAll(session.micCaptureURL), micBefore);
        EXPECT_EQ(readAll(session.systemCaptureURL), QByteArray(4096, 'x'));
        EXPECT_FALSE(QFile::exists(session.metadataURL));
    }
}

} // namespace

// A finished recording waiting for the queue whose "session.json" was
// replaced: the thing in its place is set aside (a link as itself) rather
// than read, and the metadata is written again from the recording.
TEST_F(SessionRecoveryTest, AnOddFileInPlaceOfTheMetadataIsSetAsideAndTheMetadataRebuilt)
{
    // For each kind of odd entry in the shared list, a normal finalize runs, the real session.json
    // is removed, and the odd entry is placed there holding plausible JSON. Recovery must set the
    // entry aside unread and rebuild from the recording. The result is 1.5 s and
    // captureInterrupted, not the 3600 s and manual that the entry claims.
    for (const test::OddFileCase& c : test::kOddFiles) {
        SCOPED_TRACE(c.name);
        QTemporaryDir root;
        RecordingSessionPaths session = RecordingSessionPaths::forDirectory(root.filePath(QStringLiteral("2025-01-31/14-05-09")), {});
        ASSERT_TRUE(QDir().mkpath(session.artifactsDirectory));
        session.startedAt = QDateTime(QDate(2025, 1, 31), QTime(14, 5, 9)).toUTC();
        MonoFileWriter(session.micCaptureURL, 48000, 0).append(test::tone(440, 1.5, 48000));
        MonoFileWriter(session.systemCaptureURL, 48000, 0).append(test::tone(1000, 1.5, 48000));
        RecordingFinalizer().finalize(session, RecordingStopReason::manual, false);
        // Removing the real metadata makes room for the odd entry.
        ASSERT_TRUE(QFile::remove(session.metadataURL));
        const QString elsewhere = root.filePath(QStringLiteral("elsewhere.json"));
        const QByteArray plausible = R"({"started_at":"2025-01-31T14:05:09Z","stopped_at":"2025-01-31T15:05:09Z",)"
                                     R"("stop_reason":"manual","duration_seconds":3600})";
        ASSERT_TRUE(test::makeOddFile(c.kind, session.metadataURL, elsewhere, plausible));

        test::LogRecorder log;
        ASSERT_EQ(SessionRecovery::findUnfinishedSessions(root.path()), QStringList{session.directory});
        const std::optional<LocalRecordingResult> result = SessionRecovery::recoverSession(session.directory, false);
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->stopReason, RecordingStopReason::captureInterrupted);
        EXPECT_NEAR(result->durationSeconds, 1.5, 0.05);
        // Exactly one set-aside entry exists for the metadata path, and a regular file that is not
        // a link now occupies the path.
        EXPECT_EQ(test::setAsideEntries(session.metadataURL).size(), 1);
        EXPECT_TRUE(QFileInfo(session.metadataURL).isFile() && !QFileInfo(session.metadataURL).isSymLink());
        EXPECT_NEAR(metadataOf(session)["duration_seconds"].toDouble(), 1.5, 0.05);
        EXPECT_TRUE(log.lines().join('\n').contains(QStringLiteral("Session metadata %1 is unreadable").arg(session.metadataURL)))
            << log.lines().join('\n').toStdString();
        // When the odd entry was a link elsewhere, the link itself was moved aside, so its target
        // still holds the plausible bytes unchanged.
        if (c.kind == test::OddFile::linkElsewhere) {
            QFile target(elsewhere);
            ASSERT_TRUE(target.open(QIODevice::ReadOnly));
            EXPECT_EQ(target.readAll(), plausible);
        }
    }
}
