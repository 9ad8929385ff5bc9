/*
 * Tests the backend client against a local scripted HTTP server. It covers how requests are built
 * (address joining, bearer header, JSON bodies), how transcription, summary and profile answers
 * are decoded, and how refused answers become a BackendError with exactly one warning log line. It
 * also checks that transport failures, cancellation, timeouts and redirects come out as URLError
 * or other AppError types rather than backend errors. Each fixture test owns a server, a network
 * manager, a client configured for that server and a LogRecorder. The server records every
 * request, so tests can read headers and bodies or confirm that nothing was sent.
 */
#include "common/LogRecorder.h"
#include "ServiceTestSupport.h"

#include "foundation/DateFormatting.h"
#include "services/BackendClient.h"
#include "services/BackendError.h"
#include "services/DecodingError.h"
#include "services/URLError.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <gtest/gtest.h>

using namespace kestrova;
using namespace std::chrono_literals;

namespace {

const QUuid transcriptionID = QUuid::fromString(QStringLiteral("6f1c2a4e-8b3d-4c5a-9e7f-0a1b2c3d4e5f"));
// The JSON carries the id in lowercase, but the route is registered with the uppercase form, so
// the tests require the client to put the UUID in the path in uppercase.
const std::string transcriptionPath = "/functions/v1/transcriptions/6F1C2A4E-8B3D-4C5A-9E7F-0A1B2C3D4E5F";

// A minimal transcription record that decodes. extra goes in just before the closing brace: an
// empty string drops utterances, and other callers add their own fields after a leading comma.
std::string recordJson(const std::string& extra = R"(,"utterances":[{"speaker_key":"A","text":"Hello"}])")
{
    return R"({"id":"6f1c2a4e-8b3d-4c5a-9e7f-0a1b2c3d4e5f","status":"queued","source_type":"recording",)"
           R"("audio_duration_seconds":12.5,"summary_mode":"default")"
        + extra + "}";
}

// Profile body with a chosen created_at. custom is inserted as raw JSON, so callers pass null or
// an already quoted string.
std::string profileJson(const std::string& createdAt, const std::string& custom = "null")
{
    return R"({"id":"0d9c8b7a-6f5e-4d3c-2b1a-0f9e8d7c6b5a","created_at":")" + createdAt
        + R"(","updated_at":"2026-03-14T09:26:53Z","built_in_default_summary_prompt":"Summarise the call.",)"
          R"("custom_default_summary_prompt":)"
        + custom + "}";
}

// A body that is not a JSON object parses to an empty object, which then fails the key checks
// instead of throwing.
QJsonObject jsonBody(const test::RecordedRequest& request)
{
    return QJsonDocument::fromJson(QByteArray::fromStdString(request.body)).object();
}

class BackendClientTest : public ::testing::Test {
protected:
    test::TestHttpServer server;
    QNetworkAccessManager manager;
    // Built after server and manager because it takes the server's address and the manager's
    // pointer.
    BackendClient client{test::serviceConfiguration(server), &manager};
    // One recorder per fixture instance; the exact line counts below rely on it holding only this
    // test's lines.
    test::LogRecorder log;

    // Full address text in the form the client logs it, used to build expected log lines.
    QString urlText(const std::string& path) const { return server.url(QString::fromStdString(path)).toString(); }
};

// --- Status mapping and the failure log line ---------------------------------

struct StatusCase {
    const char* name;
    int status;
    const char* contentType;
    const char* body;
    BackendError::Kind kind;
    const char* message;
    // Empty when the body does not have the error shape.
    std::optional<QString> code;
    // Empty for the unauthorized cases, which carry no status code.
    std::optional<int> statusCode;
    // Category prefix expected at the start of the log line.
    const char* logCategory;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const StatusCase& c, std::ostream* os)
{
    *os << c.name;
}

class BackendStatusMapping : public BackendClientTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(BackendStatusMapping, RefusedAnswerBecomesBackendErrorAndOneLogLine)
{
    const StatusCase& c = GetParam();
    server.respond("GET", transcriptionPath, {c.status, c.body, c.contentType, {}});

