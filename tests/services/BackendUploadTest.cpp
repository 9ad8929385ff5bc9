#include "common/LogRecorder.h"
#include "ServiceTestSupport.h"

#include "services/BackendClient.h"
#include "services/BackendError.h"
#include "services/TranscriptionUpload.h"
#include "services/URLError.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <gtest/gtest.h>

using namespace kestrova;
using namespace std::chrono_literals;

namespace {

const std::string uploadPath = "/functions/v1/transcriptions";
const std::string createdRecord =
    R"({"id":"11111111-2222-4333-8444-555555555555","status":"queued","source_type":"recording",)"
    R"("audio_duration_seconds":12.1,"summary_mode":"custom","utterances":[]})";

QByteArray randomBytes(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(42);
    generator.fillRange(reinterpret_cast<quint32*>(bytes.data()), size / 4);
    return bytes;
}

QUrl writeFile(const QTemporaryDir& dir, const QString& name, const QByteArray& bytes)
{
    QFile file(dir.filePath(name));
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    EXPECT_EQ(file.write(bytes), bytes.size());
    return QUrl::fromLocalFile(file.fileName());
}

TEST(AudioContentType, ChosenByLowerCasedExtension)
{
    const std::pair<const char*, const char*> cases[] = {
        {"/r/recording_stereo.m4a", "audio/mp4"}, {"/r/RECORDING.M4A", "audio/mp4"}, {"/r/a.mp4", "audio/mp4"},
        {"/r/a.wav", "audio/wav"},                {"/r/a.Wave", "audio/wav"},        {"/r/a.aac", "audio/aac"},
        {"/r/a.flac", "application/octet-stream"}, {"/r/noextension", "application/octet-stream"},
        {"/r.m4a/file", "application/octet-stream"},
    };
    for (const auto& [path, type] : cases)
        EXPECT_EQ(audioContentType(QUrl::fromLocalFile(QString::fromUtf8(path))), QString::fromUtf8(type)) << path;
}

TEST(AudioDurationHeader, RoundedUpAndNeverNegative)
{
    const std::pair<double, const char*> cases[] = {
        {12.1, "13"}, {12.0, "12"}, {0.0, "0"}, {-3.0, "0"}, {-0.4, "0"}, {1e-9, "1"}, {21600.0001, "21601"},
    };
    for (const auto& [seconds, text] : cases)
        EXPECT_EQ(audioDurationHeaderValue(seconds), QString::fromUtf8(text)) << seconds;
    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()})
        EXPECT_THROW(audioDurationHeaderValue(bad), AppError) << bad;
}

TEST(CreateTranscriptionRequest, HeadersInTheirOrder)
{
    const QNetworkRequest request =
        makeCreateTranscriptionRequest(QUrl(QStringLiteral("http://127.0.0.1:54321/functions/v1/")), QStringLiteral("tok"),
                                       QUrl::fromLocalFile(QStringLiteral("/r/a.wav")), 7.5, QStringLiteral("recording"),
                                       SummaryMode::Default, false);
    EXPECT_EQ(request.url(), QUrl(QStringLiteral("http://127.0.0.1:54321/functions/v1/transcriptions")));
    EXPECT_EQ(request.transferTimeout(), 60000);
    const QList<QByteArray> expected{"content-type", "authorization", "x-kestrova-source-type",
                                     "x-kestrova-audio-duration-seconds", "x-kestrova-summary-mode",
                                     "x-kestrova-summary-enabled"};
    EXPECT_EQ(request.rawHeaderList(), expected);
    EXPECT_EQ(request.rawHeader("content-type"), "audio/wav");
    EXPECT_EQ(request.rawHeader("x-kestrova-audio-duration-seconds"), "8");
    EXPECT_EQ(request.rawHeader("x-kestrova-summary-mode"), "default");
    EXPECT_EQ(request.rawHeader("x-kestrova-summary-enabled"), "false");
}

class BackendUploadTest : public ::testing::Test {
protected:
    test::TestHttpServer server;
    QNetworkAccessManager manager;
    BackendClient client{test::serviceConfiguration(server), &manager};
    QTemporaryDir dir;
};

TEST_F(BackendUploadTest, ServerReceivesTheFileBytesAndHeaders)
{
    const QByteArray audio = randomBytes(3 * 1024 * 1024 + 17);
    const QUrl file = writeFile(dir, QStringLiteral("recording_stereo.M4A"), audio);
    server.respond("POST", uploadPath, {201, createdRecord, "application/json", {}});

    const QUuid job = QUuid::fromString(QStringLiteral("6f9619ff-8b86-d011-b42d-00c04fc964ff"));
    const TranscriptionRecord record = test::runTask(
        client.createTranscription("tok-9", file, 12.1, QStringLiteral("recording"), SummaryMode::Custom, true, job));
    EXPECT_EQ(record.id, QUuid::fromString(QStringLiteral("11111111-2222-4333-8444-555555555555")));

    const auto request = server.onlyRequest();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.body.size(), static_cast<size_t>(audio.size()));
    EXPECT_TRUE(request.body == audio.toStdString()) << "uploaded bytes differ from the file";
    EXPECT_EQ(request.header("content-type"), "audio/mp4");
    EXPECT_EQ(request.header("authorization"), "Bearer tok-9");
    EXPECT_EQ(request.header("x-kestrova-source-type"), "recording");
    EXPECT_EQ(request.header("x-kestrova-audio-duration-seconds"), "13");
    EXPECT_EQ(request.header("x-kestrova-summary-mode"), "custom");
    EXPECT_EQ(request.header("x-kestrova-summary-enabled"), "true");
    // The job's id: a repeat after a kill gets the first transcription back.
    EXPECT_EQ(request.header("idempotency-key"), "6F9619FF-8B86-D011-B42D-00C04FC964FF");
}

