/*
 * Tests the backend-function routes of the local development server: audio uploads, transcription
 * records, summaries and their acknowledgements, the user profile, and the admin switches that
 * inject faults or forget records. The fixture subclass adds an upload helper with a default
 * header set. It also has helpers that put a finished transcription straight into the server's
 * store and build a summary request from a fetched record, so summary tests need no recogniser.
 * Requests go through the DevstackTest helpers, except one raw-socket helper, and subclasses
 * change server options through adjust before the server starts.
 */
#include "Crypto.h"
#include "DevstackFixture.h"
#include "Summarizer.h"
#include "TextUtil.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>

namespace kestrova::devstack::test {
namespace {

class BackendFunctionsTest : public DevstackTest {
protected:
    // Sends bytes as an audio/mp4 upload with a full set of valid metadata headers. Each key in
    // extra replaces the default of that name, and an empty value removes it; for example a
    // summary-mode entry with an empty value sends no mode header at all. An empty body reaches
    // api, which then sends no content type.
    Reply upload(const std::string& token, const std::string& bytes, httplib::Headers extra = {})
    {
        httplib::Headers headers = {{"authorization", "Bearer " + token},
                                    {"x-kestrova-source-type", "meeting"},
                                    {"x-kestrova-audio-duration-seconds", "13"},
                                    {"x-kestrova-summary-mode", "default"},
                                    {"x-kestrova-summary-enabled", "true"}};
        for (const auto& [k, v] : extra) {
            headers.erase(k);
            if (!v.empty())
                headers.emplace(k, v);
        }
        return api("POST", "/functions/v1/transcriptions", bytes, headers, "audio/mp4");
    }

    // A finished transcription of `session`'s user, as the recogniser would leave it.
    std::string completedTranscription(const Session& session)
    {
        // The row goes into the store directly, bypassing the upload route, and belongs to the
        // session's user so that user's token can reach it.
        TranscriptionRow row;
        row.id = newUuid();
        row.userId = session.userId;
        row.sourceType = "meeting";
        row.summaryPrompt = builtInSummaryPrompt();
        row.createdAtMicros = row.updatedAtMicros = m_now;
        auto& store = *m_server->context().transcriptions;
        store.insert(row);
        // Two utterances, one per side, tagged local and remote; summaryRequest maps those same
        // tags to speaker names.
        Transcript t = mergeTranscript({{"local", "we will ship the budget report on friday", 0, 3}},
                                       {{"remote", "the customer wants the budget numbers first", 3.5, 6}});
        // complete stores the merged transcript with a 6.0 duration, the end of the later
        // utterance, leaving the row in the completed state the summary tests check for.
        store.complete(row.id, t, 6.0);
        return row.id;
    }

