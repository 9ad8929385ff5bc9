/*
 * Exercises sign-in and tokens against a local development server from start to finish. A form
 * login on the web port yields a code, and the code is exchanged with a verifier for an access and
 * refresh token pair. Those tokens are then used against the auth and backend-function routes.
 * Each test runs on a fresh server from DevstackTest, whose clock is the fixture's own, so expiry
 * cases run without waiting. Variants override adjust to change server options, and restart
 * reopens the same data folder to check what persists.
 */
#include "DevstackFixture.h"
#include "TextUtil.h"

#include <fstream>

namespace kestrova::devstack::test {
namespace {

using AuthFlowTest = DevstackTest;

TEST_F(AuthFlowTest, CodeExchangeWithTheMatchingVerifierReturnsTokensForThatUser)
{
    // The address carries capitals, and the token reply's user email comes back lower-cased, so
    // the server keeps a normalised form.
    const Reply login = submitLogin("Ada@Example.test");
    ASSERT_EQ(login.status, 303);
    // A successful login answers with a redirect whose Location carries the one-time code as a
    // query item; exchange sends it with the fixture's default verifier.
    const Reply tokens = exchange(queryItem(login.header("Location"), "code"));
    ASSERT_EQ(tokens.status, 200) << tokens.body;
    EXPECT_EQ(tokens.json["token_type"], "bearer");
    EXPECT_EQ(tokens.json["expires_in"], 3600);
    EXPECT_EQ(tokens.json["user"]["email"], "ada@example.test");
    EXPECT_FALSE(tokens.json["access_token"].get<std::string>().empty());
    // The two tokens must differ; the backend tests rely on a refresh token being refused where an
    // access token is needed.
    EXPECT_NE(tokens.json["access_token"], tokens.json["refresh_token"]);

    // The user endpoint needs both the anon key header and the access token as bearer, and must
    // name the same user id as the token reply.
    const Reply user = api("GET", "/auth/v1/user", {},
                           {{"apikey", kAnonKey}, {"authorization", "Bearer " + tokens.json["access_token"].get<std::string>()}});
    ASSERT_EQ(user.status, 200);
    EXPECT_EQ(user.json["id"], tokens.json["user"]["id"]);
    EXPECT_EQ(user.json["email"], "ada@example.test");
}

TEST_F(AuthFlowTest, SigningInAgainWithTheSameAddressFindsTheSameUser)
{
    const Session first = signIn("bo@example.test");
    // Surrounding blanks and upper case are ignored when matching addresses, so this sign-in
    // resolves to the first user, while a different address gets a new id.
    const Session second = signIn(" BO@example.test ");
    EXPECT_EQ(first.userId, second.userId);
    EXPECT_NE(first.userId, signIn("cy@example.test").userId);
}

TEST_F(AuthFlowTest, CodeIsRefusedForAWrongVerifierAndCannotBeRetried)
{
    const std::string code = queryItem(submitLogin("ada@example.test").header("Location"), "code");
    // Changing the first character of the default verifier gives one that no longer matches the
    // challenge sent with the login.
    const Reply wrong = exchange(code, std::string(kVerifier).replace(0, 1, "X"));
    EXPECT_EQ(wrong.status, 400);
    EXPECT_EQ(wrong.json["error"], "invalid_grant");
    EXPECT_NE(wrong.json["error_description"].get<std::string>().find("code verifier"), std::string::npos);
    // A failed attempt uses the code up, so verifiers cannot be guessed one after another.
    EXPECT_EQ(exchange(code).status, 400);
}

TEST_F(AuthFlowTest, CodeWorksOnlyOnceAndOnlyBeforeItExpires)
{
    const std::string code = queryItem(submitLogin("ada@example.test").header("Location"), "code");
    // A correct exchange also consumes the code, so the second attempt with it fails as
    // invalid_grant.
    ASSERT_EQ(exchange(code).status, 200);
    const Reply reused = exchange(code);
    EXPECT_EQ(reused.status, 400);
    EXPECT_EQ(reused.json["error"], "invalid_grant");

    // A fresh code is needed because the first one is spent.
    const std::string late = queryItem(submitLogin("ada@example.test").header("Location"), "code");
    // The server reads time from the fixture's m_now, so this jumps 301 seconds at once, past the
    // code's lifetime.
    advanceClock(301);
    const Reply expired = exchange(late);
    EXPECT_EQ(expired.status, 400);
    EXPECT_NE(expired.json["error_description"].get<std::string>().find("expired"), std::string::npos);

    // A code that did not come from a login is refused in the same way.
    EXPECT_EQ(exchange("00000000-0000-4000-8000-000000000000").status, 400);
}

TEST_F(AuthFlowTest, RefreshRotatesAndAUsedOrUnknownTokenIsRefused)
{
    const Session session = signIn();
    const Reply first = refresh(session.refreshToken);
    ASSERT_EQ(first.status, 200) << first.body;
    // Refresh rotates both tokens but keeps the user, which makes the old refresh token spent.
    EXPECT_NE(first.json["refresh_token"], session.refreshToken);
    EXPECT_NE(first.json["access_token"], session.accessToken);
    EXPECT_EQ(first.json["user"]["id"], session.userId);

    const Reply reused = refresh(session.refreshToken);
    EXPECT_EQ(reused.status, 400);
    EXPECT_EQ(reused.json["error"], "invalid_grant");
    // A spent refresh token is reported as already used; an unknown one only has to carry some
    // error description.
    EXPECT_NE(reused.json["error_description"].get<std::string>().find("Already Used"), std::string::npos);

    const Reply unknown = refresh("not-a-token");
    EXPECT_EQ(unknown.status, 400);
    EXPECT_TRUE(unknown.json.contains("error_description"));

    // The rotated token keeps working once.
    EXPECT_EQ(refresh(first.json["refresh_token"]).status, 200);
}

TEST_F(AuthFlowTest, ApiKeyIsRequiredOnEveryAuthCall)
{
    const Session session = signIn();
    struct Case {
        const char* name;
        httplib::Headers headers;
    } cases[] = {{"missing", {}}, {"wrong", {{"apikey", "other-key"}}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A mutable copy, because the authorization header is added below for the user call; the
        // refresh call goes out first with the bad apikey alone.
        auto headers = c.headers;
        // A refresh with a missing or wrong apikey is refused with 401 before its token is
        // consumed, as the final refresh shows.
        EXPECT_EQ(api("POST", "/auth/v1/token?grant_type=refresh_token",
                      Json{{"refresh_token", session.refreshToken}}.dump(), headers)
                      .status,
                  401);
        // Even a valid access token does not make up for the bad apikey.
        headers.emplace("authorization", "Bearer " + session.accessToken);
        EXPECT_EQ(api("GET", "/auth/v1/user", {}, headers).status, 401);
    }
    // The refused refresh did not use the token up.
    EXPECT_EQ(refresh(session.refreshToken).status, 200);
}

TEST_F(AuthFlowTest, AccessTokenStopsWorkingWhenItsLifetimeEnds)
{
    const Session session = signIn();
    const httplib::Headers headers = {{"apikey", kAnonKey}, {"authorization", "Bearer " + session.accessToken}};
    EXPECT_EQ(api("GET", "/auth/v1/user", {}, headers).status, 200);
    EXPECT_EQ(backend("GET", "app-user", session.accessToken).status, 200);
    // 3601 seconds is one past the expires_in of 3600 given at sign-in, so both the auth and
    // backend routes must now refuse the token.
    advanceClock(3601);
    EXPECT_EQ(api("GET", "/auth/v1/user", {}, headers).status, 401);
    EXPECT_EQ(backend("GET", "app-user", session.accessToken).status, 401);
    // Refreshing still works after the access token ran out.
    const Reply renewed = refresh(session.refreshToken);
    ASSERT_EQ(renewed.status, 200);
    EXPECT_EQ(backend("GET", "app-user", renewed.json["access_token"]).status, 200);
}

// The same fixture with the access-token lifetime set to 2 seconds; adjust runs inside restart, so
// the setting holds for every server this test starts.
class ShortTokenTest : public DevstackTest {
    void adjust(DevstackOptions& o) override { o.accessTokenTtlSeconds = 2; }
};

TEST_F(ShortTokenTest, AccessTokenLifetimeComesFromTheFlag)
{
    const Session session = signIn();
    const Reply tokens = refresh(session.refreshToken);
    // expires_in reports the configured lifetime, and 2.5 seconds later, half a second past it,
    // the token is refused.
    EXPECT_EQ(tokens.json["expires_in"], 2);
    advanceClock(2.5);
    EXPECT_EQ(backend("GET", "app-user", tokens.json["access_token"]).status, 401);
}

TEST_F(AuthFlowTest, UnknownGrantAndMalformedBodiesAreRefusedInTheServiceShape)
{
    const httplib::Headers headers = {{"apikey", kAnonKey}};
    // An unknown grant gives unsupported_grant_type, and a known grant with a body that is not
    // JSON still gets a JSON error with a description.
    const Reply grant = api("POST", "/auth/v1/token?grant_type=password", "{}", headers);
    EXPECT_EQ(grant.status, 400);
    EXPECT_EQ(grant.json["error"], "unsupported_grant_type");
    const Reply body = api("POST", "/auth/v1/token?grant_type=pkce", "not json", headers);
    EXPECT_EQ(body.status, 400);
    EXPECT_TRUE(body.json.contains("error_description"));
}

TEST_F(AuthFlowTest, SessionsAndUsersSurviveARestart)
{
    const Session session = signIn();
    // restart builds a new server over the same data folder, so the old tokens and user must be
    // read back from disk.
    restart();
    EXPECT_EQ(backend("GET", "app-user", session.accessToken).status, 200);
    EXPECT_EQ(refresh(session.refreshToken).status, 200);
    // Signing in again with the default address finds the stored user instead of creating another.
    EXPECT_EQ(signIn().userId, session.userId);
}

TEST_F(AuthFlowTest, DatabaseKeepsNoCodeOrTokenInTheClear)
{
    // This code is never exchanged, so it is still pending when the files are read.
    const Reply login = submitLogin("ada@example.test");
    const std::string code = queryItem(login.header("Location"), "code");
    const Session session = signIn();
    // The server is destroyed before its folder is read; the later reset in TearDown does nothing
    // on the empty pointer.
    m_server.reset();
    std::string bytes;
    // Every regular file under the data folder, at any depth, is appended into one buffer.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(m_dataDir)) {
        if (!entry.is_regular_file())
            continue;
        std::ifstream in(entry.path(), std::ios::binary);
        bytes.append(std::istreambuf_iterator<char>(in), {});
    }
    // Without this check an empty read would let every search below pass.
    ASSERT_FALSE(bytes.empty());
    // The code is also searched in upper case, so a stored form differing only in letter case is
    // caught too.
    for (const std::string& secret : {code, toUpper(code), session.accessToken, session.refreshToken})
        EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
}

} // namespace
} // namespace kestrova::devstack::test
