// From a recording to its transcript, summary and session note on the real
// stack, and the same files through outages, faults and restarts.
#include "UploadEndToEndSupport.h"
#include "common/FifoFeeder.h"

#include "foundation/DateFormatting.h"

using namespace kestrova;
using namespace kestrova::test;

namespace {

// The tests share this fixture's SetUp, which skips without the test services, takes two free
// loopback ports and points the app's configuration at them. Its TearDown stops the app before the
// stack.
class UploadEndToEnd : public UploadEndToEndFixture {};

TEST_F(UploadEndToEnd, ARecordingOfSpeechEndsAsTranscriptSummaryAndNoteWithoutAnyFurtherCommand)
{
    // The order matters: signIn needs both stack ports answering, and the app must find the saved
    // session in the Secret Service when it starts.
    startStack();
    signIn();
    prepareSettings();
    startApp();
    // Polls the status command until it exits with 0, so start-recording is not sent before the
    // running app answers commands.
    ASSERT_TRUE(processEventsUntil([&] { return run({QStringLiteral("status")}).exitCode == 0; }, 20000));

    // One sentence the microphone hears, another the system plays.
    const QString raw = root.filePath(QStringLiteral("local.raw"));
    // Converts the microphone sentence to raw 48 kHz mono signed 16-bit little-endian samples, the
    // form the microphone FIFO is fed below.
    ASSERT_TRUE(runQuietly(QStringLiteral("ffmpeg"), {QStringLiteral("-nostdin"), QStringLiteral("-y"), QStringLiteral("-loglevel"),
        QStringLiteral("error"), QStringLiteral("-i"), SpeechRecordings::get().localWav, QStringLiteral("-ar"),
        QStringLiteral("48000"), QStringLiteral("-ac"), QStringLiteral("1"), QStringLiteral("-f"), QStringLiteral("s16le"), raw}));
    // The silence put in front is 48000 samples of two bytes each: 96000 zero bytes, one second at
    // this format.
    QFile rawFile(raw);
    ASSERT_TRUE(rawFile.open(QIODevice::ReadOnly));
    {
        // A second of silence first: the sentence starts once the recording runs.
        FifoFeeder speaker(qEnvironmentVariable("KESTROVA_TEST_MIC_FIFO"), QByteArray(48000 * 2, '\0') + rawFile.readAll());
        // The feeder is already writing the FIFO when recording starts, so the recording hears the
        // silence and then the sentence.
        const Result started = run({QStringLiteral("start-recording")});
        ASSERT_EQ(started.exitCode, 0) << started.err.toStdString();
        QProcess player;
        // The remote sentence is played to test_sink as system audio. Waiting for paplay to end
        // keeps the recording running through the whole sentence before stop-recording.
        player.start(QStringLiteral("paplay"), {QStringLiteral("-d"), QStringLiteral("test_sink"), SpeechRecordings::get().remoteWav});
        ASSERT_TRUE(player.waitForFinished(30000));
        const Result stopped = run({QStringLiteral("stop-recording")});
        ASSERT_EQ(stopped.exitCode, 0) << stopped.err.toStdString();
    }

    // No further command: the pipeline carries the job to its files.
    ASSERT_TRUE(waitForLog(QStringLiteral("Enqueued pending upload ")));
    // The queue is read right after the enqueue line, before the pipeline empties it. The copied
    // job keeps the result paths for the checks that follow.
    PendingUploadJobs jobs = queued();
    ASSERT_EQ(jobs.size(), 1);
    const PendingUploadJob job = jobs.first();
    // waitForEmptyQueue needs the queue file to exist and hold no job, so a queue file that was
    // never written does not pass.
    ASSERT_TRUE(waitForEmptyQueue()) << logText().toStdString();
    expectSpeechResults(job);
    // The log is written by a thread of its own, so a line may land after the
    // queue file it came before.
    EXPECT_TRUE(waitForLog(QStringLiteral("Meeting note dialog skipped for session=")));

    // One row in the stack's database means one transcription was created for the one recording,
    // and its summary was acknowledged.
    const QList<StackRow> rows = stackRows();
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows.first().status, QStringLiteral("completed"));
    EXPECT_TRUE(rows.first().summaryAcked);
    const Result status = run({QStringLiteral("status")});
    EXPECT_TRUE(status.out.contains(QStringLiteral("Pending uploads: 0"))) << status.out.toStdString();
}

