// The headless app on the real stack: the sound server of the test
// services, the real coordinator and capture engine, the Secret Service holding
// a session, and the remote-control verbs run as separate processes.
#include "common/AppProcessFixture.h"
#include "common/FifoFeeder.h"
#include "common/FreePort.h"
#include "common/Needs.h"
#include "common/OddFiles.h"
#include "common/TestAudio.h"
#include "common/TestSupport.h"
#include "foundation/AppConfiguration.h"
#include "foundation/SessionStores.h"
#include "foundation/SettingsStore.h"
#include "model/PendingUploadStore.h"
#include "recording/MonoFileWriter.h"
#include "recording/RecordingFinalizer.h"
#include "recording/RecordingSessionPaths.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <iostream>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kestrova;

namespace {

// The microphone hears one tone, the system plays another: each must end up
// in its own channel of the recording.
constexpr double micTone = 1000;
constexpr double systemTone = 440;
constexpr double systemToneSeconds = 4;

class HeadlessEndToEnd : public test::AppProcessFixture {
protected:
    void SetUp() override
    {
        if (!testServicesRun())
            KESTROVA_SKIP_MISSING() << "needs the test services (scripts/with-test-services.sh)";
        // A service where nothing answers, and not the loopback default, which
        // the application would start its local backend for.
        const QString service = QStringLiteral("http://127.0.0.1:%1").arg(test::freeLoopbackPort());
        ASSERT_NO_FATAL_FAILURE(useDictionary({
            {"CFBundleIdentifier", uniqueIdentifier(QStringLiteral("com.corvanlab.kestrovae2e"))},
            {"KestrovaSupabaseURL", service},
            {"KestrovaBackendBaseURL", service + QStringLiteral("/functions/v1")},
        }));
    }

    // The one session folder under the output folder (date, then time), or
    // empty with a failure.
    QString onlySessionDirectory() const
    {
        const QDir output(outputDirectory());
        const QStringList days = output.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        if (days.size() != 1) {
            ADD_FAILURE() << "day folders: " << days.join(' ').toStdString();
            return {};
        }
        const QDir day(output.filePath(days.first()));
        const QStringList times = day.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        if (times.size() != 1) {
            ADD_FAILURE() << "session folders: " << times.join(' ').toStdString();
            return {};
        }
        return day.filePath(times.first());
    }

    // The stereo AAC recording: as long as its job says and at most as long as
    // the recording ran; the microphone's tone on the left from when it began
    // (at most `micLateAtMost` after the recording) to the end, the system's
    // tone for as long as it played on the right, neither in the other channel.
    static void expectRecording(const QString& path, double jobSeconds, double systemSecondsAtLeast, double recordedAtMost,
                                double micLateAtMost)
    {
        QProcess probe;
        probe.start(QStringLiteral("ffprobe"), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_entries"),
            QStringLiteral("stream=channels,codec_name"), QStringLiteral("-of"), QStringLiteral("csv=p=0"), path});
        ASSERT_TRUE(probe.waitForFinished(20000));
        EXPECT_EQ(QString::fromUtf8(probe.readAllStandardOutput()).trimmed(), QStringLiteral("aac,2"));
        const auto audio = test::decodeStereo(path);
        ASSERT_TRUE(audio.has_value());
        EXPECT_NEAR(audio->seconds(), jobSeconds, 0.1);
        EXPECT_GE(audio->seconds(), systemSecondsAtLeast);
        EXPECT_LE(audio->seconds(), recordedAtMost) << "the recording ran for at most " << recordedAtMost << " s";
        // The first and last moments of the microphone may be a graph cycle short.
        EXPECT_TRUE(test::eachChannelHoldsItsOwnTone(*audio, {micTone, audio->seconds() - micLateAtMost - 0.5, audio->seconds()},
                                                     {systemTone, systemSecondsAtLeast - 0.3, systemToneSeconds + 0.2}));
    }
};

} // namespace

