/*
 * Drives SupabaseAuthClient against a local TestHttpServer and checks both the requests it sends
 * and how it turns token, refresh and user responses into SessionTokens, SupabaseUser or thrown
 * errors. The fixture builds the server, a network manager and a ManualClock, then a client
 * configured to point at that server, so those members must keep their declaration order. Each
 * test scripts a route with respond, then runs the coroutine to completion through runTask or
 * expectThrows. It then inspects the recorded request or the result. Refresh failures go through a
 * parameterised suite that checks how AuthRefreshFailure classifies them, while code exchange and
 * user lookup are checked against BackendError.
 */
#include "ServiceTestSupport.h"

#include "foundation/SessionRecords.h"
#include "services/AuthRefreshFailure.h"
#include "services/BackendError.h"
#include "services/DecodingError.h"
#include "services/HttpTransfer.h"
#include "services/SupabaseAuthClient.h"
#include "services/URLError.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <gtest/gtest.h>

using namespace kestrova;

namespace {

// Code exchange and refresh share this path; they differ only in the grant_type query item and the
// JSON body.
const std::string tokenPath = "/auth/v1/token";

// Builds a successful token body whose user object and expires_in can be swapped per case; the
// default user carries an e-mail so tests can see it fill or replace the session's e-mail.
std::string tokenResponse(const std::string& user = R"({"id":"a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d","email":"new@example.com"})",
                          int expiresIn = 3600)
{
    return R"({"access_token":"access-2","refresh_token":"refresh-2","expires_in":)" + std::to_string(expiresIn)
        + R"(,"token_type":"bearer","user":)" + user + "}";
}

class SupabaseAuthClientTest : public ::testing::Test {
protected:
    test::TestHttpServer server;
    QNetworkAccessManager manager;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    // Declared last because its initializer reads server, manager and clock; the ManualClock makes
    // every expected expiresAt exactly clock->now() plus the lifetime.
    SupabaseAuthClient client{test::serviceConfiguration(server), &manager, clock};

