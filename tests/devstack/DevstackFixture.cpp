/*
 * Provides the shared fixture for the local development server tests. Each test gets a temporary
 * data folder and a server built from options with system-chosen ports and a clock that reads the
 * fixture's m_now. Request helpers make an httplib client per call and turn its result into a
 * Reply with status, body, headers and parsed JSON. The sign-in helpers chain a form login, the
 * code in its redirect, and the code exchange. On first use, spoken and silent recordings are
 * produced once for the whole process with external tools.
 */
#include "DevstackFixture.h"

#include "TextUtil.h"

#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <mutex>

// The current environment, passed on to programs started with posix_spawnp.
extern char** environ;

namespace kestrova::devstack::test {

std::string Reply::header(const std::string& name) const
{
    // Names are compared in lower case, so "location" and "Location" find the same entry; the
    // first match wins and a missing header gives an empty string.
    for (const auto& [key, value] : headers)
        if (toLower(key) == toLower(name))
            return value;
    return {};
}

void DevstackTest::SetUp()
{
    // mkdtemp replaces the X's in place with a unique suffix and creates the folder; ASSERT_NE
    // ends SetUp early if that fails.
    char pattern[] = "/tmp/kestrova-devstack-test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    m_dataDir = pattern;
    // The fake clock starts at real time and afterwards moves only when the fixture changes m_now.
    m_now = nowMicros();
    restart();
}

void DevstackTest::TearDown()
{
    // The server is destroyed before its folder is deleted; remove_all with an error_code does not
    // throw, so a leftover file cannot fail the test.
    m_server.reset();
    std::error_code ignored;
    std::filesystem::remove_all(m_dataDir, ignored);
}

void DevstackTest::restart()
{
    // The old server is destroyed before the new one opens the same data folder.
    m_server.reset();
    DevstackOptions o;
    // Port 0 lets the system pick free ports; tests read them back with port() and webPort().
    o.port = 0;
    o.webPort = 0;
    o.dataDir = m_dataDir.string();
    o.anonKey = kAnonKey;
    o.quiet = true;
    // Captures this, so the server reads m_now on every call and sees each change the fixture
    // makes.
    o.clock = [this] { return m_now.load(); };
    // adjust runs after the defaults, so a subclass can override any of them on every restart.
    adjust(o);
    m_server = std::make_unique<DevServer>(o);
    m_server->start();
}

static Reply toReply(const httplib::Result& result)
{
    Reply r;
    // A failed request returns a default Reply; a body that is not JSON leaves json null rather
    // than discarded, so tests can compare it with nullptr.
    if (!result)
        return r;
    r.status = result->status;
    r.body = result->body;
    r.headers = result->headers;
    r.json = Json::parse(r.body, nullptr, false);
    if (r.json.is_discarded())
        r.json = nullptr;
    return r;
}

static httplib::Result send(httplib::Client& client, const std::string& method, const std::string& path,
                            const std::string& body, const httplib::Headers& headers, const std::string& type)
{
    if (method == "GET")
        return client.Get(path, headers);
    if (method == "PATCH")
        return client.Patch(path, headers, body, type);
    // With neither body nor type, the bodiless Post overload is used.
    if (body.empty() && type.empty())
        return client.Post(path, headers);
    return client.Post(path, headers, body, type);
}

Reply DevstackTest::api(const std::string& method, const std::string& path, const std::string& body,
                        httplib::Headers headers, const std::string& contentType)
{
    httplib::Client client("127.0.0.1", m_server->port());
    client.set_read_timeout(30, 0);
    // A new client per call with a 30 second read timeout; the content type is dropped when there
    // is no body, so an empty upload carries none.
    return toReply(send(client, method, path, body, headers, body.empty() ? "" : contentType));
}

Reply DevstackTest::backend(const std::string& method, const std::string& path, const std::string& token,
                            const std::string& body)
{
    // Backend calls send only the bearer token, with no apikey header.
    return api(method, "/functions/v1/" + path, body, {{"authorization", "Bearer " + token}});
}

Reply DevstackTest::web(const std::string& method, const std::string& path, const std::string& formBody,
                        const httplib::Headers& headers)
{
    httplib::Client client("127.0.0.1", m_server->webPort());
    // Web calls always use the form content type.
    return toReply(send(client, method, path, formBody, headers, "application/x-www-form-urlencoded"));
}

Reply DevstackTest::submitLogin(const std::string& email, const std::string& next, const std::string& challenge,
                                const httplib::Headers& headers)
{
    // The form carries a fixed state and the S256 method, with next and the challenge taken from
    // the caller.
    return web("POST", "/login",
               "email=" + urlEncode(email) + "&next=" + urlEncode(next) + "&app_pkce_state=state-1"
                   + "&app_pkce_code_challenge=" + urlEncode(challenge) + "&app_pkce_code_challenge_method=S256",
               headers);
}

std::string DevstackTest::queryItem(const std::string& url, const std::string& name)
{
    const auto query = url.find('?');
    if (query == std::string::npos)
        return {};
    std::string rest = url.substr(query + 1);
    std::size_t start = 0;
    // Walks the &-separated items after the first ?. start may equal the size, so a trailing empty
    // item is visited; for "x?a=1&code=abc" and name code the second item matches and abc is
    // returned. A matching item with no = yields an empty string.
    while (start <= rest.size()) {
        const auto end = std::min(rest.find('&', start), rest.size());
        const std::string item = rest.substr(start, end - start);
        const auto eq = item.find('=');
        if (item.substr(0, eq) == name)
            // httplib's client already percent-decodes the Location header it hands over.
            return eq == std::string::npos ? std::string() : item.substr(eq + 1);
        start = end + 1;
    }
    return {};
}

Reply DevstackTest::exchange(const std::string& code, const std::string& verifier)
{
    // The anon key goes both as apikey and as bearer, with the code and verifier as a JSON body.
    return api("POST", "/auth/v1/token?grant_type=pkce",
               Json{{"auth_code", code}, {"code_verifier", verifier}}.dump(),
               {{"apikey", kAnonKey}, {"authorization", std::string("Bearer ") + kAnonKey}});
}

Reply DevstackTest::refresh(const std::string& refreshToken)
{
    return api("POST", "/auth/v1/token?grant_type=refresh_token", Json{{"refresh_token", refreshToken}}.dump(),
               {{"apikey", kAnonKey}, {"authorization", std::string("Bearer ") + kAnonKey}});
}

Session DevstackTest::signIn(const std::string& email)
{
    const Reply login = submitLogin(email);
    // EXPECT rather than ASSERT, since this helper returns a value; a failed exchange yields an
    // empty Session.
    EXPECT_EQ(login.status, 303) << login.body;
    const Reply tokens = exchange(queryItem(login.header("Location"), "code"));
    EXPECT_EQ(tokens.status, 200) << tokens.body;
    if (tokens.status != 200)
        return {};
    return {tokens.json["access_token"], tokens.json["refresh_token"], tokens.json["user"]["id"],
            tokens.json["user"]["email"]};
}

bool runProgram(const std::vector<std::string>& argv)
{
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawnp searches PATH for the program; the result is false if it cannot start, ends by
    // signal, or exits nonzero.
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0)
        return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

const std::vector<std::string>& spokenContentWords()
{
    // Content words of the sentence spoken into the test recordings below.
    static const std::vector<std::string> words = {"project", "going", "well", "meeting", "tomorrow", "morning"};
    return words;
}

namespace {
// Removes the recordings' folder when the test program ends.
struct RecordingsFolder {
    std::filesystem::path path;
    ~RecordingsFolder()
    {
        std::error_code ignored;
        if (!path.empty())
            std::filesystem::remove_all(path, ignored);
    }
};
} // namespace

const TestRecordings& TestRecordings::get()
{
    // Function-local statics live until the program exits, and call_once runs the tools only on
    // the first call, even across threads.
    static TestRecordings recordings;
    static RecordingsFolder folder;
    static std::once_flag once;
    std::call_once(once, [] {
        char pattern[] = "/tmp/kestrova-devstack-audio.XXXXXX";
        const std::filesystem::path dir = mkdtemp(pattern);
        folder.path = dir;
        const auto speech = dir / "speech.wav";
        // Synthesises the sentence to a WAV file with espeak-ng at speed 140.
        runProgram({"espeak-ng", "-v", "en-us", "-s", "140", "-w", speech.string(),
                    "The project is going well, and the meeting is tomorrow morning."});
        // The app's upload: AAC in M4A at 48 kHz, microphone left, system audio right.
        auto stereo = [&](const char* pan, const std::filesystem::path& out) {
            runProgram({"ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-i", speech.string(), "-filter_complex",
                        std::string("[0:a]aresample=48000,pan=") + pan + "[a]", "-map", "[a]", "-c:a", "aac",
                        "-b:a", "128k", out.string()});
        };
        recordings.speechLeft = dir / "speech-left.m4a";
        recordings.speechRight = dir / "speech-right.m4a";
        recordings.silence = dir / "silence.m4a";
        // The pan filter keeps the speech in one channel and zeroes the other: left only, then
        // right only.
        stereo("stereo|c0=c0|c1=0*c0", recordings.speechLeft);
        stereo("stereo|c0=0*c0|c1=c0", recordings.speechRight);
        // Three seconds of generated stereo silence, encoded the same way as the speech files.
        runProgram({"ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-f", "lavfi", "-i",
                    "anullsrc=r=48000:cl=stereo", "-t", "3", "-c:a", "aac", "-b:a", "128k",
                    recordings.silence.string()});
    });
    return recordings;
}

} // namespace kestrova::devstack::test