TEST_F(HeadlessEndToEnd, RecordsThroughTheRemoteControlAndQueuesTheUpload)
{
    const AppConfiguration config = configuration();
    // Signed in through the Secret Service; the consent notice was accepted before.
    AuthSessionStore(KeychainStore(config.keychainService))
        .save(SessionTokens{QStringLiteral("e2e-access"), QStringLiteral("e2e-refresh"),
            QDateTime::currentDateTimeUtc().addSecs(3600), QStringLiteral("e2e@example.com")});
    SettingsStore settingsStore(config);
    AppSettings settings = settingsStore.load();
    settings.outputDirectory = outputDirectory();
    settings.hasAcceptedRecordingConsentNotice = true;
    settings.automaticallyCheckForUpdates = false;
    settingsStore.save(settings);

    EXPECT_EQ(run({QStringLiteral("status")}).exitCode, 1); // nothing runs yet

    app = std::make_unique<QProcess>();
    app->setProcessEnvironment(environment);
    app->setProcessChannelMode(QProcess::ForwardedChannels);
    app->start(QStringLiteral(KESTROVA_EXECUTABLE), {QStringLiteral("--headless")});
    ASSERT_TRUE(app->waitForStarted());
    Result status;
    ASSERT_TRUE(test::processEventsUntil([&] {
        status = run({QStringLiteral("status")});
        return status.exitCode == 0;
    }, 20000));
    EXPECT_TRUE(status.out.contains(QStringLiteral("State: idle")));
    EXPECT_TRUE(status.out.contains(QStringLiteral("Account: signed in as e2e@example.com"))) << status.out.toStdString();

    // A second instance hands over and leaves.
    const Result second = run({QStringLiteral("--headless")}, 20000);
    EXPECT_EQ(second.exitCode, 0);
    EXPECT_TRUE(second.out.contains(QStringLiteral("already running")));
    EXPECT_EQ(app->state(), QProcess::Running);

    // Addresses on the application's scheme are handed over and answered; this one has no sign-in to finish.
    const Result refused = run({QStringLiteral("kestrova://auth/callback?code=abc&state=def")});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(refused.err.trimmed(), QStringLiteral("Address refused: Sign-in expired. Continue in browser again."));

    const QString tone = root.filePath(QStringLiteral("tone.wav"));
    ASSERT_TRUE(test::writeToneWav(tone, systemTone, systemToneSeconds));
    QElapsedTimer recording;
    double recordedAtMost = 0, micLateAtMost = 0;
    {
        test::FifoFeeder::drain(qEnvironmentVariable("KESTROVA_TEST_MIC_FIFO").toStdString());
        recording.start();
        const Result started = run({QStringLiteral("start-recording")});
        ASSERT_EQ(started.exitCode, 0) << started.err.toStdString();
        // The microphone speaks once the recording runs: what is fed before
        // waits in the pipe and would come as audio of the recording's time.
        test::FifoFeeder feeder(qEnvironmentVariable("KESTROVA_TEST_MIC_FIFO"), micTone, 0.25);
        micLateAtMost = double(recording.elapsed()) / 1000.0;
        EXPECT_EQ(started.out.trimmed(), QStringLiteral("Recording\u2026"));
        const QString during = run({QStringLiteral("status")}).out;
        EXPECT_TRUE(during.contains(QStringLiteral("State: recording")));
        EXPECT_TRUE(during.contains(QStringLiteral("Recording for: "))) << during.toStdString();

        QProcess player;
        player.start(QStringLiteral("paplay"), {QStringLiteral("-d"), QStringLiteral("test_sink"), tone});
        ASSERT_TRUE(player.waitForFinished(20000));
        EXPECT_EQ(player.exitCode(), 0) << player.readAllStandardError().toStdString();

        const Result stopped = run({QStringLiteral("stop-recording")}, 120000);
        recordedAtMost = double(recording.elapsed()) / 1000.0;
        ASSERT_EQ(stopped.exitCode, 0) << stopped.err.toStdString();
        EXPECT_EQ(stopped.out.trimmed(), QStringLiteral("Audio saved. Preparing upload\u2026"));
    }

    // The queue file holds one job pointing at the stereo recording.
    const auto jobs = PendingUploadStore(config.appSupportDirectory()).load();
    ASSERT_EQ(jobs.size(), 1);
    const PendingUploadJob& job = jobs.first();
    EXPECT_EQ(job.status, PendingUploadStatus::PendingUpload);
    EXPECT_TRUE(job.sessionDirectoryPath.startsWith(outputDirectory()));
    EXPECT_EQ(job.exportFilePath, QDir(job.sessionDirectoryPath).filePath(QStringLiteral("recording_stereo.m4a")));
    EXPECT_GT(job.audioDurationSeconds, 3.0);
    EXPECT_TRUE(QFile::exists(QDir(job.sessionDirectoryPath).filePath(QStringLiteral("session_data/session.json"))));

    expectRecording(job.exportFilePath, job.audioDurationSeconds, systemToneSeconds, recordedAtMost, micLateAtMost);

    EXPECT_TRUE(run({QStringLiteral("status")}).out.contains(QStringLiteral("Pending uploads: 1")));
    EXPECT_EQ(run({QStringLiteral("stop-recording")}).exitCode, 1);

    // Quitting flushes the log: start, finalize and enqueue lines in that order.
    app->terminate();
    ASSERT_TRUE(app->waitForFinished(10000));
    EXPECT_EQ(app->exitCode(), 0);
    app.reset();
    const int initialized = indexOfLog(QStringLiteral("[INFO] [lifecycle] App initialized. Pending uploads loaded: 0."));
    const int started = indexOfLog(QStringLiteral("[INFO] [recording] Recording started. sessionDirectory=") + job.sessionDirectoryPath);
    const int finalized = indexOfLog(QStringLiteral("[INFO] [recording] Recording finalized. sessionDirectory=") + job.sessionDirectoryPath);
    const int enqueued = indexOfLog(QStringLiteral("[INFO] [uploads] Enqueued pending upload ")
        + job.id.toString(QUuid::WithoutBraces).toUpper());
    EXPECT_GE(initialized, 0);
    EXPECT_LT(initialized, started);
    EXPECT_LT(started, finalized);
    EXPECT_LT(finalized, enqueued);
}

