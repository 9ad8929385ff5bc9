// The headless service on the real stack: the sound server of the test
// services, the real coordinator and capture engine, the Secret Service holding
// a session, and the remote-control verbs run as separate processes.
#include "common/Needs.h"
#include "common/TestSupport.h"
#include "foundation/AppConfiguration.h"
#include "foundation/SessionStores.h"
#include "foundation/SettingsStore.h"
#include "model/PendingUploadStore.h"
#include "recording/RecordingSessionPaths.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <atomic>
#include <cmath>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace kestrova;

namespace {

struct CommandResult {
    int exitCode = -1;
    QString out, err;
};

// Writes a 1 kHz tone into the microphone pipe in real time until stopped.
class MicrophoneFeeder {
public:
    explicit MicrophoneFeeder(const QString& fifo)
    {
        m_thread = std::thread([this, path = fifo.toStdString()] {
            const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd < 0)
                return;
            std::vector<int16_t> chunk(480); // 10 ms
            long n = 0;
            while (!m_stop) {
                for (auto& sample : chunk)
                    sample = int16_t(8000 * std::sin(2 * M_PI * 1000 * double(n++) / 48000));
                [[maybe_unused]] auto written = ::write(fd, chunk.data(), chunk.size() * sizeof(int16_t));
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            ::close(fd);
        });
    }
    ~MicrophoneFeeder()
    {
        m_stop = true;
        m_thread.join();
    }

private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

void writeToneWav(const QString& path, double seconds)
{
    const int rate = 48000;
    const quint32 frames = quint32(rate * seconds);
    QByteArray data;
    QDataStream stream(&data, QIODevice::WriteOnly);
    stream.setByteOrder(QDataStream::LittleEndian);
    stream.writeRawData("RIFF", 4);
    stream << quint32(36 + frames * 2);
    stream.writeRawData("WAVEfmt ", 8);
    stream << quint32(16) << quint16(1) << quint16(1) << quint32(rate) << quint32(rate * 2) << quint16(2) << quint16(16);
    stream.writeRawData("data", 4);
    stream << quint32(frames * 2);
    for (quint32 i = 0; i < frames; ++i)
        stream << qint16(9000 * std::sin(2 * M_PI * 440 * double(i) / rate));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(data);
}

class HeadlessEndToEnd : public ::testing::Test {
protected:
    QTemporaryDir root;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    QVariantMap dictionary;
    std::unique_ptr<QProcess> service;

    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty("KESTROVA_TEST_MIC_FIFO"))
            KESTROVA_SKIP_MISSING() << "needs the test services (scripts/with-test-services.sh)";
        const QString suffix = QString::number(QCoreApplication::applicationPid());
        // A service where nothing answers, and not the loopback default, which
        // the application would start its local backend for.
        int closedPort = 0;
        {
            QTcpServer server;
            server.listen(QHostAddress::LocalHost, 0);
            closedPort = server.serverPort();
        }
        const QString service = QStringLiteral("http://127.0.0.1:%1").arg(closedPort);
        dictionary = {{"CFBundleIdentifier", QStringLiteral("com.corvanlab.kestrovae2e") + suffix},
            {"KestrovaSupabaseURL", service}, {"KestrovaBackendBaseURL", service + QStringLiteral("/functions/v1")}};
        const QString infoFile = root.filePath(QStringLiteral("Info.json"));
        QFile info(infoFile);
        ASSERT_TRUE(info.open(QIODevice::WriteOnly));
        info.write(QJsonDocument(QJsonObject::fromVariantMap(dictionary)).toJson());
        info.close();

        // The child and this process see the same private folders.
        for (const auto& [name, sub] : {std::pair{"XDG_DATA_HOME", "data"}, {"XDG_CONFIG_HOME", "config"},
                 {"TMPDIR", "tmp"}}) {
            const QString path = root.filePath(QString::fromLatin1(sub));
            QDir().mkpath(path);
            environment.insert(QString::fromLatin1(name), path);
            qputenv(name, path.toUtf8());
        }
        environment.insert(QStringLiteral("KESTROVA_INFO_FILE"), infoFile);
        environment.remove(QStringLiteral("DISPLAY"));
        environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
        environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
    }

