// Loopback is every user's: the stack answers the user it runs as only, so
// another user's browser or script can neither sign in nor read or upload.
#include "DevstackFixture.h"

#include "common/OtherUser.h"

namespace kestrova::devstack::test {

namespace {

// Sends one request and exits with 0 when it was refused: answered 403, or
// the connection closed without an answer.
const char* const kClientScript = R"(
import sys, urllib.request, urllib.error
url, method, body, token = sys.argv[1:5]
request = urllib.request.Request(url, method=method, data=body.encode() if body else None)
request.add_header("apikey", "test-anon-key")
if token:
    request.add_header("Authorization", "Bearer " + token)
try:
    status = urllib.request.urlopen(request, timeout=20).status
except urllib.error.HTTPError as e:
    status = e.code
except (ConnectionError, urllib.error.URLError):
    status = 0
print(method, url, status)
sys.exit(0 if status in (0, 403) else 1)
)";

TEST_F(DevstackTest, AnotherUsersRequestsAreRefusedOnBothPorts)
{
    if (!kestrova::test::otherUser())
        GTEST_SKIP() << "another user needs root to be made";
    const Session own = signIn();
    ASSERT_FALSE(own.accessToken.empty());
    const std::string apiBase = "http://127.0.0.1:" + std::to_string(m_server->port());
    const std::string webBase = "http://127.0.0.1:" + std::to_string(m_server->webPort());
    const struct {
        std::string url;
        const char* method;
        std::string body;
        std::string token;
    } cases[] = {
        {apiBase + "/health", "GET", "", ""},
        {apiBase + "/auth/v1/user", "GET", "", own.accessToken},
        {apiBase + "/auth/v1/token?grant_type=refresh_token", "POST", "{\"refresh_token\":\"" + own.refreshToken + "\"}", ""},
        {apiBase + "/functions/v1/app-user", "GET", "", own.accessToken},
        {apiBase + "/functions/v1/transcriptions", "POST", "not audio", own.accessToken},
        {webBase + "/login?next=kestrova%3A%2F%2Fauth%2Fcallback", "GET", "", ""},
        {webBase + "/login", "POST", "email=ada%40example.test&next=kestrova%3A%2F%2Fauth%2Fcallback", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kestrova::test::runAndWait(
                      kestrova::test::asOtherUser({"/usr/bin/python3", "-c", kClientScript, c.url, c.method, c.body, c.token})),
            0)
            << c.method << ' ' << c.url << " was answered for another user";
    }
    // The user it runs as still is.
    EXPECT_EQ(backend("GET", "app-user", own.accessToken).status, 200);
    EXPECT_EQ(web("GET", "/health").status, 200);
}

} // namespace

} // namespace kestrova::devstack::test