TEST_F(HeadlessEndToEnd, KilledDuringARecordingTheNextStartRecoversAndQueuesIt)
{
    const AppConfiguration config = configuration();
    AuthSessionStore(KeychainStore(config.keychainService))
        .save(SessionTokens{QStringLiteral("e2e-access"), QStringLiteral("e2e-refresh"),
            QDateTime::currentDateTimeUtc().addSecs(3600), QStringLiteral("e2e@example.com")});
    SettingsStore settingsStore(config);
    AppSettings settings = settingsStore.load();
    settings.outputDirectory = outputDirectory();
    settings.hasAcceptedRecordingConsentNotice = true;
    settings.automaticallyCheckForUpdates = false;
    settingsStore.save(settings);

    auto startService = [&] {
        app = std::make_unique<QProcess>();
        app->setProcessEnvironment(environment);
        app->setProcessChannelMode(QProcess::ForwardedChannels);
        app->start(QStringLiteral(KESTROVA_EXECUTABLE), {QStringLiteral("--headless")});
        return app->waitForStarted()
            && test::processEventsUntil([&] { return run({QStringLiteral("status")}).exitCode == 0; }, 20000);
    };
    ASSERT_TRUE(startService());

    const QString tone = root.filePath(QStringLiteral("tone.wav"));
    ASSERT_TRUE(test::writeToneWav(tone, systemTone, systemToneSeconds));
    double recordedSeconds = 0, recordedAtMost = 0, micLateAtMost = 0;
    {
        QElapsedTimer recording;
        recording.start();
        const Result started = run({QStringLiteral("start-recording")});
        ASSERT_EQ(started.exitCode, 0) << started.err.toStdString();
        test::FifoFeeder feeder(qEnvironmentVariable("KESTROVA_TEST_MIC_FIFO"), micTone, 0.25);
        micLateAtMost = double(recording.elapsed()) / 1000.0;
        QElapsedTimer since;
        since.start();
        QProcess player;
        player.start(QStringLiteral("paplay"), {QStringLiteral("-d"), QStringLiteral("test_sink"), tone});
        ASSERT_TRUE(player.waitForFinished(20000));
        // The power goes: no stop, no finalisation, no log flush.
        recordedSeconds = double(since.elapsed()) / 1000.0;
        recordedAtMost = double(recording.elapsed()) / 1000.0;
        app->kill();
        ASSERT_TRUE(app->waitForFinished(10000));
        EXPECT_EQ(app->exitStatus(), QProcess::CrashExit);
    }
    const QString sessionDirectory = onlySessionDirectory();
    ASSERT_FALSE(sessionDirectory.isEmpty());
    EXPECT_TRUE(QFile::exists(sessionDirectory + QStringLiteral("/session_data/raw_mic_capture.wav")));
    EXPECT_FALSE(QFile::exists(sessionDirectory + QStringLiteral("/recording_stereo.m4a")));

    // Started again, the application finishes the recording and queues it.
    ASSERT_TRUE(startService());
    ASSERT_TRUE(test::processEventsUntil([&] {
        return run({QStringLiteral("status")}).out.contains(QStringLiteral("Pending uploads: 1"));
    }, 60000));
    const auto jobs = PendingUploadStore(config.appSupportDirectory()).load();
    ASSERT_EQ(jobs.size(), 1);
    const PendingUploadJob& job = jobs.first();
    EXPECT_EQ(job.sessionDirectoryPath, sessionDirectory);
    EXPECT_EQ(job.stopReason, RecordingStopReason::captureInterrupted);
    EXPECT_EQ(job.exportFilePath, sessionDirectory + QStringLiteral("/recording_stereo.m4a"));
    // Everything up to the last second before the kill is in the recording.
    EXPECT_GE(job.audioDurationSeconds, recordedSeconds - 1.0) << "recorded for " << recordedSeconds << " s";
    EXPECT_TRUE(QFile::exists(sessionDirectory + QStringLiteral("/session_data/session.json")));
    EXPECT_FALSE(QFile::exists(sessionDirectory + QStringLiteral("/session_data/raw_mic_capture.wav")));
    EXPECT_FALSE(QFile::exists(sessionDirectory + QStringLiteral("/session_data/raw_system_capture.wav")));

    // What was on disk at the kill: the last moments may be lost, the system
    // tone had all but its last second written.
    expectRecording(job.exportFilePath, job.audioDurationSeconds, systemToneSeconds - 1.0, recordedAtMost, micLateAtMost);

    app->terminate();
    ASSERT_TRUE(app->waitForFinished(10000));
    app.reset();
    EXPECT_GE(indexOfLog(QStringLiteral("[INFO] [recording] Recovered an unfinished recording from ")
        + QDir(outputDirectory()).relativeFilePath(sessionDirectory) + QStringLiteral(". sessionDirectory=") + sessionDirectory), 0);
}