TEST_F(UploadEndToEnd, WithoutASummaryTheTranscriptIsWrittenNextToTheRecordingAndAcknowledged)
{
    startStack();
    signIn();
    // queueRecording with summaries false gives the job no summary or note path and puts its
    // transcript path inside the session folder. expectSpeechResults then skips its summary and
    // note checks.
    prepareSettings(false);
    const PendingUploadJob job = queueRecording(SpeechRecordings::get().speech, QStringLiteral("10-00-00"), false);
    startApp();
    ASSERT_TRUE(waitForEmptyQueue()) << logText().toStdString();
    expectSpeechResults(job);
    EXPECT_FALSE(QFile::exists(job.sessionDirectoryPath + QStringLiteral("/session_note.txt")));
    const QList<StackRow> rows = stackRows();
    ASSERT_EQ(rows.size(), 1);
    // The stack saw the transcript acknowledged but never a summary acknowledgement.
    EXPECT_TRUE(rows.first().transcriptAcked);
    EXPECT_FALSE(rows.first().summaryAcked);
}

TEST_F(UploadEndToEnd, FailedAndSlowAnswersDelayButNeverLoseTheJob)
{
    startStack({QStringLiteral("--seed"), QStringLiteral("7")});
    signIn();
    prepareSettings();
    const PendingUploadJob job = queueRecording(SpeechRecordings::get().speech);
    // Every answer is delayed 150 ms, and with a fail rate of 0.35 some answers are 503s. This is
    // why the wait below is 180 s instead of the default 120 s.
    setFaults(150, 0.35);
    startApp();
    ASSERT_TRUE(waitForEmptyQueue(180000)) << logText().toStdString();
    expectSpeechResults(job);
    EXPECT_TRUE(waitForLog(QStringLiteral("Injected failure")));
    // Retries after failed answers still leave a single transcription on the stack.
    EXPECT_EQ(stackRows().size(), 1);
}

TEST_F(UploadEndToEnd, TheStackStoppedDuringTheUploadAndStartedAgain)
{
    startStack();
    signIn();
    prepareSettings();
    const PendingUploadJob job = queueRecording(SpeechRecordings::get().speech);
    // A 3 s delay keeps the create request open long enough for the stack to be stopped while it
    // is in flight.
    setFaults(3000, 0);
    startApp();
    ASSERT_TRUE(waitForLog(QStringLiteral("Creating transcription for pending upload")));
    stopStack();
    ASSERT_TRUE(waitForLog(QStringLiteral(" errored: ")));
    EXPECT_EQ(queued().size(), 1);
    // restartStack reuses the saved arguments and the same data directory. The faults are cleared
    // afterwards so the resumed job runs at full speed.
    restartStack();
    setFaults(0, 0);
    ASSERT_TRUE(waitForEmptyQueue()) << logText().toStdString();
    expectSpeechResults(job);
    EXPECT_EQ(stackRows().size(), 1);
}

TEST_F(UploadEndToEnd, AnUnauthorizedAnswerOnceIsRecoveredSilently)
{
    startStack();
    const SessionTokens session = signIn();
    prepareSettings();
    const PendingUploadJob job = queueRecording(SpeechRecordings::get().speech);
    // The stack refuses the first request carrying this access token. The app must then recover
    // without reporting an expired session.
    admin("/admin/unauthorized-once", QJsonObject{{"token", session.accessToken}});
    startApp();
    ASSERT_TRUE(waitForEmptyQueue()) << logText().toStdString();
    expectSpeechResults(job);
    EXPECT_GE(logCount(QStringLiteral("silently recovered the session and will retry once.")), 1);
    EXPECT_EQ(logCount(QStringLiteral("Session expired. Sign in again.")), 0);
}

TEST_F(UploadEndToEnd, ASessionExpiringMidPipelineIsRefreshedAndTheJobGoesOn)
{
    // Access tokens live two seconds: every request after the first needs a refresh.
    startStack({QStringLiteral("--access-token-ttl"), QStringLiteral("2")});
    // With a two-second token lifetime, the job cannot finish unless the app refreshes the
    // session.
    signIn();
    prepareSettings();
    const PendingUploadJob job = queueRecording(SpeechRecordings::get().speech);
    startApp();
    ASSERT_TRUE(waitForEmptyQueue()) << logText().toStdString();
    expectSpeechResults(job);
    EXPECT_GE(logCount(QStringLiteral("Session refreshed successfully.")), 1);
}

