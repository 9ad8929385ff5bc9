/*
 * Tests how the model turns a stopped recording into a queued upload job. Each test saves
 * settings, signs in, builds the model through ModelFixture, and then starts and stops a
 * recording. The job's paths are checked against those RecordingSessionPaths derives for the
 * coordinator's session folder, and the queue file is read back through PendingUploadStore to
 * confirm it matches memory. With transcription off, nothing is queued and the session is
 * announced as saved instead. A store that throws leaves the job in memory and puts its error in
 * the status line. One fixture-less test checks the saved-session notice for several locales and
 * zones.
 */
#include "ModelFixture.h"

using namespace kestrova;
using namespace kestrova::test;

namespace {

class AppModelEnqueue : public ModelFixture {
protected:
    // Settings are saved before signIn and makeModel because the model reads them when it is
    // built. The returned reference lives as long as the fixture's model.
    AppModel& modelWith(bool transcribe, bool summaries)
    {
        AppSettings settings = storedSettings();
        settings.transcribeAfterRecording = transcribe;
        settings.generateSummaryAfterTranscription = summaries;
        saveSettings(settings);
        signIn();
        return makeModel();
    }
    // Path where the queue file would be written; it is used to show that an empty queue was never
    // persisted.
    QString queueFile() const { return configuration.appSupportDirectory() + QStringLiteral("/pending_uploads.json"); }
};

} // namespace

TEST_F(AppModelEnqueue, WithSummariesEveryResultPathComesFromTheRecording)
{
    AppModel& m = modelWith(true, true);
    start();
    stop();
    ASSERT_EQ(m.pendingUploads().size(), 1);
    const PendingUploadJob job = m.pendingUploads().first();
    // Paths are rebuilt from the coordinator's session folder, so every job path must point into
    // that same folder.
    const auto paths = RecordingSessionPaths::forDirectory(coordinator->sessionDirectory, QDateTime());
    EXPECT_EQ(job.exportFilePath, paths.stereoURL);
    EXPECT_EQ(job.transcriptTextPath, paths.transcriptTextURL);
    EXPECT_EQ(job.transcriptJSONPath, paths.transcriptJSONURL);
    EXPECT_EQ(job.summaryTextPath, paths.summaryTextURL);
    EXPECT_EQ(job.noteTextPath, paths.noteTextURL);
    EXPECT_EQ(job.status, PendingUploadStatus::PendingUpload);
    EXPECT_EQ(job.sourceType, QStringLiteral("meeting"));
    EXPECT_EQ(job.summaryMode, SummaryMode::Default);
    EXPECT_EQ(job.retryCount, 0);
    EXPECT_EQ(job.stopReason, RecordingStopReason::manual);
    EXPECT_FALSE(job.lastError || job.backendTranscriptionID || job.meetingNoteInput);
    // A manual stop shows its prompt only once the job completes.
    EXPECT_FALSE(m.actionOverlayPrompt());
    // The file holds what the model holds.
    EXPECT_EQ(PendingUploadStore(configuration.appSupportDirectory()).load(), m.pendingUploads());
    // Only the presence of both log lines is checked, not their order. The enqueued line names the
    // job id upper-cased and without braces.
    EXPECT_GE(indexOfLog(QStringLiteral("[INFO] [uploads] Persisted pending uploads snapshot. count=1")), 0);
    EXPECT_GE(indexOfLog(QStringLiteral("[INFO] [uploads] Enqueued pending upload %1 for session 00-00-00")
                             .arg(job.id.toString(QUuid::WithoutBraces).toUpper())),
        0);
}

TEST_F(AppModelEnqueue, WithoutSummariesTheTranscriptSitsNextToTheRecording)
{
    AppModel& m = modelWith(true, false);
    start();
    stop();
    ASSERT_EQ(m.pendingUploads().size(), 1);
    const PendingUploadJob job = m.pendingUploads().first();
    // Without summaries, the plain transcript path is transcript.txt joined to the session folder,
    // while the JSON transcript path still comes from RecordingSessionPaths.
    EXPECT_EQ(job.transcriptTextPath, QDir(coordinator->sessionDirectory).filePath(QStringLiteral("transcript.txt")));
    EXPECT_EQ(job.transcriptJSONPath,
        RecordingSessionPaths::forDirectory(coordinator->sessionDirectory, QDateTime()).transcriptJSONURL);
    // Summary and note paths stay unset when summaries are off.
    EXPECT_FALSE(job.summaryTextPath);
    EXPECT_FALSE(job.noteTextPath);
}