TEST_F(HeadlessEndToEnd, KilledWhileTheRecordingIsEncodedTheNextStartRebuildsItFromTheTracks)
{
    const AppConfiguration config = configuration();
    AuthSessionStore(KeychainStore(config.keychainService))
        .save(SessionTokens{QStringLiteral("e2e-access"), QStringLiteral("e2e-refresh"),
            QDateTime::currentDateTimeUtc().addSecs(3600), QStringLiteral("e2e@example.com")});
    prepareSettings();
    ASSERT_NO_FATAL_FAILURE(startApp());
    ASSERT_TRUE(waitUntilAnswering());

    const QString tone = root.filePath(QStringLiteral("tone.wav"));
    ASSERT_TRUE(test::writeToneWav(tone, systemTone, systemToneSeconds));
    QString sessionDirectory;
    double recordedSeconds = 0, recordedAtMost = 0, micLateAtMost = 0;
    const auto partsIn = [](const QString& folder) {
        return QDir(folder + QStringLiteral("/session_data")).entryList({QStringLiteral("*.part")}, QDir::Files);
    };
    {
        QElapsedTimer recording;
        recording.start();
        const Result started = run({QStringLiteral("start-recording")});
        ASSERT_EQ(started.exitCode, 0) << started.err.toStdString();
        test::FifoFeeder feeder(qEnvironmentVariable("KESTROVA_TEST_MIC_FIFO"), micTone, 0.25);
        micLateAtMost = double(recording.elapsed()) / 1000.0;
        QElapsedTimer since;
        since.start();
        QProcess player;
        player.start(QStringLiteral("paplay"), {QStringLiteral("-d"), QStringLiteral("test_sink"), tone});
        ASSERT_TRUE(player.waitForFinished(20000));
        sessionDirectory = onlySessionDirectory();
        ASSERT_FALSE(sessionDirectory.isEmpty());
        // The three encodes are under way, in files of their own.
        ASSERT_TRUE(test::processEventsUntil([&] { return partsIn(sessionDirectory).size() == 3; }, 10000))
            << partsIn(sessionDirectory).join(' ').toStdString();
        recordedSeconds = double(since.elapsed()) / 1000.0;
        recordedAtMost = double(recording.elapsed()) / 1000.0;
        killApp();
    }
    EXPECT_FALSE(partsIn(sessionDirectory).isEmpty());
    EXPECT_FALSE(QFile::exists(sessionDirectory + QStringLiteral("/recording_stereo.m4a")));

    // Started again, the application rebuilds the recording from its tracks
    // and queues it; nothing of the cut encodes is left.
    ASSERT_NO_FATAL_FAILURE(startApp());
    ASSERT_TRUE(waitUntilAnswering());
    ASSERT_TRUE(test::processEventsUntil([&] {
        return run({QStringLiteral("status")}).out.contains(QStringLiteral("Pending uploads: 1"));
    }, 60000));
    const auto jobs = PendingUploadStore(config.appSupportDirectory()).load();
    ASSERT_EQ(jobs.size(), 1);
    const PendingUploadJob& job = jobs.first();
    EXPECT_EQ(job.sessionDirectoryPath, sessionDirectory);
    EXPECT_EQ(job.stopReason, RecordingStopReason::captureInterrupted);
    EXPECT_GE(job.audioDurationSeconds, recordedSeconds - 1.0) << "recorded for " << recordedSeconds << " s";
    EXPECT_TRUE(partsIn(sessionDirectory).isEmpty()) << partsIn(sessionDirectory).join(' ').toStdString();
    EXPECT_FALSE(QFile::exists(sessionDirectory + QStringLiteral("/session_data/raw_mic_capture.wav")));
    expectRecording(job.exportFilePath, job.audioDurationSeconds, systemToneSeconds - 1.0, recordedAtMost, micLateAtMost);
    stopApp();
}

