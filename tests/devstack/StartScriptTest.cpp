/*
 * Tests the shell script that starts the development stack only when the app's configuration
 * targets it and it is not already running. Each test gets a fresh temporary root holding a build
 * folder with the real server binary linked in. The environment gives the script a private XDG
 * data folder, two loopback ports and the --quiet flag. TearDown reads the pid file the stack
 * leaves, stops that process and restores the environment. tokenStatus probes the API port: 400
 * means the key was accepted, 401 means it was rejected, and 0 means nothing answered.
 */
#include "DevstackFixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace kestrova::devstack::test {
namespace {

// Binds a loopback socket to port 0 so the kernel picks a free port, reads that port back, then
// closes the socket so the server can take the port.
int freePort()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

// Runs scripts/devstack-if-needed.sh against a build folder holding the real
// server binary, with its own data folder and free ports in place of the defaults.
class StartScriptTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X's in place, so pattern then holds the path of the created folder.
        char pattern[] = "/tmp/kestrova-devstack-script.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_root = pattern;
        std::filesystem::create_directories(m_root / "build/tools/devstack");
        std::filesystem::create_directories(m_root / "build/src/app");
        // Lays out the build folder the script is given, with the server binary at
        // tools/devstack/kestrova-devstack.
        std::filesystem::create_symlink(KESTROVA_DEVSTACK_BINARY, m_root / "build/tools/devstack/kestrova-devstack");
        m_port = freePort();
        m_webPort = freePort();
        // Keeps the caller's XDG_DATA_HOME so TearDown can put it back.
        if (const char* old = std::getenv("XDG_DATA_HOME"))
            m_oldDataHome = old;
        setenv("XDG_DATA_HOME", (m_root / "data").c_str(), 1);
        setenv("KESTROVA_DEVSTACK_PORT", std::to_string(m_port).c_str(), 1);
        setenv("KESTROVA_DEVSTACK_WEB_PORT", std::to_string(m_webPort).c_str(), 1);
        setenv("KESTROVA_DEVSTACK_FLAGS", "--quiet", 1);
        // Clears any overlay path inherited from the outer environment, so only tests that set it
        // use one.
        unsetenv("KESTROVA_INFO_FILE");
    }

    void TearDown() override
    {
        std::ifstream pidFile(pidPath());
        pid_t pid = 0;
        // Stops only a stack that left a positive pid in the file; with no pid file, nothing is
        // signalled.
        if (pidFile >> pid && pid > 0)
            kill(pid, SIGTERM);
        for (const char* name : {"KESTROVA_DEVSTACK_PORT", "KESTROVA_DEVSTACK_WEB_PORT", "KESTROVA_DEVSTACK_FLAGS",
                                 "KESTROVA_INFO_FILE"})
            unsetenv(name);
        if (m_oldDataHome)
            setenv("XDG_DATA_HOME", m_oldDataHome->c_str(), 1);
        else
            unsetenv("XDG_DATA_HOME");
        // Waits 200 ms after the signal before deleting the folder that holds the stack's data and
        // pid file.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::error_code ignored;
        std::filesystem::remove_all(m_root, ignored);
    }

    bool runScript() { return runProgram({"bash", KESTROVA_SOURCE_DIR "/scripts/devstack-if-needed.sh", (m_root / "build").string()}); }
    std::filesystem::path pidPath() const { return m_root / "data/kestrova-devstack/devstack.pid"; }
    void writeInfo(const std::filesystem::path& path, const Json& keys) { std::ofstream(path) << keys.dump(); }

    int tokenStatus(const std::string& apiKey)
    {
        httplib::Client client("127.0.0.1", m_port);
        // The refresh token "x" is never valid, so a 400 shows the key passed the check and only
        // the token failed.
        auto result = client.Post("/auth/v1/token?grant_type=refresh_token", {{"apikey", apiKey}},
                                  R"({"refresh_token": "x"})", "application/json");
        return result ? result->status : 0;
    }

    std::filesystem::path m_root;
    int m_port = 0;
    int m_webPort = 0;
    std::optional<std::string> m_oldDataHome;
};

TEST_F(StartScriptTest, StartsTheStackForTheDefaultConfigurationAndWaitsForIt)
{
    ASSERT_TRUE(runScript());
    ASSERT_TRUE(std::filesystem::exists(pidPath()));
    httplib::Client web("127.0.0.1", m_webPort);
    auto help = web.Get("/help");
    ASSERT_TRUE(help);
    EXPECT_EQ(help->status, 200);
    // The app's placeholder key is the one the started stack expects.
    EXPECT_EQ(tokenStatus("kestrova-local-development-anon-key"), 400);
    EXPECT_EQ(tokenStatus("another-key"), 401);
    EXPECT_TRUE(std::filesystem::exists(m_root / "data/kestrova-devstack/devstack.sqlite3"));

    // A second run finds it answering and starts nothing more.
    pid_t first = 0;
    std::ifstream(pidPath()) >> first;
    // Deleting the pid file first means a file present after the second run can only come from a
    // newly started stack.
    std::filesystem::remove(pidPath());
    const bool ran = runScript();
    const bool startedAnother = std::filesystem::exists(pidPath());
    // Writes the first pid back so TearDown still stops the first stack.
    std::ofstream(pidPath()) << first; // so TearDown stops the first one
    EXPECT_TRUE(ran);
    EXPECT_FALSE(startedAnother);
}

TEST_F(StartScriptTest, ConfigurationOverlayChoosesTheKey)
{
    writeInfo(m_root / "build/src/app/Info.json", {{"KestrovaSupabaseAnonKey", "from-info"}});
    // The overlay named by KESTROVA_INFO_FILE wins over Info.json, so only its key is accepted.
    // Its blank web address must not stop the start.
    writeInfo(m_root / "overlay.json", {{"KestrovaSupabaseAnonKey", "from-overlay"}, {"KestrovaWebBaseURL", " "}});
    setenv("KESTROVA_INFO_FILE", (m_root / "overlay.json").c_str(), 1);
    ASSERT_TRUE(runScript());
    EXPECT_EQ(tokenStatus("from-overlay"), 400);
    EXPECT_EQ(tokenStatus("from-info"), 401);
}

TEST_F(StartScriptTest, AnotherBackendMeansNothingIsStarted)
{
    const Json configurations[] = {
        {{"KestrovaSupabaseURL", "https://auth.staging.example"}},
        {{"KestrovaBackendBaseURL", "https://staging.example/functions/v1"}},
    };
    for (const auto& keys : configurations) {
        SCOPED_TRACE(keys.dump());
        writeInfo(m_root / "build/src/app/Info.json", keys);
        // A non-local auth or backend address still makes the script succeed, but no pid file
        // appears and nothing answers on the API port.
        ASSERT_TRUE(runScript());
        EXPECT_FALSE(std::filesystem::exists(pidPath()));
        EXPECT_EQ(tokenStatus("kestrova-local-development-anon-key"), 0);
    }
}

} // namespace
} // namespace kestrova::devstack::test