TEST_F(UploadEndToEnd, SigkillDuringTheUploadOrThePollingResumesWithoutASecondTranscription)
{
    startStack();
    signIn();
    prepareSettings();
    const PendingUploadJob job = queueRecording(SpeechRecordings::speechLong());

    // Killed while the upload is still sending: nothing was created.
    setFaults(4000, 0);
    startApp();
    ASSERT_TRUE(waitForLog(QStringLiteral("Creating transcription for pending upload")));
    killApp();
    ASSERT_EQ(queued().size(), 1);
    EXPECT_FALSE(queued().first().backendTranscriptionID);
    // Waiting 4.5 s, longer than the 4000 ms delay, lets the stack finish with the cut-off request
    // before its rows are read.
    processEventsUntil([] { return false; }, 4500); // the stack reads what was sent, and refuses it
    EXPECT_TRUE(stackRows().isEmpty());

    // Killed while polling: the backend id was saved and is asked for again.
    setFaults(300, 0);
    startApp();
    ASSERT_TRUE(waitForBackendID(job.id));
    killApp();
    const QList<StackRow> before = stackRows();
    ASSERT_EQ(before.size(), 1);
    setFaults(0, 0);
    startApp();
    ASSERT_TRUE(waitForEmptyQueue()) << logText().toStdString();
    expectSpeechResults(job);
    const QList<StackRow> after = stackRows();
    ASSERT_EQ(after.size(), 1);
    // The resumed run polled the saved id rather than creating a new transcription.
    EXPECT_EQ(after.first().id, before.first().id);
    EXPECT_TRUE(after.first().summaryAcked);
}

// Killed at a moment of the create request (just before it, while the
// backend has made the transcription but not yet answered, or with the answer
// in and not yet saved), the next start asks again under the job's id and
// gets the first transcription back: one per recording.
class UploadKilledDuringCreate : public UploadEndToEndFixture {
protected:
    // `abortAt` names the app's abort point; empty, the app is killed while
    // the backend holds its answer.
    void killAtThenFinish(const char* abortAt)
    {
        startStack();
        signIn();
        prepareSettings();
        const PendingUploadJob job = queueRecording(SpeechRecordings::get().speech);
        if (*abortAt) {
            QProcessEnvironment extra;
            extra.insert(QStringLiteral("KESTROVA_TEST_ABORT_AT"), QString::fromLatin1(abortAt));
            // The app ends itself at the named point. Once it has stopped, app is reset so the
            // next startApp begins a fresh process.
            startApp({QStringLiteral("--headless")}, extra);
            ASSERT_TRUE(processEventsUntil([&] { return app->state() == QProcess::NotRunning; }, 60000));
            app.reset();
        } else {
            // The stack holds its create answer for 15 s. The app is killed once the row exists,
            // and the delay is cleared for the second start.
            admin("/admin/faults", QJsonObject{{"create_answer_delay_ms", 15000}});
            startApp();
            ASSERT_TRUE(processEventsUntil([&] { return stackRows().size() == 1; }, 60000));
            killApp();
            admin("/admin/faults", QJsonObject{{"create_answer_delay_ms", 0}});
        }
        ASSERT_EQ(queued().size(), 1);
        // In all three cases the queue file never got a backend id, so only the job's id can lead
        // the next start back to the same transcription.
        EXPECT_FALSE(queued().first().backendTranscriptionID);
        const qsizetype rowsAtKill = stackRows().size();
        // Only an abort before the request leaves no row. The empty name and "upload-answered"
        // both expect one.
        EXPECT_EQ(rowsAtKill, std::string(abortAt) == "upload-request" ? 0 : 1);

        startApp();
        ASSERT_TRUE(waitForEmptyQueue()) << logText().toStdString();
        expectSpeechResults(job);
        EXPECT_EQ(stackRows().size(), 1) << "a second transcription of one recording";
    }
};

TEST_F(UploadKilledDuringCreate, BeforeTheRequest) { killAtThenFinish("upload-request"); }
TEST_F(UploadKilledDuringCreate, WhileTheBackendHoldsItsAnswer) { killAtThenFinish(""); }
TEST_F(UploadKilledDuringCreate, AfterTheAnswerBeforeItIsSaved) { killAtThenFinish("upload-answered"); }