TEST_F(HeadlessEndToEnd, OpenedAddressesAreLoggedAndEveryRefusalComesFromTheSignIn)
{
    ASSERT_NO_FATAL_FAILURE(startApp());
    ASSERT_TRUE(waitUntilAnswering());

    struct Case {
        const char* address;
        const char* refusal;
    };
    const Case cases[] = {
        {"kestrova://auth/callback?code=x&state=y&callback_source=web&callback_flow=signin&callback_id=42",
            "Address refused: Sign-in expired. Continue in browser again."},
        {"https://example.com/auth/callback?code=x", "Address refused: Auth callback is invalid"},
        {"kestrova://AUTH/callback?code=x&state=y", "Address refused: Auth callback is invalid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        const Result result = run({QString::fromUtf8(c.address)});
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.err.trimmed(), QString::fromUtf8(c.refusal));
    }
    EXPECT_TRUE(run({QStringLiteral("status")}).out.contains(QStringLiteral("Status: Auth callback is invalid")));

    app->terminate();
    ASSERT_TRUE(app->waitForFinished(10000));
    app.reset();
    const int initialized = indexOfLog(QStringLiteral("[INFO] [lifecycle] App initialized."));
    const int launched = indexOfLog(QStringLiteral("[INFO] [lifecycle] Application did finish launching."));
    const int received = indexOfLog(QStringLiteral("[INFO] [auth] Received app open URL: kestrova://auth/callback"
                                                   "?<redacted:code,state,callback_source,callback_flow,callback_id>"));
    const int metadata = indexOfLog(QStringLiteral("[INFO] [auth] Auth callback metadata: source=web flow=signin id=42"));
    EXPECT_GE(initialized, 0);
    EXPECT_LT(initialized, launched);
    EXPECT_LT(launched, received);
    EXPECT_LT(received, metadata);
    EXPECT_GE(indexOfLog(QStringLiteral("[WARN] [auth] Received invalid auth callback: https://example.com/auth/callback?<redacted:code>")), 0);
    EXPECT_GE(indexOfLog(QStringLiteral("[WARN] [auth] Received invalid auth callback: kestrova://AUTH/callback?<redacted:code,state>")), 0);
}

TEST_F(HeadlessEndToEnd, MalformedVerbsExitWithTwo)
{
    for (const QStringList& arguments : {QStringList{"record"}, QStringList{"--verbose"}, QStringList{"a", "b"}}) {
        const Result result = run(arguments);
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_TRUE(result.err.contains(QStringLiteral("Usage:")));
    }
}

TEST_F(HeadlessEndToEnd, WithADisplayTheApplicationRunsAndAnswersToo)
{
    QProcessEnvironment withDisplay = environment;
    const QString display = qEnvironmentVariable("DISPLAY");
    if (!display.isEmpty())
        withDisplay.insert(QStringLiteral("DISPLAY"), display);
    app = std::make_unique<QProcess>();
    app->setProcessEnvironment(withDisplay);
    app->start(QStringLiteral(KESTROVA_EXECUTABLE), QStringList());
    ASSERT_TRUE(app->waitForStarted());
    Result status;
    ASSERT_TRUE(test::processEventsUntil([&] {
        status = run({QStringLiteral("status")});
        return status.exitCode == 0 || app->state() != QProcess::Running;
    }, 20000));
    EXPECT_TRUE(status.out.contains(QStringLiteral("State: idle"))) << status.err.toStdString();
    app->terminate();
    ASSERT_TRUE(app->waitForFinished(10000));
    EXPECT_EQ(app->exitCode(), 0);
    app.reset();
}

TEST_F(HeadlessEndToEnd, AnAddressStartsTheApplicationWhenItIsNotRunning)
{
    app = std::make_unique<QProcess>();
    app->setProcessEnvironment(environment);
    app->setProcessChannelMode(QProcess::ForwardedChannels);
    app->start(QStringLiteral(KESTROVA_EXECUTABLE), {QStringLiteral("kestrova://auth/callback?code=abc&state=def")});
    ASSERT_TRUE(app->waitForStarted());
    // It becomes the running instance and handles the address once start-up is done.
    ASSERT_TRUE(test::processEventsUntil([&] { return run({QStringLiteral("status")}).exitCode == 0; }, 20000));
    ASSERT_TRUE(test::processEventsUntil([&] {
        return run({QStringLiteral("status")}).out.contains(QStringLiteral("Status: Sign-in expired. Continue in browser again."));
    }, 20000));
    app->terminate();
    ASSERT_TRUE(app->waitForFinished(10000));
    app.reset();
    EXPECT_GE(indexOfLog(QStringLiteral("[WARN] [auth] Missing pending PKCE exchange for auth callback callback_id=<missing>")), 0);
    EXPECT_LT(indexOfLog(QStringLiteral("App initialized.")),
        indexOfLog(QStringLiteral("Missing pending PKCE exchange for auth callback")));
}

