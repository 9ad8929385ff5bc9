#pragma once

// The upload pipeline on the real stack: the development stack as a separate
// process on free loopback ports, the Secret Service holding a session
// obtained from the stack's own auth API, and `kestrova --headless`.
#include "common/Needs.h"
#include "common/TestSupport.h"
#include "foundation/AppConfiguration.h"
#include "foundation/SessionStores.h"
#include "foundation/SettingsStore.h"
#include "model/PendingUploadStore.h"
#include "recording/RecordingSessionPaths.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <gtest/gtest.h>
#include <httplib.h>
#include <atomic>
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <thread>
#include <unistd.h>

namespace kestrova::test {

inline int freePort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

inline bool runQuietly(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.start(program, arguments);
    return process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// Writes raw 48 kHz mono PCM into the microphone pipe in real time, then silence.
class MicrophoneSpeaker {
public:
    MicrophoneSpeaker(const QString& fifo, QByteArray pcm)
    {
        m_thread = std::thread([this, path = fifo.toStdString(), pcm = std::move(pcm)] {
            const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd < 0)
                return;
            const qsizetype chunk = 960; // 10 ms
            QByteArray silence(chunk, '\0');
            for (qsizetype offset = 0; !m_stop; offset += chunk) {
                const QByteArray piece = offset < pcm.size() ? pcm.mid(offset, chunk) : silence;
                [[maybe_unused]] auto written = ::write(fd, piece.constData(), piece.size());
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            ::close(fd);
        });
    }
    ~MicrophoneSpeaker()
    {
        m_stop = true;
        m_thread.join();
    }

private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Recordings made once per run: speech on both channels, and silence.
struct SpeechRecordings {
    QString speech;  // stereo AAC, speech on the left and on the right
    QString silence; // stereo AAC without a sound
    QString speechWav;
    static const SpeechRecordings& get()
    {
        static SpeechRecordings recordings;
        static QTemporaryDir folder;
        static bool made = false;
        if (!made) {
            made = true;
            recordings.speechWav = folder.filePath(QStringLiteral("speech.wav"));
            runQuietly(QStringLiteral("espeak-ng"), {QStringLiteral("-v"), QStringLiteral("en-us"), QStringLiteral("-s"),
                QStringLiteral("140"), QStringLiteral("-w"), recordings.speechWav,
                QStringLiteral("The project is going well, and the meeting is tomorrow morning.")});
            recordings.speech = folder.filePath(QStringLiteral("speech.m4a"));
            runQuietly(QStringLiteral("ffmpeg"), {QStringLiteral("-nostdin"), QStringLiteral("-y"), QStringLiteral("-loglevel"),
                QStringLiteral("error"), QStringLiteral("-i"), recordings.speechWav, QStringLiteral("-af"),
                QStringLiteral("aresample=48000,pan=stereo|c0=c0|c1=c0"), QStringLiteral("-c:a"), QStringLiteral("aac"),
                QStringLiteral("-b:a"), QStringLiteral("128k"), recordings.speech});
            recordings.silence = folder.filePath(QStringLiteral("silence.m4a"));
            runQuietly(QStringLiteral("ffmpeg"), {QStringLiteral("-nostdin"), QStringLiteral("-y"), QStringLiteral("-loglevel"),
                QStringLiteral("error"), QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                QStringLiteral("anullsrc=r=48000:cl=stereo"), QStringLiteral("-t"), QStringLiteral("3"), QStringLiteral("-c:a"),
                QStringLiteral("aac"), QStringLiteral("-b:a"), QStringLiteral("128k"), recordings.silence});
        }
        return recordings;
    }
    // The speech, then twenty minutes of faint noise (about 20 MB): far larger
    // than the socket buffers, so an upload is still sending when the
    // application is killed.
    static QString speechLong()
    {
        static QTemporaryDir folder;
        static QString path;
        if (path.isEmpty()) {
            path = folder.filePath(QStringLiteral("speech-long.m4a"));
            runQuietly(QStringLiteral("ffmpeg"), {QStringLiteral("-nostdin"), QStringLiteral("-y"), QStringLiteral("-loglevel"),
                QStringLiteral("error"), QStringLiteral("-i"), get().speechWav, QStringLiteral("-f"), QStringLiteral("lavfi"),
                QStringLiteral("-t"), QStringLiteral("1250"), QStringLiteral("-i"),
                QStringLiteral("anoisesrc=amplitude=0.002:sample_rate=22050"), QStringLiteral("-filter_complex"),
                QStringLiteral("[0:a][1:a]concat=n=2:v=0:a=1,aresample=48000,pan=stereo|c0=c0|c1=c0"), QStringLiteral("-c:a"),
                QStringLiteral("aac"), QStringLiteral("-b:a"), QStringLiteral("128k"), path});
        }
        return path;
    }
};

class UploadEndToEndFixture : public ::testing::Test {
protected:
    QTemporaryDir root;
    QString executable = QStringLiteral(KESTROVA_EXECUTABLE);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    QVariantMap dictionary;
    int apiPort = 0;
    int webPort = 0;
    std::unique_ptr<QProcess> stack;
    std::unique_ptr<QProcess> app;
    QStringList stackArguments;
    const QString anonKey = QStringLiteral("e2e-anon-key");

    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty("KESTROVA_TEST_MIC_FIFO"))
            KESTROVA_SKIP_MISSING() << "needs the test services (scripts/with-test-services.sh)";
        apiPort = freePort();
        webPort = freePort();
        const QString suffix = QString::number(QCoreApplication::applicationPid()) + QString::number(quintptr(this) % 100000);
        dictionary = {
            {"CFBundleIdentifier", QStringLiteral("com.corvanlab.kestrovaup") + suffix},
            {"KestrovaSupabaseURL", QStringLiteral("http://127.0.0.1:%1").arg(apiPort)},
            {"KestrovaBackendBaseURL", QStringLiteral("http://127.0.0.1:%1/functions/v1").arg(apiPort)},
            {"KestrovaWebBaseURL", QStringLiteral("http://127.0.0.1:%1").arg(webPort)},
            {"KestrovaSupabaseAnonKey", anonKey},
        };
        const QString infoFile = root.filePath(QStringLiteral("Info.json"));
        QFile info(infoFile);
        ASSERT_TRUE(info.open(QIODevice::WriteOnly));
        info.write(QJsonDocument(QJsonObject::fromVariantMap(dictionary)).toJson());
        info.close();
        for (const auto& [name, sub] : {std::pair{"XDG_DATA_HOME", "data"}, {"XDG_CONFIG_HOME", "config"}, {"TMPDIR", "tmp"}}) {
            const QString path = root.filePath(QString::fromLatin1(sub));
            QDir().mkpath(path);
            environment.insert(QString::fromLatin1(name), path);
            qputenv(name, path.toUtf8());
        }
        environment.insert(QStringLiteral("KESTROVA_INFO_FILE"), infoFile);
        environment.insert(QStringLiteral("KESTROVA_UPLOAD_POLLING_INTERVAL_MS"), QStringLiteral("400"));
        environment.remove(QStringLiteral("DISPLAY"));
        environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
        environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
    }

    void TearDown() override
    {
        stopApp();
        stopStack();
        qunsetenv("TMPDIR");
    }

    AppConfiguration configuration() const { return AppConfiguration::fromDictionary(dictionary); }
    virtual QString stackDataDirectory() const { return root.filePath(QStringLiteral("devstack")); }
    QString outputDirectory() const { return root.filePath(QStringLiteral("recordings")); }
    QString queueFile() const { return configuration().appSupportDirectory() + QStringLiteral("/pending_uploads.json"); }
    PendingUploadJobs queued() const { return PendingUploadStore(configuration().appSupportDirectory()).load(); }

    // The development stack.
    void startStack(const QStringList& extra = {})
    {
        stackArguments = QStringList{QStringLiteral("--data-dir"), stackDataDirectory(),
            QStringLiteral("--port"), QString::number(apiPort), QStringLiteral("--web-port"), QString::number(webPort),
            QStringLiteral("--anon-key"), anonKey, QStringLiteral("--quiet")} + extra;
        restartStack();
    }
    void restartStack()
    {
        stack = std::make_unique<QProcess>();
        stack->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        stack->start(QStringLiteral(KESTROVA_DEVSTACK_BINARY), stackArguments);
        ASSERT_TRUE(stack->waitForStarted());
        httplib::Client client("127.0.0.1", apiPort);
        ASSERT_TRUE(processEventsUntil([&] { return client.Get("/health") != nullptr; }, 20000));
    }
    void stopStack()
    {
        if (!stack)
            return;
        stack->terminate();
        if (!stack->waitForFinished(10000))
            stack->kill();
        stack->waitForFinished();
        stack.reset();
    }
    void admin(const std::string& path, const QJsonObject& body = {})
    {
        httplib::Client client("127.0.0.1", apiPort);
        const auto reply = client.Post(path, QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString(), "application/json");
        ASSERT_TRUE(reply && reply->status == 200) << path << " " << (reply ? reply->body : std::string("no answer"));
    }
    void setFaults(int delayMs, double failRate)
    {
        admin("/admin/faults", QJsonObject{{"delay_ms", delayMs}, {"fail_rate", failRate}, {"fail_status", 503}});
    }

    // Signs in through the stack's sign-in page and token exchange, and
    // stores the tokens where the application finds them.
    SessionTokens signIn(const QString& email = QStringLiteral("uploads@example.test"))
    {
        const std::string verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
        const std::string challenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";
        httplib::Client web("127.0.0.1", webPort);
        const auto login = web.Post("/login",
            "email=" + QUrl::toPercentEncoding(email).toStdString() + "&next=kestrova%3A%2F%2Fauth%2Fcallback"
                + "&app_pkce_state=s1&app_pkce_code_challenge=" + challenge + "&app_pkce_code_challenge_method=S256",
            "application/x-www-form-urlencoded");
        EXPECT_TRUE(login && login->status == 303);
        if (!login)
            return {};
        const QUrlQuery query(QUrl(QString::fromStdString(login->get_header_value("Location"))).query());
        httplib::Client api("127.0.0.1", apiPort);
        const QJsonObject body{{"auth_code", query.queryItemValue(QStringLiteral("code"))}, {"code_verifier", QString::fromStdString(verifier)}};
        const auto exchanged = api.Post("/auth/v1/token?grant_type=pkce",
            httplib::Headers{{"apikey", anonKey.toStdString()}, {"authorization", "Bearer " + anonKey.toStdString()}},
            QJsonDocument(body).toJson().toStdString(), "application/json");
        EXPECT_TRUE(exchanged && exchanged->status == 200);
        if (!exchanged)
            return {};
        const QJsonObject tokens = QJsonDocument::fromJson(QByteArray::fromStdString(exchanged->body)).object();
        SessionTokens session{tokens.value("access_token").toString(), tokens.value("refresh_token").toString(),
            QDateTime::fromSecsSinceEpoch(qint64(tokens.value("expires_at").toDouble()), Qt::UTC), email};
        AuthSessionStore(KeychainStore(configuration().keychainService)).save(session);
        return session;
    }

    void prepareSettings(bool summaries = true)
    {
        SettingsStore store(configuration());
        AppSettings settings = store.load();
        settings.outputDirectory = outputDirectory();
        settings.hasAcceptedRecordingConsentNotice = true;
        settings.automaticallyCheckForUpdates = false;
        settings.generateSummaryAfterTranscription = summaries;
        store.save(settings);
    }

    // A finished recording in its session folder and its job in the queue
    // file, as a stopped recording leaves them.
    PendingUploadJob queueRecording(const QString& audio, const QString& name = QStringLiteral("10-00-00"), bool summaries = true)
    {
        const QDateTime startedAt = QDateTime::fromString(QStringLiteral("2026-01-01T10:00:00Z"), Qt::ISODate);
        const auto paths = RecordingSessionPaths::forDirectory(outputDirectory() + QStringLiteral("/2026-01-01/") + name, startedAt);
        QDir().mkpath(paths.artifactsDirectory);
        QFile::copy(audio, paths.stereoURL);
        PendingUploadJob job;
        job.id = QUuid::createUuid();
        job.sessionDirectoryPath = paths.directory;
        job.exportFilePath = paths.stereoURL;
        job.audioDurationSeconds = 4.5;
        job.startedAt = startedAt;
        job.stoppedAt = startedAt.addSecs(5);
        job.stopReason = RecordingStopReason::manual;
        job.transcriptJSONPath = paths.transcriptJSONURL;
        if (summaries) {
            job.transcriptTextPath = paths.transcriptTextURL;
            job.summaryTextPath = paths.summaryTextURL;
            job.noteTextPath = paths.noteTextURL;
        } else {
            job.transcriptTextPath = paths.directory + QStringLiteral("/transcript.txt");
        }
        PendingUploadJobs jobs = queued();
        jobs.append(job);
        PendingUploadStore(configuration().appSupportDirectory()).save(jobs);
        return job;
    }

    // kestrova --headless
    void startApp(const QProcessEnvironment& extra = {})
    {
        app = std::make_unique<QProcess>();
        QProcessEnvironment env = environment;
        for (const QString& key : extra.keys())
            env.insert(key, extra.value(key));
        app->setProcessEnvironment(env);
        app->setProcessChannelMode(QProcess::ForwardedChannels);
        app->start(executable, {QStringLiteral("--headless")});
        ASSERT_TRUE(app->waitForStarted());
    }
    void stopApp()
    {
        if (!app)
            return;
        app->terminate();
        if (!app->waitForFinished(15000))
            app->kill();
        app->waitForFinished();
        app.reset();
    }
    void killApp()
    {
        ::kill(pid_t(app->processId()), SIGKILL);
        app->waitForFinished();
        app.reset();
    }

    struct Result {
        int exitCode = -1;
        QString out, err;
    };
    Result run(const QStringList& arguments, int timeoutMs = 120000)
    {
        QProcess process;
        process.setProcessEnvironment(environment);
        process.start(executable, arguments);
        Result result;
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

    QString logText() const
    {
        QFile file(QDir(configuration().appSupportDirectory()).filePath(QStringLiteral("logs/app.log")));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
    int logCount(const QString& fragment) const { return int(logText().count(fragment)); }
    bool waitForLog(const QString& fragment, int timeoutMs = 90000, int count = 1)
    {
        return processEventsUntil([&] { return logCount(fragment) >= count; }, timeoutMs);
    }
    bool waitForEmptyQueue(int timeoutMs = 120000)
    {
        return processEventsUntil([&] { return QFile::exists(queueFile()) && queued().isEmpty(); }, timeoutMs);
    }
    std::optional<QUuid> waitForBackendID(const QUuid& job, int timeoutMs = 60000)
    {
        std::optional<QUuid> id;
        processEventsUntil([&] {
            for (const PendingUploadJob& j : queued()) {
                if (j.id == job && j.backendTranscriptionID)
                    id = j.backendTranscriptionID;
            }
            return id.has_value();
        }, timeoutMs);
        return id;
    }

    // What the stack holds: one row per transcription it created.
    struct StackRow {
        QString id, status;
        bool transcriptAcked = false, summaryAcked = false;
    };
    QList<StackRow> stackRows() const
    {
        QList<StackRow> rows;
        sqlite3* db = nullptr;
        const QByteArray path = QDir(stackDataDirectory()).filePath(QStringLiteral("devstack.sqlite3")).toUtf8();
        if (sqlite3_open_v2(path.constData(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            sqlite3_close(db);
            return rows;
        }
        sqlite3_busy_timeout(db, 5000);
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db, "SELECT id, status, transcript_acked, summary_acked FROM transcriptions ORDER BY created_at", -1,
            &statement, nullptr);
        while (statement && sqlite3_step(statement) == SQLITE_ROW) {
            rows.append({QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0))),
                QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, 1))),
                sqlite3_column_int(statement, 2) != 0, sqlite3_column_int(statement, 3) != 0});
        }
        sqlite3_finalize(statement);
        sqlite3_close(db);
        return rows;
    }

    static QString read(const QString& path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QStringLiteral("<missing>");
    }

    // The result files a finished speech job leaves.
    void expectSpeechResults(const PendingUploadJob& job)
    {
        const QString transcript = read(*job.transcriptTextPath);
        EXPECT_TRUE(transcript.contains(QStringLiteral("local: ")) || transcript.contains(QStringLiteral("remote: ")))
            << transcript.toStdString();
        const QJsonObject json = QJsonDocument::fromJson(read(*job.transcriptJSONPath).toUtf8()).object();
        EXPECT_EQ(json.value(QStringLiteral("status")).toString(), QStringLiteral("completed"));
        EXPECT_EQ(json.value(QStringLiteral("transcript_text")).toString(), transcript);
        EXPECT_FALSE(json.value(QStringLiteral("utterances")).toArray().isEmpty());
        if (job.summaryTextPath) {
            const QString summary = read(*job.summaryTextPath);
            EXPECT_FALSE(summary.trimmed().isEmpty());
            const QString note = read(*job.noteTextPath);
            EXPECT_TRUE(note.startsWith(QStringLiteral("Meeting recording "))) << note.toStdString();
            EXPECT_TRUE(note.contains(QStringLiteral("\nNo description\n\nSummary:\n") + summary + QStringLiteral("\n\nSpeakers:\n")))
                << note.toStdString();
            EXPECT_TRUE(note.contains(QStringLiteral("\nTranscript:\n["))) << note.toStdString();
        }
    }
};

} // namespace kestrova::test