    const auto error = test::expectThrows<BackendError>(client.fetchTranscription("token-1", transcriptionID));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), c.kind);
    EXPECT_EQ(error->description(), QString::fromUtf8(c.message));
    EXPECT_EQ(error->errorCode(), c.code);
    EXPECT_EQ(error->statusCode(), c.statusCode);

    // Exactly one failure line per refused request, so both a repeated line and a missing one
    // fail.
    const QStringList lines = log.linesContaining(QStringLiteral("Backend request failed."));
    ASSERT_EQ(lines.size(), 1);
    // An empty body is logged as the marker <empty>, and the expected line is built the same way.
    const QString expectedBody = QString::fromUtf8(c.body).isEmpty() ? QStringLiteral("<empty>") : QString::fromUtf8(c.body);
    EXPECT_EQ(lines.first(), QStringLiteral("%1 WARN: Backend request failed. method=GET url=%2 status=%3 body=%4")
                                 .arg(QString::fromUtf8(c.logCategory), urlText(transcriptionPath))
                                 .arg(c.status)
                                 .arg(expectedBody));
}

// A JSON body with a string error supplies the message, and a string code is kept. HTML, an empty
// body or a numeric code falls back to "Request failed with status N". 401 and 403 become
// Unauthorized without a status code and are logged under auth. Every other status here, 404
// included, is a Server error logged under uploads for this transcription route.
INSTANTIATE_TEST_SUITE_P(
    Statuses, BackendStatusMapping,
    ::testing::Values(
        StatusCase{"ServerJsonError", 500, "application/json", R"({"error":"Transcription worker crashed","code":"worker_crash"})",
                   BackendError::Kind::Server, "Transcription worker crashed", QStringLiteral("worker_crash"), 500, "uploads"},
        StatusCase{"BadGatewayHtml", 502, "text/html", "<html><body>Bad gateway</body></html>", BackendError::Kind::Server,
                   "Request failed with status 502", std::nullopt, 502, "uploads"},
        StatusCase{"Unauthorized", 401, "application/json", R"({"error":"JWT expired"})", BackendError::Kind::Unauthorized,
                   "Unauthorized", std::nullopt, std::nullopt, "auth"},
        // The body of a 403 is never decoded, even when it has the error shape.
        StatusCase{"Forbidden", 403, "application/json", R"({"error":"Forbidden","code":"forbidden"})",
                   BackendError::Kind::Unauthorized, "Unauthorized", std::nullopt, std::nullopt, "auth"},
        StatusCase{"NotFoundIsServer", 404, "application/json", R"({"error":"backend transcription no longer exists"})",
                   BackendError::Kind::Server, "backend transcription no longer exists", std::nullopt, 404, "uploads"},
        // A numeric "code" is not the error shape.
        StatusCase{"NumericCode", 422, "application/json", R"({"error":"Bad input","code":7})", BackendError::Kind::Server,
                   "Request failed with status 422", std::nullopt, 422, "uploads"},
        StatusCase{"EmptyBody", 503, "", "", BackendError::Kind::Server, "Request failed with status 503", std::nullopt,
                   503, "uploads"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BackendClientTest, FailureOutsideTranscriptionsIsLoggedAsAuth)
{
    server.respond("GET", "/functions/v1/app-user", {500, R"({"error":"boom"})", "application/json", {}});
    const auto error = test::expectThrows<BackendError>(client.fetchAppUser("token-1"));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->statusCode(), 500);
    // The same 500 on the app-user route is logged under auth, so the category follows the route
    // and not only the status; a short body is logged as it is.
    EXPECT_EQ(log.linesContaining(QStringLiteral("Backend request failed.")),
              QStringList{QStringLiteral("auth WARN: Backend request failed. method=GET url=%1 status=500 body={\"error\":\"boom\"}")
                              .arg(urlText("/functions/v1/app-user"))});
}

// Raw body served with the failure and the text expected after body= in the log line.
struct LoggedBodyCase {
    const char* name;
    QByteArray body;
    QString logged;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const LoggedBodyCase& c, std::ostream* os)
{
    *os << c.name;
}

class LoggedBody : public BackendClientTest, public ::testing::WithParamInterface<LoggedBodyCase> {};

TEST_P(LoggedBody, IsShortenedAndScrubbed)
{
    // Uses the acknowledgement POST route so that the log line also shows a method other than GET.
    server.respond("POST", transcriptionPath + "/transcript/ack", {500, GetParam().body.toStdString(), "text/plain", {}});
    test::expectThrows<BackendError>(client.acknowledgeTranscriptPersistence("token-1", transcriptionID));
    const QStringList lines = log.linesContaining(QStringLiteral("Backend request failed."));
    ASSERT_EQ(lines.size(), 1);
    // Only the end of the line is compared, since the body is its last field.
    EXPECT_TRUE(lines.first().endsWith(QStringLiteral(" status=500 body=") + GetParam().logged)) << lines.first().toStdString();
    EXPECT_TRUE(lines.first().contains(QStringLiteral("method=POST ")));
}

// Bodies over 240 characters are cut to 237 plus ..., 240 in all, and exactly 240 stays whole.
// Leading and trailing whitespace is removed and inner line breaks become single spaces. A blank
// body or one that is not valid UTF-8 logs as <empty>, and the text after Bearer becomes
// <redacted>. In the emoji case the limit counts characters: 237 emoji take 474 UTF-16 units, so
// cutting by QString length would split pairs.
INSTANTIATE_TEST_SUITE_P(
    Bodies, LoggedBody,
    ::testing::Values(
        LoggedBodyCase{"ThreeHundredCharacters", QByteArray(300, 'x'), QString(237, QLatin1Char('x')) + QStringLiteral("...")},
        LoggedBodyCase{"Exactly240", QByteArray(240, 'y'), QString(240, QLatin1Char('y'))},
        LoggedBodyCase{"LineFeedsAndEnds", "\n  first line\nsecond line \n\n", QStringLiteral("first line second line")},
        LoggedBodyCase{"BlankIsEmpty", " \n \n", QStringLiteral("<empty>")},
        LoggedBodyCase{"InvalidUtf8IsEmpty", QByteArray("\xff\xfe\xfd oops"), QStringLiteral("<empty>")},
        // Cut by characters, not bytes: 300 two-byte characters.
        LoggedBodyCase{"MultiByte", QString(300, QChar(0x00e9)).toUtf8(), QString(237, QChar(0x00e9)) + QStringLiteral("...")},
        // Characters outside the basic plane are never cut in half.
        LoggedBodyCase{"Emoji", QString::fromUtf8("\xF0\x9F\x98\x80").repeated(300).toUtf8(),
                       QString::fromUtf8("\xF0\x9F\x98\x80").repeated(237) + QStringLiteral("...")},
        LoggedBodyCase{"BearerScrubbed", "upstream said Bearer abc.def-ghi", QStringLiteral("upstream said Bearer <redacted>")}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Addresses, headers and bodies --------------------------------------------

TEST(BackendAddressJoining, BaseWithOrWithoutSlashGivesOneSlash)
{
    test::TestHttpServer server;
    QNetworkAccessManager manager;
    // Bases with zero, one and two trailing slashes must all reach the same route; a doubled slash
    // would miss it.
    for (const QString& base : {QStringLiteral("/functions/v1"), QStringLiteral("/functions/v1/"), QStringLiteral("/functions/v1//")}) {
        BackendClient client(test::serviceConfiguration(server, base), &manager);
        server.respond("GET", transcriptionPath, {200, recordJson(), "application/json", {}});
        EXPECT_EQ(test::runTask(client.fetchTranscription("t", transcriptionID)).id, transcriptionID) << base.toStdString();
    }
    // Three requests for three clients confirms that each sent exactly one.
    EXPECT_EQ(server.requestCount(), 3u);
}

TEST_F(BackendClientTest, GetSendsBearerAndNoContentType)
{
    server.respond("GET", transcriptionPath, {200, recordJson(), "application/json", {}});
    const TranscriptionRecord record = test::runTask(client.fetchTranscription("token-abc", transcriptionID));

    const auto request = server.onlyRequest();
    EXPECT_EQ(request.header("authorization"), "Bearer token-abc");
    // A GET carries no body, so no content-type header goes with it.
    EXPECT_FALSE(request.hasHeader("content-type"));
    EXPECT_EQ(record.id, transcriptionID);
    EXPECT_EQ(record.status, QStringLiteral("queued"));
    EXPECT_EQ(record.sourceType, QStringLiteral("recording"));
    EXPECT_DOUBLE_EQ(record.audioDurationSeconds, 12.5);
    EXPECT_EQ(record.utterances, (QList<TranscriptUtterance>{{QStringLiteral("A"), QStringLiteral("Hello")}}));
    // transcript_text is absent from the JSON and decodes to an empty optional.
    EXPECT_FALSE(record.transcriptText.has_value());
}

TEST_F(BackendClientTest, AcknowledgementsSendNoBodyAndIgnoreTheAnswer)
{
    // One answer is a 200 that is not JSON and the other a 204 with no body. Neither may fail,
    // because acknowledgements do not read the answer.
    server.respond("POST", transcriptionPath + "/transcript/ack", {200, "not json at all", "text/plain", {}});
    server.respond("POST", transcriptionPath + "/summary/ack", {204, "", "", {}});
    test::runTask(client.acknowledgeTranscriptPersistence("tok", transcriptionID));
    test::runTask(client.acknowledgeSummaryDelivery("tok", transcriptionID));

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& request : requests) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.header("authorization"), "Bearer tok");
        EXPECT_FALSE(request.hasHeader("content-type")) << request.path;
        EXPECT_TRUE(request.body.empty()) << request.path;
    }
    // Recorded order follows call order, since each call runs to completion before the next
    // starts.
    EXPECT_EQ(requests[1].path, transcriptionPath + "/summary/ack");
}