// A settings value Qt would decode into a GUI type used to abort the headless
// application at every launch; it must start and answer with any settings file.
TEST_F(HeadlessEndToEnd, StartsWithAnySettingsFile)
{
    const SettingsStore store(configuration());
    const QByteArray bitmap = "@Variant(\\0\\0\\0I\\x1)";
    const struct {
        const char* name;
        QString file;
        QByteArray content;
    } cases[] = {
        {"GUI type under micGain", store.defaultsPath(), "[General]\nmicGain=" + bitmap + "\n"},
        {"GUI type in the legacy file", store.legacyDefaultsPath(), "[General]\nmicGain=" + bitmap + "\n"},
        {"GUI type under another key and section", store.defaultsPath(),
         "[General]\nautoLevelEnabled=@Rect(1 2 3 4)\n[Window]\ngeometry=" + bitmap + "\n"},
        {"not text", store.defaultsPath(), QByteArray("\xff\xfe\0[\x80]=@Variant(\0\0\0I\x1", 22)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(store.defaultsPath());
        QFile::remove(store.legacyDefaultsPath());
        QDir().mkpath(QFileInfo(c.file).absolutePath());
        QFile file(c.file);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(c.content);
        file.close();

        app = std::make_unique<QProcess>();
        app->setProcessEnvironment(environment);
        app->start(QStringLiteral(KESTROVA_EXECUTABLE), {QStringLiteral("--headless")});
        ASSERT_TRUE(app->waitForStarted());
        Result status;
        ASSERT_TRUE(test::processEventsUntil([&] {
            status = run({QStringLiteral("status")});
            return status.exitCode == 0 || app->state() != QProcess::Running;
        }, 20000));
        EXPECT_EQ(status.exitCode, 0) << QString::fromUtf8(app->readAllStandardError()).toStdString();
        EXPECT_TRUE(status.out.contains(QStringLiteral("State: idle"))) << status.out.toStdString();
        app->terminate();
        ASSERT_TRUE(app->waitForFinished(10000));
        EXPECT_EQ(app->exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(app->exitCode(), 0);
        app.reset();
    }
}

// Killed at each step between Stop and the saved upload job, the next start
// hands the finished recording on exactly once; sessions whose jobs are gone
// (finished or removed) never come back.
TEST_F(HeadlessEndToEnd, KilledBetweenStopAndTheSavedJobTheNextStartQueuesTheRecordingOnce)
{
    const AppConfiguration config = configuration();
    AuthSessionStore(KeychainStore(config.keychainService))
        .save(SessionTokens{QStringLiteral("e2e-access"), QStringLiteral("e2e-refresh"),
            QDateTime::currentDateTimeUtc().addSecs(3600), QStringLiteral("e2e@example.com")});
    SettingsStore settingsStore(config);
    AppSettings settings = settingsStore.load();
    settings.outputDirectory = outputDirectory();
    settings.hasAcceptedRecordingConsentNotice = true;
    settings.automaticallyCheckForUpdates = false;
    settingsStore.save(settings);
    PendingUploadStore queue(config.appSupportDirectory());

    auto startService = [&](const QString& abortAt) {
        QProcessEnvironment extra;
        if (!abortAt.isEmpty())
            extra.insert(QStringLiteral("KESTROVA_TEST_ABORT_AT"), abortAt);
        startApp({QStringLiteral("--headless")}, extra);
        return app && app->state() == QProcess::Running && waitUntilAnswering();
    };
    auto stopService = [&] {
        app->terminate();
        const bool stopped = app->waitForFinished(10000);
        app.reset();
        return stopped;
    };
    // A recording of a second or more, stopped; the application dies at `abortAt`.
    auto recordAndDieAt = [&](const QString& abortAt) -> QString {
        if (!startService(abortAt))
            return {};
        test::FifoFeeder feeder(qEnvironmentVariable("KESTROVA_TEST_MIC_FIFO"), micTone, 0.25);
        if (run({QStringLiteral("start-recording")}).exitCode != 0)
            return {};
        // The session being recorded: the one folder with a growing microphone track.
        QString session;
        const bool captured = test::processEventsUntil([&] {
            const QDir output(outputDirectory());
            for (const QString& day : output.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
                const QDir dayDir(output.filePath(day));
                for (const QString& time : dayDir.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
                    const QString candidate = dayDir.filePath(time);
                    if (QFileInfo(candidate + QStringLiteral("/session_data/raw_mic_capture.wav")).size() > 48000 * 4)
                        session = candidate;
                }
            }
            return !session.isEmpty();
        }, 20000);
        run({QStringLiteral("stop-recording")}, 120000);
        const bool died = app->waitForFinished(60000) && app->exitStatus() == QProcess::CrashExit;
        app.reset();
        return captured && died ? session : QString();
    };
    auto jobsFor = [&](const QString& session) {
        int count = 0;
        for (const PendingUploadJob& job : queue.load())
            count += job.sessionDirectoryPath == session ? 1 : 0;
        return count;
    };

    QStringList sessions;
    for (const QString step : {"encoded", "captures-removed", "metadata-written", "queued"}) {
        SCOPED_TRACE(step.toStdString());
        const QString session = recordAndDieAt(step);
        ASSERT_FALSE(session.isEmpty()) << "no recording, or the application did not die at " << step.toStdString();
        sessions.append(session);
        for (int start = 0; start < 2; ++start) {
            ASSERT_TRUE(startService({}));
            ASSERT_TRUE(test::processEventsUntil([&] { return jobsFor(session) >= 1; }, 60000));
            EXPECT_TRUE(QFile::exists(session + QStringLiteral("/session_data/session.json")));
            EXPECT_FALSE(QFile::exists(session + QStringLiteral("/session_data/raw_mic_capture.wav")));
            // Handed on: nothing left that a later start would take up again.
            EXPECT_TRUE(test::processEventsUntil([&] {
                return !QFile::exists(RecordingSessionPaths::forDirectory(session, {}).handoffMarkerURL);
            }, 20000));
            ASSERT_TRUE(stopService());
            for (const QString& each : sessions)
                EXPECT_EQ(jobsFor(each), 1) << each.toStdString();
            EXPECT_EQ(queue.load().size(), sessions.size());
        }
    }

    // The jobs are done with (finished, or removed by the user); a recording
    // killed after its metadata is the only one queued at the next start.
    queue.save({});
    const QString last = recordAndDieAt(QStringLiteral("metadata-written"));
    ASSERT_FALSE(last.isEmpty());
    ASSERT_TRUE(startService({}));
    ASSERT_TRUE(test::processEventsUntil([&] { return jobsFor(last) == 1; }, 60000));
    ASSERT_TRUE(stopService());
    ASSERT_EQ(queue.load().size(), 1);
    for (const QString& each : sessions)
        EXPECT_EQ(jobsFor(each), 0) << each.toStdString();
    const QFileInfo lastInfo(last);
    EXPECT_GE(indexOfLog(QStringLiteral("[INFO] [recording] Recovered an unfinished recording from ")
        + lastInfo.dir().dirName() + QLatin1Char('/') + lastInfo.fileName() + QStringLiteral(".")), 0);

    // With transcription off the recording is kept local: nothing is queued,
    // and the next start does not offer it again.
    settings = settingsStore.load();
    settings.transcribeAfterRecording = false;
    settingsStore.save(settings);
    queue.save({});
    const QString local = recordAndDieAt(QStringLiteral("metadata-written"));
    ASSERT_FALSE(local.isEmpty());
    const QFileInfo localInfo(local);
    const QString skipped = QStringLiteral("Skipped upload because transcription is disabled. sessionDirectory=") + local;
    for (int start = 0; start < 2; ++start) {
        ASSERT_TRUE(startService({}));
        ASSERT_TRUE(test::processEventsUntil([&] {
            return !QFile::exists(RecordingSessionPaths::forDirectory(local, {}).handoffMarkerURL);
        }, 60000));
        ASSERT_TRUE(stopService());
        EXPECT_TRUE(queue.load().isEmpty());
        EXPECT_EQ(logLines().filter(skipped).size(), 1);
    }
    EXPECT_GE(indexOfLog(QStringLiteral("[INFO] [recording] Recovered an unfinished recording from ")
        + localInfo.dir().dirName() + QLatin1Char('/') + localInfo.fileName() + QStringLiteral(". sessionDirectory=") + local), 0);
}

// A process of the same user whose root folder it controls (a container, a
// sandbox) puts a named pipe where a sandbox keeps its description; the
// meeting-application scan at start-up must not wait on it.
TEST_F(HeadlessEndToEnd, AProcessWithANamedPipeInItsRootDoesNotHoldUpTheStart)
{
    QTemporaryDir jail;
    const QByteArray jailPath = QFile::encodeName(jail.path());
    const QByteArray fifo = jailPath + "/.flatpak-info";
    ASSERT_EQ(::mkfifo(fifo.constData(), 0600), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only system calls between fork and exit. Without privileges, a user
        // namespace of its own grants the chroot.
        if (::geteuid() != 0 && ::unshare(CLONE_NEWUSER) != 0)
            ::_exit(1);
        if (::chroot(jailPath.constData()) != 0)
            ::_exit(1);
        for (;;)
            ::pause();
    }
    struct Reaper {
        pid_t pid;
        QByteArray fifo;
        ~Reaper()
        {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            // Frees a reader still waiting on the pipe, so the application can be stopped.
            const int fd = ::open(fifo.constData(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0)
                ::close(fd);
        }
    } reaper{child, fifo};
    const QString procRoot = QStringLiteral("/proc/%1/root").arg(child);
    ASSERT_TRUE(test::processEventsUntil([&] {
        return QFileInfo(procRoot).symLinkTarget() == QFileInfo(jail.path()).canonicalFilePath();
    }, 10000)) << "the child did not enter its root";

    ASSERT_NO_FATAL_FAILURE(startApp());
    Result status;
    EXPECT_TRUE(test::processEventsUntil([&] {
        status = run({QStringLiteral("status")}, 10000);
        return status.exitCode == 0;
    }, 20000)) << "no answer: " << status.err.toStdString();
    EXPECT_TRUE(status.out.contains(QStringLiteral("State: idle"))) << status.out.toStdString();
}

// A named pipe, a device, a link out of place or a huge file where the queue,
// the settings or a finished recording's metadata belongs: each once froze
// the start or grew its memory without bound. The app answers at once and
// sets the thing aside, a link as itself.
TEST_F(HeadlessEndToEnd, AnOddFileInPlaceOfAFileReadAtStartIsSetAside)
{
    const AppConfiguration config = configuration();
    const QString queueFile = PendingUploadStore(config.appSupportDirectory()).queueFilePath();
    const QString settingsFile = SettingsStore(config).defaultsPath();
    // A finished recording the queue does not hold yet: its metadata is read at start.
    const auto finishedSession = [&] {
        RecordingSessionPaths session = RecordingSessionPaths::make(outputDirectory());
        MonoFileWriter(session.micCaptureURL, 48000, 0).append(test::tone(micTone, 1.0, 48000));
        MonoFileWriter(session.systemCaptureURL, 48000, 0).append(test::tone(systemTone, 1.0, 48000));
        RecordingFinalizer().finalize(session, RecordingStopReason::manual, false);
        return session;
    };
    const struct {
        const char* name;
        bool metadata; // else `file`
        QString file;
    } files[] = {
        {"queue", false, queueFile},
        {"settings", false, settingsFile},
        {"session.json", true, {}},
    };
    for (const auto& f : files) {
        for (const test::OddFileCase& c : test::kOddFiles) {
            SCOPED_TRACE(std::string(f.name) + " as " + c.name);
            QDir(outputDirectory()).removeRecursively();
            // The last case's recovery queued its recording; a session made in
            // the same second has the same folder, which a queued job marks as
            // handed on already.
            QFile::remove(queueFile);
            prepareSettings();
            QString path = f.file;
            if (f.metadata) {
                const RecordingSessionPaths session = finishedSession();
                ASSERT_TRUE(QFile::remove(session.metadataURL));
                path = session.metadataURL;
            } else {
                QDir().mkpath(QFileInfo(path).absolutePath());
                QFile::remove(path);
            }
            const QString elsewhere = root.filePath(QStringLiteral("elsewhere"));
            QFile::remove(elsewhere);
            ASSERT_TRUE(test::makeOddFile(c.kind, path, elsewhere, "[]"));

            QElapsedTimer startUp;
            startUp.start();
            ASSERT_NO_FATAL_FAILURE(startApp());
            Result status;
            EXPECT_TRUE(test::processEventsUntil([&] {
                status = run({QStringLiteral("status")}, 10000);
                return status.exitCode == 0;
            }, 30000)) << "no answer: " << status.err.toStdString();
            std::cout << f.name << " as " << c.name << ": status answered " << startUp.elapsed() << " ms after the start"
                      << std::endl;
            EXPECT_TRUE(status.out.contains(QStringLiteral("State: idle"))) << status.out.toStdString();
            // The metadata is read by the recovery after the first answer.
            EXPECT_TRUE(test::processEventsUntil([&] { return test::setAsideEntries(path).size() == 1; }, 30000))
                << test::setAsideEntries(path).join(' ').toStdString();
            if (f.metadata) {
                EXPECT_TRUE(test::processEventsUntil([&] { return QFileInfo(path).isFile(); }, 30000))
                    << "the metadata was not written again from the recording";
            }
            app->terminate();
            ASSERT_TRUE(app->waitForFinished(10000)) << "SIGTERM did not end the app";
            app.reset();
            for (const QString& entry : test::setAsideEntries(path))
                QFile::remove(QFileInfo(path).dir().filePath(entry));
            QFile::remove(path);
        }
    }
}