TEST_F(UploadEndToEnd, NoSpeechAndAForgottenTranscriptionBothEndInResults)
{
    startStack();
    signIn();
    prepareSettings();
    const PendingUploadJob silent = queueRecording(SpeechRecordings::get().silence, QStringLiteral("silent"));
    // The delay is set after the silent job is queued and slows the forgotten job's polling, so
    // its backend id can be read and forgotten before it completes.
    setFaults(400, 0);
    const PendingUploadJob forgotten = queueRecording(SpeechRecordings::get().speech, QStringLiteral("forgotten"));
    startApp();
    const std::optional<QUuid> id = waitForBackendID(forgotten.id);
    ASSERT_TRUE(id);
    admin("/admin/transcriptions/" + id->toString(QUuid::WithoutBraces).toStdString() + "/forget");
    // Once the stack has forgotten the transcription, the app must reset the job and upload it
    // again.
    ASSERT_TRUE(waitForLog(QStringLiteral("lost its backend transcription reference. Resetting to pendingUpload.")));
    setFaults(0, 0);
    ASSERT_TRUE(waitForEmptyQueue()) << logText().toStdString();

    // The silent recording is finished locally: there is a summary and a note but no transcript
    // file.
    EXPECT_EQ(read(*silent.summaryTextPath), QStringLiteral("No speech was detected in the recording."));
    EXPECT_TRUE(read(*silent.noteTextPath).contains(QStringLiteral("Summary:\nNo speech was detected in the recording.\n\nSpeakers:\n- Not detected\n")));
    EXPECT_FALSE(QFile::exists(*silent.transcriptTextPath));
    expectSpeechResults(forgotten);
    // Exactly one local finish: the speech job must not be taken for silence.
    EXPECT_EQ(logCount(QStringLiteral(" finished locally because no spoken audio was detected.")), 1);
}

TEST_F(UploadEndToEnd, AMissingRecordingAndAnExpiredSummaryAreRemovedWithTheirReports)
{
    startStack();
    signIn();
    prepareSettings();
    const PendingUploadJob missing = queueRecording(SpeechRecordings::get().speech, QStringLiteral("missing"));
    // The audio is removed after queueing, so the job points at a file that no longer exists.
    QFile::remove(missing.exportFilePath);
    const PendingUploadJob expiring = queueRecording(SpeechRecordings::get().speech, QStringLiteral("expiring"));
    setFaults(300, 0);
    startApp();
    ASSERT_TRUE(waitForLog(QStringLiteral("Pending upload %1 source audio file is missing: ").arg(uuidString(missing.id))));
    // The status command is repeated until the removal is reported, because the report can appear
    // after the log line.
    ASSERT_TRUE(processEventsUntil([&] {
        return run({QStringLiteral("status")}).out.contains(
            QStringLiteral("Upload issue: Removed 1 pending upload because the source audio file is missing."));
    }, 60000)) << logText().toStdString();
    const std::optional<QUuid> id = waitForBackendID(expiring.id);
    ASSERT_TRUE(id);
    // The summary is expired while the job is still polling, after its backend id has been saved.
    admin("/admin/transcriptions/" + id->toString(QUuid::WithoutBraces).toStdString() + "/expire-summary");
    setFaults(0, 0);
    ASSERT_TRUE(waitForEmptyQueue()) << logText().toStdString();
    EXPECT_EQ(logCount(QStringLiteral("Removed pending upload %1 because its summary result was no longer available from the provider.")
                           .arg(uuidString(expiring.id))),
        1);
    EXPECT_TRUE(run({QStringLiteral("status")}).out.contains(
        QStringLiteral("Upload issue: Removed 1 pending upload because the summary result was no longer available from the provider.")));
    // What was written before the summary went stays.
    EXPECT_TRUE(QFile::exists(*expiring.transcriptTextPath));
    EXPECT_FALSE(QFile::exists(*expiring.noteTextPath));
}