struct RecordShapeCase {
    const char* name;
    std::string json;
    bool decodes;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const RecordShapeCase& c, std::ostream* os)
{
    *os << c.name;
}

class TranscriptionRecordShape : public BackendClientTest, public ::testing::WithParamInterface<RecordShapeCase> {};

TEST_P(TranscriptionRecordShape, DecodesOnlyWhenComplete)
{
    server.respond("GET", transcriptionPath, {200, GetParam().json, "application/json", {}});
    // EXPECT_NO_THROW catches any exception, so a transport failure would also fail this branch.
    if (GetParam().decodes)
        EXPECT_NO_THROW(test::runTask(client.fetchTranscription("t", transcriptionID)));
    else
        test::expectThrows<DecodingError>(client.fetchTranscription("t", transcriptionID));
}

// utterances must be present and an array: empty is allowed, null is not, and each utterance needs
// text. Optional fields may be null or absent but not of another type. summary_mode must be a
// known value, so brief fails while default and custom decode. id must parse as a UUID. A body
// that is not JSON fails as a DecodingError.
INSTANTIATE_TEST_SUITE_P(
    Records, TranscriptionRecordShape,
    ::testing::Values(
        RecordShapeCase{"WithoutUtterances", recordJson(""), false},
        RecordShapeCase{"EmptyUtterances", recordJson(R"(,"utterances":[])"), true},
        RecordShapeCase{"NullUtterances", recordJson(R"(,"utterances":null)"), false},
        RecordShapeCase{"UtteranceWithoutText", recordJson(R"(,"utterances":[{"speaker_key":"A"}])"), false},
        RecordShapeCase{"NullOptionals", recordJson(R"(,"utterances":[],"transcript_text":null,"error_code":null)"), true},
        RecordShapeCase{"WrongTypeOptional", recordJson(R"(,"utterances":[],"transcript_text":5)"), false},
        RecordShapeCase{"UnknownSummaryMode",
                        R"({"id":"6f1c2a4e-8b3d-4c5a-9e7f-0a1b2c3d4e5f","status":"completed","source_type":"recording",)"
                        R"("audio_duration_seconds":1,"summary_mode":"brief","utterances":[]})",
                        false},
        RecordShapeCase{"BadId", R"({"id":"not-a-uuid","status":"completed","source_type":"recording",)"
                                 R"("audio_duration_seconds":1,"summary_mode":"custom","utterances":[]})",
                        false},
        RecordShapeCase{"NotJson", "<html></html>", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BackendClientTest, CompletedRecordCarriesEveryField)
{
    // The id is uppercase here, unlike the other records, and audio_duration_seconds is an
    // integer; both must still decode.
    server.respond("GET", transcriptionPath,
                   {200,
                    R"({"id":"6F1C2A4E-8B3D-4C5A-9E7F-0A1B2C3D4E5F","status":"completed","source_type":"import",)"
                    R"("audio_duration_seconds":3600,"summary_mode":"custom","summary_prompt":"Be brief",)"
                    R"("transcript_text":"Hi there","summary_text":"A greeting","utterances":[)"
                    R"({"speaker_key":"mic","text":"Hi"},{"speaker_key":"system_1","text":"there"}],)"
                    R"("error_code":"no_speech_detected","error_message":"No speech was detected"})",
                    "application/json",
                    {}});
    const TranscriptionRecord record = test::runTask(client.fetchTranscription("t", transcriptionID));
    EXPECT_EQ(record.summaryMode, SummaryMode::Custom);
    EXPECT_EQ(record.summaryPrompt, QStringLiteral("Be brief"));
    EXPECT_EQ(record.transcriptText, QStringLiteral("Hi there"));
    EXPECT_EQ(record.summaryText, QStringLiteral("A greeting"));
    ASSERT_EQ(record.utterances.size(), 2);
    EXPECT_EQ(record.utterances[1].speakerKey, QStringLiteral("system_1"));
    // error_code and error_message next to a completed status are still read.
    EXPECT_EQ(record.errorCode, QStringLiteral("no_speech_detected"));
    EXPECT_EQ(record.errorMessage, QStringLiteral("No speech was detected"));
}

// --- Summary ------------------------------------------------------------------

TEST_F(BackendClientTest, SummaryRequestWithCallDetails)
{
    server.respond("POST", transcriptionPath + "/summary",
                   {200, R"({"summary_text":"Short summary","error_code":"partial","error_message":"Cut short"})", "application/json", {}});
    // The arguments after the utterances are title, description and a speaker-name map keyed by
    // speaker key.
    const auto response = test::runTask(client.generateSummary(
        "tok", transcriptionID, "Hello there", {{QStringLiteral("A"), QStringLiteral("Hello")}, {QStringLiteral("B"), QStringLiteral("there")}},
        QStringLiteral("Weekly sync"), QStringLiteral("Team call"), {{QStringLiteral("A"), QStringLiteral("Ana")}}));

    EXPECT_EQ(response.summaryText, QStringLiteral("Short summary"));
    EXPECT_EQ(response.errorCode, QStringLiteral("partial"));
    EXPECT_EQ(response.errorMessage, QStringLiteral("Cut short"));

    const auto request = server.onlyRequest();
    // A request with a JSON body carries the JSON content type, unlike the GET and the
    // acknowledgements.
    EXPECT_EQ(request.header("content-type"), "application/json");
    EXPECT_EQ(request.header("authorization"), "Bearer tok");
    const QJsonObject body = jsonBody(request);
    EXPECT_EQ(body.value("transcript_text").toString(), QStringLiteral("Hello there"));
    EXPECT_EQ(body.value("title").toString(), QStringLiteral("Weekly sync"));
    EXPECT_EQ(body.value("description").toString(), QStringLiteral("Team call"));
    // speaker_names goes out as an object from speaker key to name, and each utterance as an
    // object with speaker_key and text.
    EXPECT_EQ(body.value("speaker_names").toObject(), (QJsonObject{{"A", "Ana"}}));
    const QJsonArray utterances = body.value("utterances").toArray();
    ASSERT_EQ(utterances.size(), 2);
    EXPECT_EQ(utterances[1].toObject(), (QJsonObject{{"speaker_key", "B"}, {"text", "there"}}));
}

TEST_F(BackendClientTest, SummaryRequestWithoutCallDetailsLeavesKeysOut)
{
    server.respond("POST", transcriptionPath + "/summary", {200, R"({"summary_text":"S"})", "application/json", {}});
    // With nullopt title and description their keys are left out entirely, while empty speaker
    // names and utterances are still sent as an empty object and an empty array.
    const auto response = test::runTask(client.generateSummary("tok", transcriptionID, "T", {}, std::nullopt, std::nullopt, {}));
    // An answer with only summary_text leaves the error fields empty.
    EXPECT_FALSE(response.errorCode.has_value());

    const QJsonObject body = jsonBody(server.onlyRequest());
    EXPECT_FALSE(body.contains("title"));
    EXPECT_FALSE(body.contains("description"));
    ASSERT_TRUE(body.value("speaker_names").isObject());
    EXPECT_TRUE(body.value("speaker_names").toObject().isEmpty());
    EXPECT_TRUE(body.value("utterances").isArray());
}

TEST_F(BackendClientTest, SummaryResponseWithoutTextFailsToDecode)
{
    // summary_text is required; error fields alone are not a valid answer.
    server.respond("POST", transcriptionPath + "/summary", {200, R"({"error_code":"x"})", "application/json", {}});
    test::expectThrows<DecodingError>(client.generateSummary("tok", transcriptionID, "T", {}, std::nullopt, std::nullopt, {}));
}

// --- Profile and prompt -------------------------------------------------------

TEST_F(BackendClientTest, ProfileDatesInEveryAcceptedForm)
{
    const QDateTime expected(QDate(2026, 3, 14), QTime(9, 26, 53), Qt::UTC);
    // All four date forms must give the same UTC instant for created_at.
    for (const char* form : {"2026-03-14T09:26:53.000Z", "2026-03-14T09:26:53Z", "2026-03-14 09:26:53.000000+00:00",
                             "2026-03-14 09:26:53+00:00"}) {
        server.respond("GET", "/functions/v1/app-user", {200, profileJson(form), "application/json", {}});
        const AppUserProfile profile = test::runTask(client.fetchAppUser("tok"));
        EXPECT_EQ(profile.createdAt, expected) << form;
    }
}

TEST_F(BackendClientTest, ProfileWithUnsupportedDateFails)
{
    server.respond("GET", "/functions/v1/app-user", {200, profileJson("14/03/2026 09:26:53"), "application/json", {}});
    const auto error = test::expectThrows<DecodingError>(client.fetchAppUser("tok"));
    ASSERT_TRUE(error);
    // The date decoder's message, with the rejected text appended, comes through unchanged as the
    // DecodingError description.
    EXPECT_EQ(error->description(), QStringLiteral("Unsupported date format: 14/03/2026 09:26:53"));
}

struct PromptCase {
    const char* name;
    std::optional<QString> prompt;
    QJsonValue sent;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const PromptCase& c, std::ostream* os)
{
    *os << c.name;
}

class PromptUpdate : public BackendClientTest, public ::testing::WithParamInterface<PromptCase> {};

TEST_P(PromptUpdate, SendsTheOneKey)
{
    // The answer's custom prompt has surrounding spaces and, through the JSON escape kept
    // literally by the raw string, a trailing line break; the effective prompt checked below is
    // that text trimmed.
    server.respond("PATCH", "/functions/v1/app-user", {200, profileJson("2026-03-14T09:26:53Z", R"("  Keep it short \n")"), "application/json", {}});
    const AppUserProfile profile = test::runTask(client.updateDefaultSummaryPrompt("tok", GetParam().prompt));

    const auto request = server.onlyRequest();
    EXPECT_EQ(request.method, "PATCH");
    EXPECT_EQ(request.header("content-type"), "application/json");
    const QJsonObject body = jsonBody(request);
    // The body holds exactly one key, in camelCase, unlike the snake_case fields of the answer.
    EXPECT_EQ(body.keys(), QStringList{QStringLiteral("customSummaryPrompt")});
    EXPECT_EQ(body.value("customSummaryPrompt"), GetParam().sent);
    EXPECT_TRUE(profile.hasCustomDefaultSummaryPrompt());
    EXPECT_EQ(profile.effectiveDefaultSummaryPrompt(), QStringLiteral("Keep it short"));
}

// Sent prompts are trimmed. nullopt resets the prompt with a JSON null, while a prompt that trims
// to nothing is sent as an empty string, not as null.
INSTANTIATE_TEST_SUITE_P(
    Prompts, PromptUpdate,
    ::testing::Values(PromptCase{"Trimmed", QStringLiteral("  Focus on decisions.\n\n"), QJsonValue(QStringLiteral("Focus on decisions."))},
                      PromptCase{"ResetIsNull", std::nullopt, QJsonValue(QJsonValue::Null)},
                      PromptCase{"BlankIsEmptyString", QStringLiteral(" \n\t "), QJsonValue(QString())}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AppUserProfilePrompt, BlankCustomPromptFallsBackToBuiltIn)
{
    AppUserProfile profile;
    profile.builtInDefaultSummaryPrompt = QStringLiteral(" Built in ");
    // Absent, empty and whitespace-only custom prompts all count as no custom prompt. The built-in
    // prompt is then returned as it is, spaces included, unlike the trimmed custom prompt above.
    for (const std::optional<QString>& custom : {std::optional<QString>(), std::optional<QString>(QString()),
                                                 std::optional<QString>(QStringLiteral(" \n "))}) {
        profile.customDefaultSummaryPrompt = custom;
        EXPECT_FALSE(profile.hasCustomDefaultSummaryPrompt());
        EXPECT_EQ(profile.effectiveDefaultSummaryPrompt(), QStringLiteral(" Built in "));
    }
}

// --- Transport errors stay apart ----------------------------------------------

TEST(BackendTransport, RefusedConnectionIsAURLError)
{
    QNetworkAccessManager manager;
    // The base address points at a port with nothing listening, so the call fails at connection
    // time with ConnectionRefusedError and must not look cancelled.
    BackendClient client(AppConfiguration::fromDictionary({{QStringLiteral("KestrovaBackendBaseURL"),
                                                            test::closedPortURL().toString() + QStringLiteral("/functions/v1")}}),
                         &manager);
    const auto error = test::expectThrows<URLError>(client.fetchAppUser("tok"));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->networkError(), QNetworkReply::ConnectionRefusedError);
    EXPECT_FALSE(error->isCancelled());
}

TEST_F(BackendClientTest, SilentServerTimesOutWithoutLookingCancelled)
{
    server.handle("GET", "/functions/v1/app-user", [](const test::RecordedRequest&) {
        // The handler sleeps 1500 ms against a 200 ms request timeout set before the call, so the
        // client gives up first. The error must report a timeout and not a cancellation.
        std::this_thread::sleep_for(1500ms);
        return test::ScriptedResponse{200, "{}", "application/json", {}};
    });
    client.setRequestTimeout(200ms);
    const auto error = test::expectThrows<URLError>(client.fetchAppUser("tok"));
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->isTimedOut());
    EXPECT_FALSE(error->isCancelled());
}

TEST_F(BackendClientTest, AlreadyCancelledSendsNothing)
{
    TaskHandle handle;
    // Cancelled before the call, so the client must fail without contacting the server; zero
    // recorded requests shows that nothing was sent.
    handle.cancel();
    const auto error = test::expectThrows<URLError>(client.fetchTranscription("tok", transcriptionID, handle));
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->isCancelled());
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(BackendClientTest, RedirectToAnotherOriginNeverSeesTheToken)
{
    test::TestHttpServer elsewhere;
    elsewhere.respond("GET", "/steal", {200, profileJson("2026-03-14T09:26:53Z"), "application/json", {}});
    // The 302 points at a second server on its own port, which is another origin. The call must
    // fail with some AppError, and that server must record no request, so the bearer token never
    // reaches it.
    server.respond("GET", "/functions/v1/app-user",
                   {302, "", "text/plain", {{"Location", elsewhere.url(QStringLiteral("/steal")).toString().toStdString()}}});
    EXPECT_THROW(test::runTask(client.fetchAppUser("secret-token")), AppError);
    EXPECT_EQ(elsewhere.requestCount(), 0u);
}

TEST_F(BackendClientTest, RedirectWithinTheOriginIsFollowed)
{
    // A 307 with a relative Location on the same server is followed, and the last recorded
    // request, the one to v2, still carries the bearer header.
    server.respond("GET", "/functions/v1/app-user", {307, "", "text/plain", {{"Location", "/functions/v2/app-user"}}});
    server.respond("GET", "/functions/v2/app-user", {200, profileJson("2026-03-14T09:26:53Z"), "application/json", {}});
    EXPECT_NO_THROW(test::runTask(client.fetchAppUser("tok")));
    EXPECT_EQ(server.requests().back().header("authorization"), "Bearer tok");
}

TEST_F(BackendClientTest, TokenWithLineBreakIsRefusedBeforeSending)
{
    // A token containing CR LF cannot go into a header value; the client must throw before any
    // request reaches the server.
    EXPECT_THROW(test::runTask(client.fetchAppUser(QStringLiteral("tok\r\nx-injected: 1"))), AppError);
    EXPECT_EQ(server.requestCount(), 0u);
}

} // namespace