    SessionTokens currentTokens(std::optional<QString> email = QStringLiteral("old@example.com")) const
    {
        return SessionTokens{QStringLiteral("access-1"), QStringLiteral("refresh-1"), clock->now(), std::move(email)};
    }
};

TEST_F(SupabaseAuthClientTest, CodeExchangeSendsPkceGrantWithThePublicKey)
{
    server.respond("POST", tokenPath, {200, tokenResponse(), "application/json", {}});
    const SessionTokens tokens = test::runTask(client.exchangeCodeForSession("the-code", "the-verifier"));

    const auto request = server.onlyRequest();
    // grant_type is the only query item allowed; the code and verifier must travel in the JSON
    // body instead.
    EXPECT_EQ(request.params, (std::multimap<std::string, std::string>{{"grant_type", "pkce"}}));
    EXPECT_EQ(request.header("apikey"), "anon-key-for-tests");
    // No user token exists during an exchange, so the anon key fills both the apikey and the
    // bearer header.
    EXPECT_EQ(request.header("authorization"), "Bearer anon-key-for-tests");
    EXPECT_EQ(request.header("content-type"), "application/json");
    const QJsonObject body = QJsonDocument::fromJson(QByteArray::fromStdString(request.body)).object();
    EXPECT_EQ(body, (QJsonObject{{"auth_code", "the-code"}, {"code_verifier", "the-verifier"}}));

    EXPECT_EQ(tokens.accessToken, QStringLiteral("access-2"));
    EXPECT_EQ(tokens.refreshToken, QStringLiteral("refresh-2"));
    // An expires_in of 3600 becomes an absolute time 3600 seconds after the manual clock's current
    // instant.
    EXPECT_EQ(tokens.expiresAt, clock->now().addSecs(3600));
    EXPECT_EQ(tokens.userEmail, QStringLiteral("new@example.com"));
}

TEST_F(SupabaseAuthClientTest, EmailWithoutOneInTheResponse)
{
    const std::string noEmail = R"({"id":"a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d"})";
    server.respond("POST", tokenPath, {200, tokenResponse(noEmail, 120), "application/json", {}});

    // An exchange has nothing to fall back on; a refresh keeps the e-mail it had.
    EXPECT_EQ(test::runTask(client.exchangeCodeForSession("c", "v")).userEmail, std::nullopt);
    const SessionTokens refreshed = test::runTask(client.refreshSession(currentTokens()));
    EXPECT_EQ(refreshed.userEmail, QStringLiteral("old@example.com"));
    EXPECT_EQ(refreshed.expiresAt, clock->now().addSecs(120));

    // A response e-mail wins over the old one.
    server.respond("POST", tokenPath, {200, tokenResponse(), "application/json", {}});
    EXPECT_EQ(test::runTask(client.refreshSession(currentTokens())).userEmail, QStringLiteral("new@example.com"));
}

// A far-future or negative lifetime gave an expiry that was saved but could not
// be read back (year 10055), signing the user out at the next start.
TEST_F(SupabaseAuthClientTest, TokenLifetimeIsBoundedSoTheExpiryCanBeStoredAndReadBack)
{
    // The cases pin this bound to 31622400 seconds: an expires_in of 31622400 maps to year, and
    // 31622399 maps to year - 1.
    const qint64 year = SupabaseAuthClient::maximumTokenLifetimeSeconds;
    const struct {
        std::string expiresIn;
        qint64 lifetime;
    } cases[] = {
        {"3600", 3600}, {"0", 0}, {"-5", 0}, {"-86400", 0}, {"253402300799", year},
        {"9007199254740992", year}, {"31622400", year}, {"31622399", year - 1},
    };
    // Each case rescripts the same route. Negative lifetimes clamp to 0, huge ones such as 2^53
    // clamp to the maximum, and values up to the bound pass through unchanged.
    for (const auto& c : cases) {
        // Tags any failure with the raw expires_in text so the failing case can be identified.
        SCOPED_TRACE(c.expiresIn);
        server.respond("POST", tokenPath,
                       {200,
                        R"({"access_token":"a","refresh_token":"r","expires_in":)" + c.expiresIn
                            + R"(,"user":{"id":"a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d"}})",
                        "application/json", {}});
        const SessionTokens tokens = test::runTask(client.refreshSession(currentTokens()));
        EXPECT_EQ(tokens.expiresAt, clock->now().addSecs(c.lifetime));
        // Round-trips through the stored form; a nullopt here means the expiry could not be read
        // back.
        const std::optional<SessionTokens> stored = SessionTokens::fromJson(tokens.toJson());
        ASSERT_TRUE(stored) << tokens.toJson().toStdString();
        EXPECT_EQ(stored->expiresAt, tokens.expiresAt);
    }
}

TEST_F(SupabaseAuthClientTest, RefreshSendsTheRefreshToken)
{
    server.respond("POST", tokenPath, {200, tokenResponse(), "application/json", {}});
    test::runTask(client.refreshSession(currentTokens()));
    const auto request = server.onlyRequest();
    EXPECT_EQ(request.params, (std::multimap<std::string, std::string>{{"grant_type", "refresh_token"}}));
    EXPECT_EQ(request.header("authorization"), "Bearer anon-key-for-tests");
    // The body carries only the stored refresh token, never the access token or the e-mail.
    EXPECT_EQ(QJsonDocument::fromJson(QByteArray::fromStdString(request.body)).object(),
              (QJsonObject{{"refresh_token", "refresh-1"}}));
}

// One scripted refresh error and what the thrown AuthRefreshFailure must report: its kind,
// description, status, parsed error code, and the kept response text, which is nullopt when the
// body is empty.
struct RefreshFailureCase {
    const char* name;
    int status;
    const char* contentType;
    const char* body;
    AuthRefreshFailure::Kind kind;
    const char* message;
    std::optional<QString> errorCode;
    std::optional<QString> responseBody;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const RefreshFailureCase& c, std::ostream* os)
{
    *os << c.name;
}

// Reuses the fixture's server and client, with one RefreshFailureCase supplied per instantiation.
class RefreshFailure : public SupabaseAuthClientTest, public ::testing::WithParamInterface<RefreshFailureCase> {};

TEST_P(RefreshFailure, IsClassifiedTerminalOrTransient)
{
    const RefreshFailureCase& c = GetParam();
    server.respond("POST", tokenPath, {c.status, c.body, c.contentType, {}});
    // If the refresh succeeds or throws another type, expectThrows has already recorded a failure;
    // the ASSERT below then stops before a nullopt is dereferenced.
    const auto failure = test::expectThrows<AuthRefreshFailure>(client.refreshSession(currentTokens()));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), c.kind);
    EXPECT_EQ(failure->description(), QString::fromUtf8(c.message));
    EXPECT_EQ(failure->statusCode(), c.status);
    EXPECT_EQ(failure->errorCode(), c.errorCode);
    EXPECT_EQ(failure->responseBody(), c.responseBody);
}