TEST_F(UploadEndToEnd, TheNetworkReportedDownThenUpStartsAPass)
{
    // A private system bus with a stand-in NetworkManager that starts offline.
    QTemporaryDir busDir;
    // With --print-address=1, dbus-daemon prints the bus address on standard output. The first
    // line read is that address.
    QProcess bus;
    bus.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--session"), QStringLiteral("--nofork"),
        QStringLiteral("--print-address=1"), QStringLiteral("--address=unix:path=%1/bus").arg(busDir.path())});
    ASSERT_TRUE(bus.waitForStarted(5000) && bus.waitForReadyRead(5000));
    const QString address = QString::fromUtf8(bus.readLine()).trimmed();
    QProcess manager;
    QProcessEnvironment managerEnvironment = QProcessEnvironment::systemEnvironment();
    managerEnvironment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), address);
    manager.setProcessEnvironment(managerEnvironment);
    // The network manager process starts reporting offline. Waiting for its first output means it
    // is ready before the app connects.
    manager.start(QStringLiteral(KESTROVA_FAKE_NETWORK_MANAGER), {QStringLiteral("offline")});
    ASSERT_TRUE(manager.waitForReadyRead(5000));

    // Offline, the stack is out of reach; polling is slow, so only the
    // network report can bring the next pass soon.
    startStack();
    signIn();
    prepareSettings();
    // The stack is stopped after sign-in, so the app's first pass errors and the job stays queued.
    stopStack();
    const PendingUploadJob job = queueRecording(SpeechRecordings::get().speech);
    QProcessEnvironment extra;
    extra.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), address);
    // A ten-minute polling interval overrides SetUp's 400 ms, so within this test only the network
    // report can start the next automatic pass.
    extra.insert(QStringLiteral("KESTROVA_UPLOAD_POLLING_INTERVAL_MS"), QStringLiteral("600000"));
    startApp({QStringLiteral("--headless")}, extra);
    ASSERT_TRUE(waitForLog(QStringLiteral("Watching network reachability through networkmanager.")));
    ASSERT_TRUE(waitForLog(QStringLiteral(" errored: ")));
    EXPECT_EQ(logCount(QStringLiteral("Starting pending upload retry. userInitiated=false")), 0);

    restartStack();
    // Writing online to the manager's input makes it report the network as up, which should start
    // exactly one automatic pass.
    manager.write("online\n");
    ASSERT_TRUE(waitForLog(QStringLiteral("Created backend transcription "))) << logText().toStdString();
    EXPECT_EQ(logCount(QStringLiteral("Starting pending upload retry. userInitiated=false")), 1);
    // The rest at the user's request, polling being slow here.
    ASSERT_TRUE(processEventsUntil([&] {
        // retry-uploads is issued on every check, because slow polling would not move the job on
        // by itself.
        run({QStringLiteral("retry-uploads")});
        return queued().isEmpty();
    }, 120000)) << logText().toStdString();
    expectSpeechResults(job);

    // The app is stopped before its bus goes away. The manager ends when its input closes, and
    // then the bus daemon is killed.
    stopApp();
    manager.closeWriteChannel();
    manager.waitForFinished(5000);
    bus.kill();
    bus.waitForFinished();
}

TEST_F(UploadEndToEnd, RetryUploadsRunsAPassAndStatusListsEveryQueuedJob)
{
    startStack();
    signIn();
    prepareSettings();
    // A fail rate of 1.0 fails every request, so the job stays queued with its last error for
    // status to show.
    setFaults(0, 1.0); // every request fails: jobs stay with their error
    const PendingUploadJob job = queueRecording(SpeechRecordings::get().speech);
    startApp();
    ASSERT_TRUE(waitForLog(QStringLiteral(" errored: Injected failure")));

    const Result status = run({QStringLiteral("status")});
    EXPECT_TRUE(status.out.contains(QStringLiteral("Pending uploads: 1"))) << status.out.toStdString();
    EXPECT_TRUE(status.out.contains(job.sessionDirectoryPath)) << status.out.toStdString();
    EXPECT_TRUE(status.out.contains(QStringLiteral("Last error: Injected failure"))) << status.out.toStdString();

    setFaults(0, 0);
    const Result retried = run({QStringLiteral("retry-uploads")});
    EXPECT_EQ(retried.exitCode, 0) << retried.err.toStdString();
    ASSERT_TRUE(waitForEmptyQueue()) << logText().toStdString();
    // retry-uploads on an empty queue still exits with 0 and reports no pending uploads.
    const Result last = run({QStringLiteral("retry-uploads")});
    EXPECT_EQ(last.exitCode, 0);
    EXPECT_TRUE(last.out.contains(QStringLiteral("Pending uploads: 0"))) << last.out.toStdString();
    expectSpeechResults(job);
}

} // namespace