    // Copies transcript_text and utterances from a fetched record and adds a title and speaker
    // names, which the summary test then looks for in the generated text.
    Json summaryRequest(const Json& record)
    {
        return {{"transcript_text", record["transcript_text"]},
                {"utterances", record["utterances"]},
                {"title", "Budget sync"},
                {"speaker_names", {{"local", "Ada"}, {"remote", "Customer"}}}};
    }
};

TEST_F(BackendFunctionsTest, EveryFunctionRequiresAValidBearerToken)
{
    const Session session = signIn();
    const std::string id = completedTranscription(session);
    // Each backend route, with a real completed id, so a 401 cannot come from a missing record.
    const std::pair<const char*, std::string> calls[] = {
        {"POST", "transcriptions"},          {"GET", "transcriptions/" + id},
        {"POST", "transcriptions/" + id + "/summary"}, {"POST", "transcriptions/" + id + "/transcript/ack"},
        {"POST", "transcriptions/" + id + "/summary/ack"}, {"GET", "app-user"}, {"PATCH", "app-user"}};
    for (const auto& [method, path] : calls) {
        // Three tokens must all fail: no header, a made-up value, and a genuine refresh token,
        // which is not accepted where an access token is required.
        for (const std::string& token : {std::string(), std::string("forged-token"), session.refreshToken}) {
            SCOPED_TRACE(std::string(method) + " " + path + " token=" + token);
            const Reply reply = api(method, "/functions/v1/" + path, "{}",
                                    token.empty() ? httplib::Headers{} : httplib::Headers{{"authorization", "Bearer " + token}});
            EXPECT_EQ(reply.status, 401);
            EXPECT_TRUE(reply.json.contains("error"));
        }
    }
    // Nothing was changed by the refused calls.
    const Reply record = backend("GET", "transcriptions/" + id, session.accessToken);
    // The summary is still null and its ack still answers 409, showing the refused summary call
    // stored nothing.
    EXPECT_EQ(record.json["summary_text"], nullptr);
    EXPECT_EQ(backend("POST", "transcriptions/" + id + "/summary/ack", session.accessToken).status, 409);
}

TEST_F(BackendFunctionsTest, UploadIsStoredAndAnsweredWithARecordInProgress)
{
    const Session session = signIn();
    // 3 MiB plus 17 bytes filled with i*31 cut to a char: a repeating, non-constant pattern that
    // includes zero bytes, so a stored copy that is cut short, shifted or handled as text compares
    // unequal.
    std::string bytes(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 31);
    const Reply reply = upload(session.accessToken, bytes, {{"x-kestrova-summary-enabled", "false"}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    const Json& r = reply.json;
    // The id must already be in canonical UUID form.
    EXPECT_EQ(canonicalUuid(r["id"].get<std::string>()), r["id"]);
    // The reply comes before recognition ends, so the status may be anything except the two final
    // ones.
    EXPECT_NE(r["status"], "completed");
    EXPECT_NE(r["status"], "failed");
    EXPECT_EQ(r["source_type"], "meeting");
    EXPECT_EQ(r["audio_duration_seconds"], 13.0);
    EXPECT_EQ(r["summary_mode"], "default");
    EXPECT_EQ(r["summary_enabled"], false);
    EXPECT_TRUE(r["utterances"].is_array());
    // The content type and file are read from the store itself to confirm the upload reached disk
    // byte for byte.
    const auto row = m_server->context().transcriptions->find(r["id"]);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->contentType, "audio/mp4");
    std::ifstream stored(row->audioPath, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(stored), {}), bytes);
}

TEST_F(BackendFunctionsTest, UploadWithBadHeadersOrNoAudioIsRefused)
{
    const Session session = signIn();
    // Each case differs from a valid upload in one point; the empty body also arrives without a
    // content type because api drops it.
    struct Case {
        const char* name;
        std::string body;
        httplib::Headers headers;
    } cases[] = {
        {"empty body", "", {}},
        {"unknown summary mode", "abc", {{"x-kestrova-summary-mode", "fancy"}}},
        {"summary enabled not a boolean", "abc", {{"x-kestrova-summary-enabled", "yes"}}},
        {"negative duration", "abc", {{"x-kestrova-audio-duration-seconds", "-1"}}},
        {"fractional duration", "abc", {{"x-kestrova-audio-duration-seconds", "12.5"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Reply reply = upload(session.accessToken, c.body, c.headers);
        EXPECT_EQ(reply.status, 400);
        EXPECT_TRUE(reply.json["error"].is_string());
        // Refusals carry both a readable error and a machine code, each a string.
        EXPECT_TRUE(reply.json["code"].is_string());
    }
    // Nothing half-written stays behind.
    for (const auto& entry : std::filesystem::directory_iterator(m_dataDir / "uploads"))
        ADD_FAILURE() << "left over: " << entry.path();
}

// A create repeated under the same idempotency key (a client killed before it
// saw the answer) gets the first transcription back and stores nothing more;
// another key, another user or a forgotten first record make a new one.
TEST_F(BackendFunctionsTest, ARepeatedIdempotencyKeyAnswersWithTheFirstTranscription)
{
    const Session session = signIn();
    const Session other = signIn("other@example.test");
    const std::string key = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
    const Reply first = upload(session.accessToken, "first", {{"idempotency-key", key}});
    ASSERT_EQ(first.status, 200) << first.body;
    // Same user and key but a different body: the answer must be the first id, and the second
    // bytes must not be kept.
    const Reply repeated = upload(session.accessToken, "second", {{"idempotency-key", key}});
    ASSERT_EQ(repeated.status, 200) << repeated.body;
    EXPECT_EQ(repeated.json["id"], first.json["id"]);
    // Counting the files in uploads shows the repeat stored nothing, not just that it echoed the
    // id.
    std::size_t stored = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(m_dataDir / "uploads"))
        ++stored;
    EXPECT_EQ(stored, 1u) << "the repeated upload was kept";

    // A longer key, another user with the same key, or no key at all each produce a new
    // transcription.
    const Reply otherKey = upload(session.accessToken, "third", {{"idempotency-key", key + "0"}});
    const Reply otherUser = upload(other.accessToken, "fourth", {{"idempotency-key", key}});
    const Reply noKey = upload(session.accessToken, "fifth");
    for (const Reply* reply : {&otherKey, &otherUser, &noKey}) {
        ASSERT_EQ(reply->status, 200) << reply->body;
        EXPECT_NE(reply->json["id"], first.json["id"]);
    }

    // Once the first record is forgotten the key maps to nothing, so the next upload with it
    // creates a record, and the key then points at that new one.
    ASSERT_EQ(api("POST", "/admin/transcriptions/" + first.json["id"].get<std::string>() + "/forget").status, 200);
    const Reply afterForget = upload(session.accessToken, "sixth", {{"idempotency-key", key}});
    ASSERT_EQ(afterForget.status, 200) << afterForget.body;
    EXPECT_NE(afterForget.json["id"], first.json["id"]);
    EXPECT_EQ(upload(session.accessToken, "seventh", {{"idempotency-key", key}}).json["id"], afterForget.json["id"]);

    // A 256-character key is longer than the server accepts and is refused as a bad request.
    EXPECT_EQ(upload(session.accessToken, "abc", {{"idempotency-key", std::string(256, 'k')}}).status, 400);
}

TEST_F(BackendFunctionsTest, AnotherUsersTranscriptionLooksMissing)
{
    const Session owner = signIn("owner@example.test");
    const Session other = signIn("other@example.test");
    const std::string id = completedTranscription(owner);
    // The owner can fetch with the id lower-cased, so ids match regardless of letter case.
    EXPECT_EQ(backend("GET", "transcriptions/" + toLower(id), owner.accessToken).status, 200);
    // Another user's real id and an id that is not a UUID get the same 404 and wording, so the
    // answer does not show whether the record exists.
    for (const std::string& path : {"transcriptions/" + id, std::string("transcriptions/not-a-uuid")}) {
        const Reply reply = backend("GET", path, other.accessToken);
        EXPECT_EQ(reply.status, 404);
        EXPECT_EQ(reply.json["error"], "backend transcription no longer exists");
    }
    // Acknowledging another user's record is also a 404.
    EXPECT_EQ(backend("POST", "transcriptions/" + id + "/summary/ack", other.accessToken).status, 404);
}

TEST_F(BackendFunctionsTest, SummaryAndBothAcknowledgements)
{
    const Session session = signIn();
    const std::string id = completedTranscription(session);
    const Json record = backend("GET", "transcriptions/" + id, session.accessToken).json;
    ASSERT_EQ(record["status"], "completed");

    // Before any summary exists, acknowledging it is a conflict.
    EXPECT_EQ(backend("POST", "transcriptions/" + id + "/summary/ack", session.accessToken).status, 409)
        << "no summary yet";
    const Reply summary = backend("POST", "transcriptions/" + id + "/summary", session.accessToken,
                                  summaryRequest(record).dump());
    ASSERT_EQ(summary.status, 200) << summary.body;
    const std::string text = summary.json["summary_text"];
    // The text must contain the title, both speaker names and a transcript word, showing each part
    // of the request was used.
    EXPECT_NE(text.find("Budget sync"), std::string::npos) << text;
    EXPECT_NE(text.find("Ada"), std::string::npos) << text;
    EXPECT_NE(text.find("Customer"), std::string::npos) << text;
    EXPECT_NE(text.find("budget"), std::string::npos) << text;
    EXPECT_EQ(summary.json["error_code"], nullptr);
    // The summary is saved on the record, so a later fetch returns the same text.
    EXPECT_EQ(backend("GET", "transcriptions/" + id, session.accessToken).json["summary_text"], text);

    EXPECT_EQ(backend("POST", "transcriptions/" + id + "/transcript/ack", session.accessToken).status, 200);
    EXPECT_EQ(backend("POST", "transcriptions/" + id + "/transcript/ack", session.accessToken).status, 200)
        << "repeating the transcript acknowledgement is harmless";
    EXPECT_EQ(backend("POST", "transcriptions/" + id + "/summary/ack", session.accessToken).status, 200);

    // A second summary ack is a conflict with a fixed message, matched here in lower case.
    const Reply again = backend("POST", "transcriptions/" + id + "/summary/ack", session.accessToken);
    EXPECT_EQ(again.status, 409);
    EXPECT_NE(toLower(again.json["error"].get<std::string>()).find("already acknowledged for this transcription"),
              std::string::npos);
    // After the acknowledgement, asking for the summary again reports the delivery as expired
    // rather than producing a new one.
    const Reply late = backend("POST", "transcriptions/" + id + "/summary", session.accessToken,
                               summaryRequest(record).dump());
    EXPECT_EQ(late.json["code"], "summary_delivery_expired");
    // Delivered texts are not kept after the acknowledgement.
    const Json after = backend("GET", "transcriptions/" + id, session.accessToken).json;
    EXPECT_EQ(after["transcript_text"], nullptr);
    EXPECT_EQ(after["summary_text"], nullptr);
}

TEST_F(BackendFunctionsTest, MalformedSummaryRequestIsRefused)
{
    const Session session = signIn();
    const std::string id = completedTranscription(session);
    // An empty body, a non-object, and objects missing transcript_text or utterances are each
    // refused.
    for (const std::string body : {"", "[]", R"({"utterances": []})", R"({"transcript_text": "x"})"}) {
        SCOPED_TRACE(body);
        EXPECT_EQ(backend("POST", "transcriptions/" + id + "/summary", session.accessToken, body).status, 400);
    }
}

TEST_F(BackendFunctionsTest, ForgottenTranscriptionAndExpiredSummaryUseTheBackendWording)
{
    const Session session = signIn();
    const std::string forgotten = completedTranscription(session);
    const std::string expired = completedTranscription(session);
    // The admin routes take no token; one record is forgotten outright and the other only has its
    // summary expired.
    ASSERT_EQ(api("POST", "/admin/transcriptions/" + forgotten + "/forget").status, 200);
    ASSERT_EQ(api("POST", "/admin/transcriptions/" + expired + "/expire-summary").status, 200);

    // An empty suffix means the GET of the record itself; the two acknowledgements are POSTs.
    for (const std::string suffix : {"", "/transcript/ack", "/summary/ack"}) {
        SCOPED_TRACE(suffix);
        const Reply reply = backend(suffix.empty() ? "GET" : "POST", "transcriptions/" + forgotten + suffix,
                                    session.accessToken);
        EXPECT_EQ(reply.status, 404);
        EXPECT_EQ(reply.json["error"], "backend transcription no longer exists");
    }
    const Json record = backend("GET", "transcriptions/" + expired, session.accessToken).json;
    for (const std::string suffix : {"/summary", "/summary/ack"}) {
        SCOPED_TRACE(suffix);
        // The summary route gets a valid body so that only the expiry decides the answer; the ack
        // needs none.
        const Reply reply = backend("POST", "transcriptions/" + expired + suffix, session.accessToken,
                                    suffix == "/summary" ? summaryRequest(record).dump() : "");
        EXPECT_EQ(reply.json["code"], "summary_delivery_expired");
        EXPECT_EQ(reply.json["error"], "summary delivery has expired");
    }
    // Forgetting cannot be repeated: the second call finds nothing and answers 404.
    EXPECT_EQ(api("POST", "/admin/transcriptions/" + forgotten + "/forget").status, 404);
}

TEST_F(BackendFunctionsTest, ProfileRoundTripIncludingTheNullReset)
{
    const Session session = signIn();
    const Reply initial = backend("GET", "app-user", session.accessToken);
    ASSERT_EQ(initial.status, 200);
    EXPECT_EQ(initial.json["id"], session.userId);
    // A new profile reports the built-in prompt and has no custom one.
    EXPECT_EQ(initial.json["built_in_default_summary_prompt"], builtInSummaryPrompt());
    EXPECT_EQ(initial.json["custom_default_summary_prompt"], nullptr);
    // The database form with a blank, six fraction digits and an offset.
    const std::regex databaseForm(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}\+00:00)");
    EXPECT_TRUE(std::regex_match(initial.json["created_at"].get<std::string>(), databaseForm));

    // Moving the clock 5 seconds makes updated_at differ, while created_at must stay as it was.
    advanceClock(5);
    // The prompt is stored without its leading blanks and trailing newline.
    const Reply set = backend("PATCH", "app-user", session.accessToken,
                              R"({"customSummaryPrompt": "  Keep it short.\n"})");
    ASSERT_EQ(set.status, 200);
    EXPECT_EQ(set.json["custom_default_summary_prompt"], "Keep it short.");
    EXPECT_EQ(set.json["created_at"], initial.json["created_at"]);
    EXPECT_NE(set.json["updated_at"], initial.json["updated_at"]);
    // The custom prompt must survive a restart over the same folder.
    restart();
    EXPECT_EQ(backend("GET", "app-user", session.accessToken).json["custom_default_summary_prompt"],
              "Keep it short.");

    // An explicit null clears the custom prompt, unlike a missing key, which is refused below.
    const Reply reset = backend("PATCH", "app-user", session.accessToken, R"({"customSummaryPrompt": null})");
    ASSERT_EQ(reset.status, 200);
    EXPECT_EQ(reset.json["custom_default_summary_prompt"], nullptr);
    EXPECT_EQ(backend("GET", "app-user", session.accessToken).json["custom_default_summary_prompt"], nullptr);

    // A body without the key, a non-string prompt, a bare null and non-JSON are each a bad
    // request.
    for (const std::string body : {"{}", R"({"customSummaryPrompt": 5})", "null", "nonsense"}) {
        SCOPED_TRACE(body);
        const Reply bad = backend("PATCH", "app-user", session.accessToken, body);
        EXPECT_EQ(bad.status, 400);
        EXPECT_TRUE(bad.json["error"].is_string());
    }
}

TEST_F(BackendFunctionsTest, SummaryModeChoosesTheInstructionsRecordedWithTheUpload)
{
    const Session session = signIn();
    // A custom prompt is saved first so the two modes can be told apart.
    ASSERT_EQ(backend("PATCH", "app-user", session.accessToken, R"({"customSummaryPrompt": "List action items."})")
                  .status,
              200);
    struct Case {
        const char* mode;
        std::string prompt;
    } cases[] = {{"custom", "List action items."}, {"default", builtInSummaryPrompt()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        const Reply reply = upload(session.accessToken, "xyz", {{"x-kestrova-summary-mode", c.mode}});
        ASSERT_EQ(reply.status, 200);
        EXPECT_EQ(reply.json["summary_mode"], c.mode);
        // The reply records the prompt chosen at upload time.
        EXPECT_EQ(reply.json["summary_prompt"], c.prompt);
    }
}

TEST_F(BackendFunctionsTest, InjectedFailuresAndDelaysSpareTheAdminSwitches)
{
    const Session session = signIn();
    // fail_rate 1 makes every request fail with the given status, across backend functions, the
    // auth routes and the web port.
    ASSERT_EQ(api("POST", "/admin/faults", R"({"fail_rate": 1, "fail_status": 500})").status, 200);
    for (const Reply& reply : {backend("GET", "app-user", session.accessToken), refresh(session.refreshToken),
                               web("GET", "/help")}) {
        EXPECT_EQ(reply.status, 500);
        EXPECT_EQ(reply.json["code"], "injected_failure");
    }
    // The admin routes are spared the injected failure, so reading the settings still works.
    EXPECT_EQ(api("GET", "/admin/faults").json["fail_rate"], 1.0);
    // Clearing the failure rate and adding a 300 ms delay; real time is measured with
    // steady_clock, since the server's clock is the fixture's m_now.
    ASSERT_EQ(api("POST", "/admin/faults", R"({"fail_rate": 0, "delay_ms": 300})").status, 200);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(backend("GET", "app-user", session.accessToken).status, 200);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    // The failed refresh never reached the token store.
    EXPECT_EQ(refresh(session.refreshToken).status, 200);

    // A rate above 1, a status of 404 and a negative delay are each out of range.
    for (const std::string body : {R"({"fail_rate": 2})", R"({"fail_status": 404})", R"({"delay_ms": -1})"})
        EXPECT_EQ(api("POST", "/admin/faults", body).status, 400) << body;
}

TEST_F(BackendFunctionsTest, UnauthorizedOnceHitsOneRequestOfThatToken)
{
    const Session ada = signIn("ada@example.test");
    const Session bo = signIn("bo@example.test");
    // With a token in the body, only the next request carrying that token gets 401; other tokens
    // pass, and the one after succeeds again.
    ASSERT_EQ(api("POST", "/admin/unauthorized-once", Json{{"token", ada.accessToken}}.dump()).status, 200);
    EXPECT_EQ(backend("GET", "app-user", bo.accessToken).status, 200);
    EXPECT_EQ(backend("GET", "app-user", ada.accessToken).status, 401);
    EXPECT_EQ(backend("GET", "app-user", ada.accessToken).status, 200);

    // Without a body the next authenticated request, here bo's, is refused once whatever its
    // token.
    ASSERT_EQ(api("POST", "/admin/unauthorized-once").status, 200);
    EXPECT_EQ(backend("GET", "app-user", bo.accessToken).status, 401);
    EXPECT_EQ(backend("GET", "app-user", bo.accessToken).status, 200);
}

// The status line of a request written by hand: a POST with neither a body nor
// a Content-Length, as Qt sends the app's acknowledgements.
int bodilessPostStatus(int port, const std::string& path, const std::string& token)
{
    // If socket fails the descriptor is -1, connect then fails as well, and the function returns 0
    // like any other failure.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return 0;
    }
    // No Content-Length and no body, just the blank line; Connection: close lets the server end
    // the exchange after one answer.
    const std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nauthorization: Bearer " + token
        + "\r\nConnection: close\r\n\r\n";
    (void)!write(fd, request.data(), request.size());
    char buffer[64] = {};
    // One read of at most 63 bytes covers the status line, and the zeroed last byte keeps the
    // buffer terminated for sscanf.
    const auto got = read(fd, buffer, sizeof buffer - 1);
    close(fd);
    int status = 0;
    // More than 12 bytes are needed because "HTTP/1.1 200" alone is 12; a shorter or unparseable
    // reply gives 0.
    return got > 12 && std::sscanf(buffer, "HTTP/1.1 %d", &status) == 1 ? status : 0;
}

TEST_F(BackendFunctionsTest, AcknowledgementsWithoutContentLengthAreAnswered)
{
    const Session session = signIn();
    const std::string id = completedTranscription(session);
    // A summary is set directly so the summary acknowledgement has something to acknowledge.
    m_server->context().transcriptions->setSummary(id, "summary");
    const std::string base = "/functions/v1/transcriptions/" + id;
    EXPECT_EQ(bodilessPostStatus(m_server->port(), base + "/transcript/ack", session.accessToken), 200);
    EXPECT_EQ(bodilessPostStatus(m_server->port(), base + "/summary/ack", session.accessToken), 200);
    // The repeat is a conflict, and a forged token is refused with 401 even where the record's
    // state would give 409.
    EXPECT_EQ(bodilessPostStatus(m_server->port(), base + "/summary/ack", session.accessToken), 409);
    EXPECT_EQ(bodilessPostStatus(m_server->port(), base + "/summary/ack", "forged"), 401);
    // The admin forget route accepts an empty bearer token, after which the transcript ack finds
    // nothing.
    EXPECT_EQ(bodilessPostStatus(m_server->port(), "/admin/transcriptions/" + id + "/forget", ""), 200);
    EXPECT_EQ(bodilessPostStatus(m_server->port(), base + "/transcript/ack", session.accessToken), 404);
}

// An IPv4 address of this machine other than loopback, or empty.
std::string outsideAddress()
{
    // getifaddrs allocates the list freed below; on failure nothing was allocated and an empty
    // string is returned.
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return {};
    std::string found;
    // Stops at the first IPv4 address that isLoopback rejects; entries with no address or another
    // family are skipped.
    for (ifaddrs* i = list; i && found.empty(); i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET)
            continue;
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
        if (!isLoopback(text))
            found = text;
    }
    freeifaddrs(list);
    return found;
}

class AllInterfacesTest : public DevstackTest {
    // Listening on every interface makes the server reachable through a non-loopback address of
    // this machine.
    void adjust(DevstackOptions& o) override { o.host = "0.0.0.0"; }
};

TEST_F(AllInterfacesTest, AdminSwitchesRefuseClientsBeyondLoopback)
{
    const std::string address = outsideAddress();
    if (address.empty())
        GTEST_SKIP() << "this machine has no address besides loopback";
    // A client aimed at the outside address, so the server sees a peer that is not loopback.
    httplib::Client outside(address, m_server->port());
    const auto refused = outside.Post("/admin/faults", R"({"fail_rate": 1})", "application/json");
    ASSERT_TRUE(refused);
    // Admin routes refuse that peer with 403 while ordinary routes such as health still answer.
    EXPECT_EQ(refused->status, 403);
    const auto health = outside.Get("/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    // The refused request changed nothing: through loopback the failure rate still reads 0.
    EXPECT_EQ(api("GET", "/admin/faults").json["fail_rate"], 0.0);
}

class WithoutAdminTest : public DevstackTest {
    // With admin routes off, the admin paths answer 404 like unknown paths.
    void adjust(DevstackOptions& o) override { o.adminRoutes = false; }
};

TEST_F(WithoutAdminTest, AUsersLocalBackendHasNoAdminSwitchesButAnswersHealth)
{
    const Session session = signIn();
    for (const char* path : {"/admin/faults", "/admin/unauthorized-once"})
        EXPECT_EQ(api("POST", path, R"({"fail_rate": 1})").status, 404) << path;
    // Reading the fault settings is gone too, while health and the backend functions remain.
    EXPECT_EQ(api("GET", "/admin/faults").status, 404);
    EXPECT_EQ(api("GET", "/health").status, 200);
    EXPECT_EQ(backend("GET", "app-user", session.accessToken).status, 200);
}

} // namespace
} // namespace kestrova::devstack::test