// In these cases 400, 401 and 403 are Terminal, while 404, 429 and 500 are Transient. The
// description comes from msg, error_description or error when the body has the expected shape;
// otherwise it is a generic "failed with status N". The kept HTML body has its newlines collapsed
// to single spaces and is trimmed.
INSTANTIATE_TEST_SUITE_P(
    Statuses, RefreshFailure,
    ::testing::Values(
        RefreshFailureCase{"BadRequestWithDescription", 400, "application/json",
                           R"({"error":"invalid_grant","error_description":"Invalid Refresh Token: Already Used"})",
                           AuthRefreshFailure::Kind::Terminal, "Invalid Refresh Token: Already Used", QStringLiteral("invalid_grant"),
                           QStringLiteral(R"({"error":"invalid_grant","error_description":"Invalid Refresh Token: Already Used"})")},
        RefreshFailureCase{"ServerErrorHtml", 500, "text/html", "<html>\n<body>Internal error</body>\n</html>\n",
                           AuthRefreshFailure::Kind::Transient, "Session refresh failed with status 500", std::nullopt,
                           QStringLiteral("<html> <body>Internal error</body> </html>")},
        RefreshFailureCase{"TooManyRequests", 429, "application/json", R"({"msg":"Rate limit exceeded","code":429})",
                           AuthRefreshFailure::Kind::Transient, "Rate limit exceeded", std::nullopt,
                           QStringLiteral(R"({"msg":"Rate limit exceeded","code":429})")},
        RefreshFailureCase{"Forbidden", 403, "application/json", R"({"error":"forbidden"})",
                           AuthRefreshFailure::Kind::Terminal, "forbidden", QStringLiteral("forbidden"),
                           QStringLiteral(R"({"error":"forbidden"})")},
        RefreshFailureCase{"UnauthorizedEmpty", 401, "", "", AuthRefreshFailure::Kind::Terminal,
                           "Session refresh failed with status 401", std::nullopt, std::nullopt},
        RefreshFailureCase{"NotFound", 404, "text/plain", "no route", AuthRefreshFailure::Kind::Transient,
                           "Session refresh failed with status 404", std::nullopt, QStringLiteral("no route")},
        // msg wins over error_description; error_code over error.
        RefreshFailureCase{"MsgAndErrorCode", 400, "application/json",
                           R"({"msg":"Session not found","error_description":"d","error":"e","error_code":"session_not_found"})",
                           AuthRefreshFailure::Kind::Terminal, "Session not found", QStringLiteral("session_not_found"),
                           QStringLiteral(R"({"msg":"Session not found","error_description":"d","error":"e","error_code":"session_not_found"})")},
        // A body of the wrong shape counts as empty, but its text is kept.
        RefreshFailureCase{"WrongShape", 400, "application/json", R"({"error":"x","code":"not-a-number"})",
                           AuthRefreshFailure::Kind::Terminal, "Session refresh failed with status 400", std::nullopt,
                           QStringLiteral(R"({"error":"x","code":"not-a-number"})")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SupabaseAuthClientTest, ExchangeAndUserUseThePlainMapping)
{
    struct Case {
        int status;
        const char* body;
        BackendError::Kind kind;
        const char* message;
    };
    // Here 401 and 403 both become Unauthorized whatever their body. Other statuses become Server
    // errors carrying the status, and an error field is used as the description only when the
    // body's code is a string.
    const Case cases[] = {
        {401, R"({"error":"x"})", BackendError::Kind::Unauthorized, "Unauthorized"},
        {403, "", BackendError::Kind::Unauthorized, "Unauthorized"},
        {422, R"({"error":"Code expired","code":"flow_state_expired"})", BackendError::Kind::Server, "Code expired"},
        // The auth service's numeric "code" is not the backend error shape.
        {400, R"({"error":"invalid_grant","code":400})", BackendError::Kind::Server, "Request failed with status 400"},
    };
    for (const Case& c : cases) {
        // Both routes get the same status and body so that exchange and user lookup can be held to
        // one expectation.
        server.respond("POST", tokenPath, {c.status, c.body, "application/json", {}});
        server.respond("GET", "/auth/v1/user", {c.status, c.body, "application/json", {}});
        // Operation 0 exchanges a code and operation 1 fetches the user; both must map the
        // response in the same way.
        for (int operation = 0; operation < 2; ++operation) {
            const auto error = operation == 0 ? test::expectThrows<BackendError>(client.exchangeCodeForSession("c", "v"))
                                              : test::expectThrows<BackendError>(client.fetchUser("access-1"));
            ASSERT_TRUE(error) << c.status;
            EXPECT_EQ(error->kind(), c.kind) << c.status;
            EXPECT_EQ(error->description(), QString::fromUtf8(c.message)) << c.status;
            // Unauthorized cases are not required to carry a status, so the status is checked only
            // for Server errors.
            if (c.kind == BackendError::Kind::Server) {
                EXPECT_EQ(error->statusCode(), c.status);
            }
        }
    }
}

TEST_F(SupabaseAuthClientTest, FetchUserSendsTheUserToken)
{
    server.respond("GET", "/auth/v1/user",
                   {200, R"({"id":"a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d","email":"u@example.com","aud":"authenticated"})",
                    "application/json", {}});
    const SupabaseUser user = test::runTask(client.fetchUser("access-1"));
    EXPECT_EQ(user.id, QUuid::fromString(QStringLiteral("a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d")));
    EXPECT_EQ(user.email, QStringLiteral("u@example.com"));
    const auto request = server.onlyRequest();
    EXPECT_EQ(request.header("authorization"), "Bearer access-1");
    EXPECT_EQ(request.header("apikey"), "anon-key-for-tests");
    // A GET has no body, so unlike the token calls it must send no content-type header.
    EXPECT_FALSE(request.hasHeader("content-type"));
}

TEST_F(SupabaseAuthClientTest, IncompleteTokenResponseFailsToDecode)
{
    // A 200 with an undecodable body must raise DecodingError rather than AuthRefreshFailure. The
    // three bodies respectively lack user, give expires_in as a string, and lack refresh_token.
    for (const std::string& body : {std::string(R"({"access_token":"a","refresh_token":"r","expires_in":3600})"),
                                    std::string(R"({"access_token":"a","refresh_token":"r","expires_in":"3600","user":{"id":"a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d"}})"),
                                    std::string(R"({"access_token":"a","expires_in":3600,"user":{"id":"a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d"}})")}) {
        server.respond("POST", tokenPath, {200, body, "application/json", {}});
        test::expectThrows<DecodingError>(client.refreshSession(currentTokens()));
    }
}

// A closed port makes the connection itself fail, which must surface as a non-cancelled URLError
// rather than being classified as a refresh failure.
TEST(SupabaseTransport, RefreshWithoutAServerIsAURLErrorNotAFailure)
{
    QNetworkAccessManager manager;
    SupabaseAuthClient client(
        AppConfiguration::fromDictionary({{QStringLiteral("KestrovaSupabaseURL"), test::closedPortURL().toString()}}), &manager);
    const auto error = test::expectThrows<URLError>(
        client.refreshSession(SessionTokens{QStringLiteral("a"), QStringLiteral("r"), QDateTime::currentDateTimeUtc(), std::nullopt}));
    ASSERT_TRUE(error);
    EXPECT_FALSE(error->isCancelled());
}

TEST(SupabaseRefreshValidation, NonHttpAnswerIsTransient)
{
    HttpResponse response; // no status: not an HTTP answer
    try {
        // Called statically with no network, so a response that lacks a status must be rejected as
        // Transient, with neither a status nor a body attached.
        SupabaseAuthClient::validateRefreshSuccessStatus(response);
        FAIL() << "accepted";
    } catch (const AuthRefreshFailure& failure) {
        EXPECT_EQ(failure.kind(), AuthRefreshFailure::Kind::Transient);
        EXPECT_EQ(failure.description(), QStringLiteral("Invalid auth server response"));
        EXPECT_FALSE(failure.statusCode().has_value());
        EXPECT_FALSE(failure.responseBody().has_value());
    }
}

} // namespace
