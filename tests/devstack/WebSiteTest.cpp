/*
 * Exercises the local web site: the sign-in page and its form submission carrying the app's PKCE
 * items, the redirect or refresh page back to the app callback, the content security policy, the
 * help page, and the update manifest. loginQuery builds the address the app opens, and the
 * fixture's web, submitLogin, exchange and queryItem send requests and read results. Most refusal
 * tests require a 400 and no Location header, so no code leaves the site. A separate fixture
 * publishes an update file before the server starts.
 */
#include "DevstackFixture.h"
#include "HttpSupport.h"
#include "TextUtil.h"

#include <fstream>

namespace kestrova::devstack::test {
namespace {

using WebSiteTest = DevstackTest;

// Every value is URL-encoded, so quotes or ampersands in the state travel as data and cannot split
// the query. The method defaults to S256.
std::string loginQuery(const std::string& next, const std::string& state, const std::string& challenge,
                       const std::string& method = "S256")
{
    return "/login?next=" + urlEncode(next) + "&app_pkce_state=" + urlEncode(state)
        + "&app_pkce_code_challenge=" + urlEncode(challenge) + "&app_pkce_code_challenge_method=" + urlEncode(method);
}

TEST_F(WebSiteTest, SignInPageCarriesTheRequestIntoItsFormEscaped)
{
    // The state contains a quote and a script tag. The page must echo the challenge but show the
    // state only as HTML entities, with the quote as &quot; and the angle brackets as &gt; and
    // &lt;.
    const Reply page = web("GET", loginQuery(kCallback, "st\"><script>x</script>", kChallenge));
    ASSERT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("type=\"email\""), std::string::npos);
    EXPECT_NE(page.body.find(kChallenge), std::string::npos);
    EXPECT_EQ(page.body.find("<script>x"), std::string::npos);
    EXPECT_NE(page.body.find("st&quot;&gt;&lt;script&gt;"), std::string::npos);
}

TEST_F(WebSiteTest, SubmittingRedirectsToTheCallbackWithTheFourItems)
{
    // The plus sign in the address must reach the callback's email item unchanged.
    const Reply reply = submitLogin("ada+calls@example.test");
    ASSERT_EQ(reply.status, 303);
    const std::string location = reply.header("Location");
    // rfind starting at position 0 works as a prefix test: it returns 0 only when Location begins
    // with the callback followed by '?'.
    EXPECT_EQ(location.rfind(std::string(kCallback) + "?", 0), 0u) << location;
    EXPECT_FALSE(queryItem(location, "code").empty());
    EXPECT_EQ(queryItem(location, "state"), "state-1");
    EXPECT_EQ(queryItem(location, "email"), "ada+calls@example.test") << location;
    // The callback id must come back in the 36-character hyphenated form once canonicalised.
    EXPECT_EQ(canonicalUuid(queryItem(location, "callback_id")).size(), 36u);
    // Each sign-in is its own callback.
    EXPECT_NE(queryItem(submitLogin("ada+calls@example.test").header("Location"), "callback_id"),
              queryItem(location, "callback_id"));
}

// A browser hands a redirect to the app's scheme on and keeps showing the form;
// it gets a page saying the sign-in is done, which goes on to the callback.
TEST_F(WebSiteTest, ABrowserIsToldItIsSignedInAndSentOnToTheCallback)
{
    // The Accept value is what a browser sends. With it the server answers 200 with a page instead
    // of a 303 redirect, and the page no longer contains the email form.
    const Reply page = submitLogin("ada@example.test", kCallback, kChallenge,
                                   {{"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"}});
    ASSERT_EQ(page.status, 200);
    EXPECT_TRUE(page.header("Location").empty());
    EXPECT_EQ(page.header("Cache-Control"), "no-store");
    EXPECT_NE(page.body.find("Signed in. You can close this page and return to Kestrova."), std::string::npos);
    EXPECT_EQ(page.body.find("type=\"email\""), std::string::npos);
    // The refresh target is cut from just after the marker up to the closing quote.
    const std::string marker = "<meta http-equiv=\"refresh\" content=\"0; url=";
    const auto start = page.body.find(marker);
    ASSERT_NE(start, std::string::npos) << page.body;
    std::string target = page.body.substr(start + marker.size());
    target = target.substr(0, target.find('"'));
    // Each pass replaces one &amp; with & and searches again, so queryItem can split the
    // parameters; every replacement shortens the string by four characters, so the loop ends.
    for (std::size_t at; (at = target.find("&amp;")) != std::string::npos;)
        target.replace(at, 5, "&");
    ASSERT_EQ(target.rfind(std::string(kCallback) + "?code=", 0), 0u) << target;
    EXPECT_EQ(queryItem(target, "state"), "state-1");
    // The address in the page signs the app in like the redirect's would.
    EXPECT_EQ(exchange(queryItem(target, "code")).status, 200);
}

// Each address differs from the configured callback in one way: another host, a suffixed host, a
// trailing slash, an added query, upper-case letters, a scheme-relative form, or empty. Both the
// page and the submission must refuse it with 400, and the submission must not redirect.
TEST_F(WebSiteTest, OnlyTheConfiguredCallbackIsAcceptedAsNext)
{
    const char* foreign[] = {"https://evil.example/steal",
                             "kestrova://auth/callback.evil.example",
                             "kestrova://auth/callback/",
                             "kestrova://auth/callback?x=1",
                             "KESTROVA://auth/callback",
                             "//evil.example",
                             ""};
    for (const char* next : foreign) {
        SCOPED_TRACE(next);
        const Reply page = web("GET", loginQuery(next, "s", kChallenge));
        EXPECT_EQ(page.status, 400);
        const Reply submit = submitLogin("ada@example.test", next);
        EXPECT_EQ(submit.status, 400);
        EXPECT_TRUE(submit.header("Location").empty());
    }
}

TEST_F(WebSiteTest, MalformedChallengeOrMethodIsRefused)
{
    // Each case breaks one rule: the plain method instead of S256, a challenge one character
    // short, the short challenge with a padding sign added, or an empty state.
    struct Case {
        const char* name;
        std::string state, challenge, method;
    } cases[] = {
        {"plain method", "s", kChallenge, "plain"},
        {"short challenge", "s", std::string(kChallenge).substr(1), "S256"},
        {"padded challenge", "s", std::string(kChallenge).substr(1) + "=", "S256"},
        {"no state", "", kChallenge, "S256"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(web("GET", loginQuery(kCallback, c.state, c.challenge, c.method)).status, 400);
    }
}

TEST_F(WebSiteTest, AnInvalidAddressGetsNoCode)
{
    // An empty address, one without @, one with nothing before @ and one with nothing after it
    // must all be refused without a redirect.
    for (const char* email : {"", "no-at-sign", "@example.test", "a@"}) {
        SCOPED_TRACE(email);
        const Reply reply = submitLogin(email);
        EXPECT_EQ(reply.status, 400);
        EXPECT_TRUE(reply.header("Location").empty());
    }
}

// Browsers hold the form's redirect to the page's form-action: only the sign-in
// form may end at the app's callback scheme, and nothing wider.
TEST_F(WebSiteTest, OnlyTheSignInFormMayEndAtTheCallbackScheme)
{
    // The sign-in page's policy must list the app scheme under form-action, and the scheme must
    // never be followed directly by a semicolon.
    const std::string signIn = web("GET", loginQuery(kCallback, "state-1", kChallenge)).header("Content-Security-Policy");
    EXPECT_NE(signIn.find("form-action 'self' kestrova:"), std::string::npos) << signIn;
    EXPECT_EQ(signIn.find("kestrova:;"), std::string::npos) << signIn;
    // Other pages, including a login whose next is not the callback, must keep form-action to
    // 'self' and mention no app scheme anywhere in their policy.
    for (const char* path : {"/", "/help", "/login?next=elsewhere"}) {
        const std::string policy = web("GET", path).header("Content-Security-Policy");
        EXPECT_NE(policy.find("form-action 'self'"), std::string::npos) << path;
        EXPECT_EQ(policy.find("kestrova"), std::string::npos) << path << ": " << policy;
    }
}

// The shown cases require schemeOf to lowercase a valid scheme that may contain letters, digits,
// plus, minus and dot. It must return empty when there is no scheme, when the scheme is empty,
// starts with a digit, or contains a space, a semicolon or a quote.
TEST(DevstackSchemes, OnlyAValidSchemeIsTaken)
{
    const std::pair<const char*, const char*> cases[] = {
        {"kestrova://auth/callback", "kestrova"}, {"Kestrova-Dev+1.x://cb", "kestrova-dev+1.x"},
        {"no-scheme", ""}, {"://x", ""}, {"1abc://x", ""}, {"bad scheme://x", ""}, {"a;b://x", ""},
        {"x' 'unsafe-inline://y", ""},
    };
    for (const auto& [address, scheme] : cases)
        EXPECT_EQ(schemeOf(address), scheme) << address;
}

TEST_F(WebSiteTest, HelpPageIsServed)
{
    const Reply help = web("GET", "/help");
    EXPECT_EQ(help.status, 200);
    EXPECT_NE(help.header("Content-Type").find("text/html"), std::string::npos);
    EXPECT_NE(help.body.find("Kestrova"), std::string::npos);
}

// With no update version configured, the manifest path answers 404.
TEST_F(WebSiteTest, NoManifestIsPublishedWithoutAVersion)
{
    EXPECT_EQ(web("GET", "/updates/macos/latest.json").status, 404);
}

class PublishedUpdateTest : public DevstackTest {
protected:
    // Runs before the server starts: writes a 200000-byte file into the data folder and publishes
    // it as version 2.1.0.
    void adjust(DevstackOptions& o) override
    {
        const auto file = m_dataDir / "Kestrova-2.1.0.AppImage";
        std::ofstream(file, std::ios::binary) << std::string(200000, 'k');
        o.updateVersion = "2.1.0";
        o.updateFile = file.string();
    }
};

TEST_F(PublishedUpdateTest, ManifestNamesTheVersionAndADownloadableFile)
{
    const Reply manifest = web("GET", "/updates/macos/latest.json");
    ASSERT_EQ(manifest.status, 200);
    EXPECT_EQ(manifest.json["version"], "2.1.0");
    // download_url holds only the file name, which the next request resolves relative to the
    // manifest's folder.
    ASSERT_EQ(manifest.json["download_url"], "Kestrova-2.1.0.AppImage");
    // A bare name resolves next to the manifest.
    const Reply file = web("GET", "/updates/macos/Kestrova-2.1.0.AppImage");
    ASSERT_EQ(file.status, 200);
    EXPECT_EQ(file.body, std::string(200000, 'k'));
    EXPECT_NE(file.header("Content-Disposition").find("Kestrova-2.1.0.AppImage"), std::string::npos);
    // Only the published file is served. Any other name, and an encoded ../ aimed at the database,
    // answer 404.
    EXPECT_EQ(web("GET", "/updates/macos/other.AppImage").status, 404);
    EXPECT_EQ(web("GET", "/updates/macos/..%2Fdevstack.sqlite3").status, 404);
}

} // namespace
} // namespace kestrova::devstack::test