TEST_F(AppModelEnqueue, WithTranscriptionOffNothingIsQueuedAndTheSessionIsSaved)
{
    // Each stop reason maps to its own overlay prompt kind, and the prompt carries the session
    // folder as its payload.
    struct Case {
        const char* name;
        RecordingStopReason reason;
        ActionOverlayPrompt::Kind prompt;
    };
    const Case cases[] = {
        {"Manual", RecordingStopReason::manual, ActionOverlayPrompt::Kind::RecordingSaved},
        {"Limit", RecordingStopReason::maximumDurationReached, ActionOverlayPrompt::Kind::RecordingStoppedByDurationLimit},
        {"Interrupted", RecordingStopReason::captureInterrupted, ActionOverlayPrompt::Kind::RecordingInterrupted},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh model is built per case from saved settings. Summaries are left on to show that
        // the transcription setting alone decides whether anything is queued.
        AppModel& m = modelWith(false, true);
        start();
        runTask(m.stopRecording(c.reason));
        EXPECT_TRUE(m.pendingUploads().isEmpty());
        EXPECT_FALSE(QFile::exists(queueFile()));
        EXPECT_EQ(m.latestSavedSessionDirectory(), coordinator->sessionDirectory);
        EXPECT_TRUE(m.latestSavedSessionNotice().startsWith(QStringLiteral("Saved ")));
        // The status line repeats the saved-session notice exactly, and that notice begins with
        // "Saved ".
        EXPECT_EQ(m.statusLine(), m.latestSavedSessionNotice());
        ASSERT_TRUE(m.actionOverlayPrompt());
        EXPECT_EQ(m.actionOverlayPrompt()->kind, c.prompt);
        EXPECT_EQ(m.actionOverlayPrompt()->payload, coordinator->sessionDirectory);
    }
    // Checked once after the loop, because the log keeps the lines of all three cases.
    EXPECT_GE(indexOfLog(QStringLiteral("Skipped upload because transcription is disabled. sessionDirectory=")), 0);
}

TEST_F(AppModelEnqueue, AFailedSaveKeepsTheJobInMemoryAndSaysSo)
{
    // The store is replaced before modelWith, so the model is built with the store that throws on
    // save.
    queueStore = std::make_shared<ThrowingQueueStore>();
    AppModel& m = modelWith(true, true);
    start();
    stop();
    EXPECT_EQ(m.pendingUploads().size(), 1);
    // The store's failure text goes into the status line and the error log, while the job stays
    // queued in memory.
    EXPECT_EQ(m.statusLine(), QStringLiteral("Cannot persist pending uploads: Permission denied"));
    EXPECT_GE(indexOfLog(QStringLiteral("[ERROR] [uploads] Failed to persist pending uploads: Permission denied")), 0);
}

// A plain TEST with no fixture, because savedSessionNotice is a static function of date, locale
// and zone.
TEST(SavedSessionNotice, FormatsTheDateInTheGivenZone)
{
    const QDateTime date = QDateTime::fromSecsSinceEpoch(1767225600 + 3600 * 14 + 5 * 60, Qt::UTC); // 1 Jan 2026 14:05 UTC
    EXPECT_EQ(AppModel::savedSessionNotice(date, QLocale(QLocale::English, QLocale::UnitedStates), QTimeZone::utc()),
        QStringLiteral("Saved Jan 1, 14:05."));
    // Tokyo is nine hours ahead of UTC, so 14:05 UTC reads as 23:05 on the same day.
    EXPECT_EQ(AppModel::savedSessionNotice(date, QLocale(QLocale::English, QLocale::UnitedStates),
                  QTimeZone(QByteArrayLiteral("Asia/Tokyo"))),
        QStringLiteral("Saved Jan 1, 23:05."));
    // The German locale changes the day-month order and the month abbreviation, while the "Saved"
    // prefix stays English.
    EXPECT_EQ(AppModel::savedSessionNotice(date, QLocale(QLocale::German, QLocale::Germany), QTimeZone::utc()),
        QStringLiteral("Saved 1 Jan., 14:05."));
}
