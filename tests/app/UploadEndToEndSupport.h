#pragma once

// The upload pipeline on the real stack: the development stack as a separate
// process on free loopback ports, the Secret Service holding a session
// obtained from the stack's own auth API, and `kestrova --headless`.
#include "common/AppProcessFixture.h"
#include "common/FreePort.h"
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
#include <signal.h>
#include <sqlite3.h>

namespace kestrova::test {

inline bool runQuietly(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.start(program, arguments);
    // Twenty minutes of audio take a while to encode on a loaded machine.
    return process.waitForFinished(10 * 60 * 1000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// Recordings made once per run: a different sentence on each channel (the
// microphone's on the left, the system audio's on the right), and silence.
struct SpeechRecordings {
    QString speech;    // stereo AAC, one sentence on the left, another on the right
    QString silence;   // stereo AAC without a sound
    QString localWav;  // what the microphone hears
    QString remoteWav; // what the system plays
    static const SpeechRecordings& get()
    {
        static SpeechRecordings recordings;
        static QTemporaryDir folder;
        static bool made = false;
        if (!made) {
            made = true;
            recordings.localWav = folder.filePath(QStringLiteral("local.wav"));
            recordings.remoteWav = folder.filePath(QStringLiteral("remote.wav"));
            speak(localSentence(), recordings.localWav);
            speak(remoteSentence(), recordings.remoteWav);
            recordings.speech = folder.filePath(QStringLiteral("speech.m4a"));
            runQuietly(QStringLiteral("ffmpeg"), {QStringLiteral("-nostdin"), QStringLiteral("-y"), QStringLiteral("-loglevel"),
                QStringLiteral("error"), QStringLiteral("-i"), recordings.localWav, QStringLiteral("-i"), recordings.remoteWav,
                QStringLiteral("-filter_complex"),
                QStringLiteral("[0:a]aresample=48000[l];[1:a]aresample=48000[r];[l][r]join=inputs=2:channel_layout=stereo"),
                QStringLiteral("-c:a"), QStringLiteral("aac"), QStringLiteral("-b:a"), QStringLiteral("128k"), recordings.speech});
            recordings.silence = folder.filePath(QStringLiteral("silence.m4a"));
            runQuietly(QStringLiteral("ffmpeg"), {QStringLiteral("-nostdin"), QStringLiteral("-y"), QStringLiteral("-loglevel"),
                QStringLiteral("error"), QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                QStringLiteral("anullsrc=r=48000:cl=stereo"), QStringLiteral("-t"), QStringLiteral("3"), QStringLiteral("-c:a"),
                QStringLiteral("aac"), QStringLiteral("-b:a"), QStringLiteral("128k"), recordings.silence});
        }
        return recordings;
    }
    // The recogniser is sensitive to tiny changes of its input (where the
    // speech starts within a 10 ms frame, its level, the encoder): these
    // sentences were chosen because it finds words of each (at least one of
    // the first, three of the second) however they are shifted, scaled or
    // encoded, where a sentence about the weather and a train came out without
    // any of its words in a third of the cases.
    static QString localSentence() { return QStringLiteral("The project is going well, and the meeting is tomorrow morning."); }
    static QString remoteSentence() { return QStringLiteral("My computer needs a new battery and a bigger screen."); }
    // Words of each sentence the recogniser is known to find.
    static QStringList localWords() { return {"project", "going", "well", "meeting", "tomorrow", "morning"}; }
    static QStringList remoteWords() { return {"computer", "battery", "bigger", "screen"}; }
    static void speak(const QString& sentence, const QString& wav)
    {
        runQuietly(QStringLiteral("espeak-ng"), {QStringLiteral("-v"), QStringLiteral("en-us"), QStringLiteral("-s"),
            QStringLiteral("140"), QStringLiteral("-w"), wav, sentence});
    }
    // The two sentences, then twenty minutes of faint noise (about 20 MB): far
    // larger than the socket buffers, so an upload is still sending when the
    // application is killed.
    static QString speechLong()
    {
        static QTemporaryDir folder;
        static QString path;
        if (path.isEmpty()) {
            path = folder.filePath(QStringLiteral("speech-long.m4a"));
            runQuietly(QStringLiteral("ffmpeg"), {QStringLiteral("-nostdin"), QStringLiteral("-y"), QStringLiteral("-loglevel"),
                QStringLiteral("error"), QStringLiteral("-i"), get().speech, QStringLiteral("-f"), QStringLiteral("lavfi"),
                QStringLiteral("-t"), QStringLiteral("1250"), QStringLiteral("-i"),
                QStringLiteral("anoisesrc=amplitude=0.002:sample_rate=48000,pan=stereo|c0=c0|c1=c0"), QStringLiteral("-filter_complex"),
                QStringLiteral("[0:a][1:a]concat=n=2:v=0:a=1"), QStringLiteral("-c:a"),
                QStringLiteral("aac"), QStringLiteral("-b:a"), QStringLiteral("128k"), path});
        }
        return path;
    }
};

class UploadEndToEndFixture : public AppProcessFixture {
protected:
    int apiPort = 0;
    int webPort = 0;
    std::unique_ptr<QProcess> stack;
    QStringList stackArguments;
    const QString anonKey = QStringLiteral("e2e-anon-key");

    void SetUp() override
    {
        if (!testServicesRun())
            KESTROVA_SKIP_MISSING() << "needs the test services (scripts/with-test-services.sh)";
        const QList<int> ports = freeLoopbackPorts(2);
        ASSERT_EQ(ports.size(), 2);
        apiPort = ports[0];
        webPort = ports[1];
        ASSERT_NO_FATAL_FAILURE(useDictionary({
            {"CFBundleIdentifier", uniqueIdentifier(QStringLiteral("com.corvanlab.kestrovaup"))},
            {"KestrovaSupabaseURL", QStringLiteral("http://127.0.0.1:%1").arg(apiPort)},
            {"KestrovaBackendBaseURL", QStringLiteral("http://127.0.0.1:%1/functions/v1").arg(apiPort)},
            {"KestrovaWebBaseURL", QStringLiteral("http://127.0.0.1:%1").arg(webPort)},
            {"KestrovaSupabaseAnonKey", anonKey},
        }));
        environment.insert(QStringLiteral("KESTROVA_UPLOAD_POLLING_INTERVAL_MS"), QStringLiteral("400"));
    }

    void TearDown() override
    {
        AppProcessFixture::TearDown();
        stopStack();
    }

    virtual QString stackDataDirectory() const { return root.filePath(QStringLiteral("devstack")); }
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

    // Whether a line of `speaker` in the transcript holds one of `words`.
    static bool speakerSaidOneOf(const QString& transcript, const QString& speaker, const QStringList& words)
    {
        for (const QString& line : transcript.split(QLatin1Char('\n'))) {
            if (!line.startsWith(speaker + QStringLiteral(": ")))
                continue;
            for (const QString& word : words) {
                if (line.contains(word, Qt::CaseInsensitive))
                    return true;
            }
        }
        return false;
    }

    // The result files a finished speech job leaves.
    void expectSpeechResults(const PendingUploadJob& job)
    {
        const QString transcript = read(*job.transcriptTextPath);
        // Each side's sentence under its own speaker: a dropped or swapped
        // channel shows here.
        EXPECT_TRUE(speakerSaidOneOf(transcript, QStringLiteral("local"), SpeechRecordings::localWords()))
            << transcript.toStdString();
        EXPECT_TRUE(speakerSaidOneOf(transcript, QStringLiteral("remote"), SpeechRecordings::remoteWords()))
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