TEST_F(BackendUploadTest, EmptyFileUploadsAnEmptyBody)
{
    const QUrl file = writeFile(dir, QStringLiteral("empty.wav"), {});
    server.respond("POST", uploadPath, {200, createdRecord, "application/json", {}});
    test::runTask(client.createTranscription("t", file, -1, QStringLiteral("recording"), SummaryMode::Default, false));
    const auto request = server.onlyRequest();
    EXPECT_TRUE(request.body.empty());
    EXPECT_EQ(request.header("content-type"), "audio/wav");
    EXPECT_EQ(request.header("x-kestrova-audio-duration-seconds"), "0");
}

TEST_F(BackendUploadTest, RefusedBeforeSending)
{
    const QUrl file = writeFile(dir, QStringLiteral("a.m4a"), "abc");
    struct Case {
        const char* name;
        QUrl file;
        double duration;
        QString sourceType;
    };
    const Case cases[] = {
        {"NaN", file, std::nan(""), QStringLiteral("recording")},
        {"Infinity", file, std::numeric_limits<double>::infinity(), QStringLiteral("recording")},
        {"MissingFile", QUrl::fromLocalFile(dir.filePath(QStringLiteral("gone.m4a"))), 1, QStringLiteral("recording")},
        {"RemoteURL", QUrl(QStringLiteral("http://example.invalid/a.m4a")), 1, QStringLiteral("recording")},
        {"HeaderInjection", file, 1, QStringLiteral("recording\r\nx-kestrova-summary-enabled: true")},
    };
    for (const Case& c : cases) {
        try {
            test::runTask(client.createTranscription("t", c.file, c.duration, c.sourceType, SummaryMode::Default, false));
            ADD_FAILURE() << c.name << " was sent";
        } catch (const BackendError&) {
            ADD_FAILURE() << c.name << " surfaced as a backend error";
        } catch (const AppError&) {
        }
    }
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(BackendUploadTest, RejectedUploadIsLoggedInUploads)
{
    test::LogRecorder log;
    const QUrl file = writeFile(dir, QStringLiteral("a.m4a"), "abc");
    server.respond("POST", uploadPath, {413, R"({"error":"Payload too large","code":"too_large"})", "application/json", {}});
    const auto error = test::expectThrows<BackendError>(
        client.createTranscription("t", file, 1, QStringLiteral("recording"), SummaryMode::Default, false));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCode(), QStringLiteral("too_large"));
    const QStringList lines = log.linesContaining(QStringLiteral("Backend request failed."));
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.first().startsWith(QStringLiteral("uploads WARN: Backend request failed. method=POST url=")));
}

TEST_F(BackendUploadTest, TimeOutIsIdleTimeNotTotalTime)
{
    // An upload longer than the time-out still succeeds while bytes keep moving:
    // a recording of hours must not fail for taking long.
    const QByteArray audio = randomBytes(24 * 1024 * 1024);
    const QUrl file = writeFile(dir, QStringLiteral("long.m4a"), audio);
    // Shared with the server's thread, which may still be reading when the test ends.
    const auto received = std::make_shared<std::atomic<size_t>>(0);
    server.observeBody("POST", uploadPath, [received](const char*, size_t length) {
        *received += length;
        // About 12 MB/s, so the whole upload takes about two seconds.
        std::this_thread::sleep_for(std::chrono::microseconds(length / 12));
        return true;
    });
    server.respond("POST", uploadPath, {200, createdRecord, "application/json", {}});
    client.setRequestTimeout(1500ms);

    EXPECT_NO_THROW(test::runTask(
        client.createTranscription("t", file, 1, QStringLiteral("recording"), SummaryMode::Default, false)));
    EXPECT_EQ(received->load(), static_cast<size_t>(audio.size()));
}

TEST_F(BackendUploadTest, CancelledMidUploadSurfacesAsCancellation)
{
    const QByteArray audio = randomBytes(48 * 1024 * 1024);
    const QUrl file = writeFile(dir, QStringLiteral("long.m4a"), audio);
    // Shared with the server's thread, which goes on reading after the test
    // body has returned (a local here would be written after its frame is gone).
    const auto received = std::make_shared<std::atomic<size_t>>(0);
    // A slow reader, so the client is still sending when it is cancelled.
    server.observeBody("POST", uploadPath, [received](const char*, size_t length) {
        *received += length;
        std::this_thread::sleep_for(2ms);
        return true;
    });
    server.respond("POST", uploadPath, {200, createdRecord, "application/json", {}});

    TaskHandle handle;
    auto task = client.createTranscription("t", file, 1, QStringLiteral("recording"), SummaryMode::Default, false, QUuid(), handle);
    ASSERT_TRUE(test::processEventsUntil([&] { return received->load() > 0; }, 20000));
    handle.cancel();

    const auto error = test::expectThrows<URLError>(std::move(task));
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->isCancelled());
    EXPECT_LT(received->load(), static_cast<size_t>(audio.size()));
}

} // namespace