    void TearDown() override
    {
        if (service) {
            service->terminate();
            if (!service->waitForFinished(10000))
                service->kill();
        }
        qunsetenv("TMPDIR");
    }

    AppConfiguration configuration() const { return AppConfiguration::fromDictionary(dictionary); }
    QString outputDirectory() const { return root.filePath(QStringLiteral("recordings")); }

    CommandResult run(const QStringList& arguments, int timeoutMs = 60000)
    {
        QProcess process;
        process.setProcessEnvironment(environment);
        process.start(QStringLiteral(KESTROVA_EXECUTABLE), arguments);
        CommandResult result;
        if (!process.waitForFinished(timeoutMs)) {
            process.kill();
            process.waitForFinished();
            return result;
        }
        result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        result.out = QString::fromUtf8(process.readAllStandardOutput());
        result.err = QString::fromUtf8(process.readAllStandardError());
        return result;
    }

    QStringList logLines()
    {
        QFile file(QDir(configuration().appSupportDirectory()).filePath(QStringLiteral("logs/app.log")));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    int indexOfLog(const QString& fragment)
    {
        const QStringList lines = logLines();
        for (int i = 0; i < lines.size(); ++i) {
            if (lines[i].contains(fragment))
                return i;
        }
        return -1;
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

    service = std::make_unique<QProcess>();
    service->setProcessEnvironment(environment);
    service->setProcessChannelMode(QProcess::ForwardedChannels);
    service->start(QStringLiteral(KESTROVA_EXECUTABLE), {QStringLiteral("--headless")});
    ASSERT_TRUE(service->waitForStarted());
    CommandResult status;
    ASSERT_TRUE(test::processEventsUntil([&] {
        status = run({QStringLiteral("status")});
        return status.exitCode == 0;
    }, 20000));
    EXPECT_TRUE(status.out.contains(QStringLiteral("State: idle")));
    EXPECT_TRUE(status.out.contains(QStringLiteral("Account: signed in as e2e@example.com"))) << status.out.toStdString();

    // A second instance hands over and leaves.
    const CommandResult second = run({QStringLiteral("--headless")}, 20000);
    EXPECT_EQ(second.exitCode, 0);
    EXPECT_TRUE(second.out.contains(QStringLiteral("already running")));
    EXPECT_EQ(service->state(), QProcess::Running);

    // Addresses on the application's scheme are handed over and answered; this one has no sign-in to finish.
    const CommandResult refused = run({QStringLiteral("kestrova://auth/callback?code=abc&state=def")});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(refused.err.trimmed(), QStringLiteral("Address refused: Sign-in expired. Continue in browser again."));

    const QString tone = root.filePath(QStringLiteral("tone.wav"));
    writeToneWav(tone, 4);
    {
        MicrophoneFeeder feeder(qEnvironmentVariable("KESTROVA_TEST_MIC_FIFO"));
        const CommandResult started = run({QStringLiteral("start-recording")});
        ASSERT_EQ(started.exitCode, 0) << started.err.toStdString();
        EXPECT_EQ(started.out.trimmed(), QStringLiteral("Recording\u2026"));
        const QString during = run({QStringLiteral("status")}).out;
        EXPECT_TRUE(during.contains(QStringLiteral("State: recording")));
        EXPECT_TRUE(during.contains(QStringLiteral("Recording for: "))) << during.toStdString();

        QProcess player;
        player.start(QStringLiteral("paplay"), {QStringLiteral("-d"), QStringLiteral("test_sink"), tone});
        ASSERT_TRUE(player.waitForFinished(20000));
        EXPECT_EQ(player.exitCode(), 0) << player.readAllStandardError().toStdString();

        const CommandResult stopped = run({QStringLiteral("stop-recording")}, 120000);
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

    QProcess probe;
    probe.start(QStringLiteral("ffprobe"), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_entries"),
        QStringLiteral("stream=channels,codec_name"), QStringLiteral("-of"), QStringLiteral("csv=p=0"), job.exportFilePath});
    ASSERT_TRUE(probe.waitForFinished(20000));
    EXPECT_EQ(QString::fromUtf8(probe.readAllStandardOutput()).trimmed(), QStringLiteral("aac,2"));

    EXPECT_TRUE(run({QStringLiteral("status")}).out.contains(QStringLiteral("Pending uploads: 1")));
    EXPECT_EQ(run({QStringLiteral("stop-recording")}).exitCode, 1);

    // Quitting flushes the log: start, finalize and enqueue lines in that order.
    service->terminate();
    ASSERT_TRUE(service->waitForFinished(10000));
    EXPECT_EQ(service->exitCode(), 0);
    service.reset();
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
        service = std::make_unique<QProcess>();
        service->setProcessEnvironment(environment);
        service->setProcessChannelMode(QProcess::ForwardedChannels);
        service->start(QStringLiteral(KESTROVA_EXECUTABLE), {QStringLiteral("--headless")});
        return service->waitForStarted()
            && test::processEventsUntil([&] { return run({QStringLiteral("status")}).exitCode == 0; }, 20000);
    };
    ASSERT_TRUE(startService());

    const QString tone = root.filePath(QStringLiteral("tone.wav"));
    writeToneWav(tone, 4);
    double recordedSeconds = 0;
    {
        MicrophoneFeeder feeder(qEnvironmentVariable("KESTROVA_TEST_MIC_FIFO"));
        const CommandResult started = run({QStringLiteral("start-recording")});
        ASSERT_EQ(started.exitCode, 0) << started.err.toStdString();
        QElapsedTimer since;
        since.start();
        QProcess player;
        player.start(QStringLiteral("paplay"), {QStringLiteral("-d"), QStringLiteral("test_sink"), tone});
        ASSERT_TRUE(player.waitForFinished(20000));
        // The power goes: no stop, no finalisation, no log flush.
        recordedSeconds = double(since.elapsed()) / 1000.0;
        service->kill();
        ASSERT_TRUE(service->waitForFinished(10000));
        EXPECT_EQ(service->exitStatus(), QProcess::CrashExit);
    }
    const QStringList days = QDir(outputDirectory()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    ASSERT_EQ(days.size(), 1);
    const QDir day(QDir(outputDirectory()).filePath(days.first()));
    const QStringList times = day.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    ASSERT_EQ(times.size(), 1);
    const QString sessionDirectory = day.filePath(times.first());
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

    QProcess probe;
    probe.start(QStringLiteral("ffprobe"), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_entries"),
        QStringLiteral("stream=channels,codec_name"), QStringLiteral("-of"), QStringLiteral("csv=p=0"), job.exportFilePath});
    ASSERT_TRUE(probe.waitForFinished(20000));
    EXPECT_EQ(QString::fromUtf8(probe.readAllStandardOutput()).trimmed(), QStringLiteral("aac,2"));

    service->terminate();
    ASSERT_TRUE(service->waitForFinished(10000));
    service.reset();
    EXPECT_GE(indexOfLog(QStringLiteral("[INFO] [recording] Recovered an unfinished recording from ")
        + days.first() + QLatin1Char('/') + times.first() + QStringLiteral(". sessionDirectory=") + sessionDirectory), 0);
}

TEST_F(HeadlessEndToEnd, OpenedAddressesAreLoggedAndEveryRefusalComesFromTheSignIn)
{
    service = std::make_unique<QProcess>();
    service->setProcessEnvironment(environment);
    service->setProcessChannelMode(QProcess::ForwardedChannels);
    service->start(QStringLiteral(KESTROVA_EXECUTABLE), {QStringLiteral("--headless")});
    ASSERT_TRUE(service->waitForStarted());
    ASSERT_TRUE(test::processEventsUntil([&] { return run({QStringLiteral("status")}).exitCode == 0; }, 20000));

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
        const CommandResult result = run({QString::fromUtf8(c.address)});
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.err.trimmed(), QString::fromUtf8(c.refusal));
    }
    EXPECT_TRUE(run({QStringLiteral("status")}).out.contains(QStringLiteral("Status: Auth callback is invalid")));

    service->terminate();
    ASSERT_TRUE(service->waitForFinished(10000));
    service.reset();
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
        const CommandResult result = run(arguments);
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
    service = std::make_unique<QProcess>();
    service->setProcessEnvironment(withDisplay);
    service->start(QStringLiteral(KESTROVA_EXECUTABLE), QStringList());
    ASSERT_TRUE(service->waitForStarted());
    CommandResult status;
    ASSERT_TRUE(test::processEventsUntil([&] {
        status = run({QStringLiteral("status")});
        return status.exitCode == 0 || service->state() != QProcess::Running;
    }, 20000));
    EXPECT_TRUE(status.out.contains(QStringLiteral("State: idle"))) << status.err.toStdString();
    service->terminate();
    ASSERT_TRUE(service->waitForFinished(10000));
    EXPECT_EQ(service->exitCode(), 0);
    service.reset();
}

TEST_F(HeadlessEndToEnd, AnAddressStartsTheApplicationWhenItIsNotRunning)
{
    service = std::make_unique<QProcess>();
    service->setProcessEnvironment(environment);
    service->setProcessChannelMode(QProcess::ForwardedChannels);
    service->start(QStringLiteral(KESTROVA_EXECUTABLE), {QStringLiteral("kestrova://auth/callback?code=abc&state=def")});
    ASSERT_TRUE(service->waitForStarted());
    // It becomes the running instance and handles the address once start-up is done.
    ASSERT_TRUE(test::processEventsUntil([&] { return run({QStringLiteral("status")}).exitCode == 0; }, 20000));
    ASSERT_TRUE(test::processEventsUntil([&] {
        return run({QStringLiteral("status")}).out.contains(QStringLiteral("Status: Sign-in expired. Continue in browser again."));
    }, 20000));
    service->terminate();
    ASSERT_TRUE(service->waitForFinished(10000));
    service.reset();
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

        service = std::make_unique<QProcess>();
        service->setProcessEnvironment(environment);
        service->start(QStringLiteral(KESTROVA_EXECUTABLE), {QStringLiteral("--headless")});
        ASSERT_TRUE(service->waitForStarted());
        CommandResult status;
        ASSERT_TRUE(test::processEventsUntil([&] {
            status = run({QStringLiteral("status")});
            return status.exitCode == 0 || service->state() != QProcess::Running;
        }, 20000));
        EXPECT_EQ(status.exitCode, 0) << QString::fromUtf8(service->readAllStandardError()).toStdString();
        EXPECT_TRUE(status.out.contains(QStringLiteral("State: idle"))) << status.out.toStdString();
        service->terminate();
        ASSERT_TRUE(service->waitForFinished(10000));
        EXPECT_EQ(service->exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(service->exitCode(), 0);
        service.reset();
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
        QProcessEnvironment env = environment;
        if (!abortAt.isEmpty())
            env.insert(QStringLiteral("KESTROVA_TEST_ABORT_AT"), abortAt);
        service = std::make_unique<QProcess>();
        service->setProcessEnvironment(env);
        service->setProcessChannelMode(QProcess::ForwardedChannels);
        service->start(QStringLiteral(KESTROVA_EXECUTABLE), {QStringLiteral("--headless")});
        return service->waitForStarted()
            && test::processEventsUntil([&] { return run({QStringLiteral("status")}).exitCode == 0; }, 20000);
    };
    auto stopService = [&] {
        service->terminate();
        const bool stopped = service->waitForFinished(10000);
        service.reset();
        return stopped;
    };
    // A recording of a second or more, stopped; the application dies at `abortAt`.
    auto recordAndDieAt = [&](const QString& abortAt) -> QString {
        if (!startService(abortAt))
            return {};
        MicrophoneFeeder feeder(qEnvironmentVariable("KESTROVA_TEST_MIC_FIFO"));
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
        const bool died = service->waitForFinished(60000) && service->exitStatus() == QProcess::CrashExit;
        service.reset();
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

    service = std::make_unique<QProcess>();
    service->setProcessEnvironment(environment);
    service->setProcessChannelMode(QProcess::ForwardedChannels);
    service->start(QStringLiteral(KESTROVA_EXECUTABLE), {QStringLiteral("--headless")});
    ASSERT_TRUE(service->waitForStarted());
    CommandResult status;
    EXPECT_TRUE(test::processEventsUntil([&] {
        status = run({QStringLiteral("status")}, 10000);
        return status.exitCode == 0;
    }, 20000)) << "no answer: " << status.err.toStdString();
    EXPECT_TRUE(status.out.contains(QStringLiteral("State: idle"))) << status.out.toStdString();
}
