#pragma once

#include "DevServer.h"
#include "HttpSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace kestrova::devstack::test {

inline constexpr const char* kAnonKey = "test-anon-key";
inline constexpr const char* kCallback = "kestrova://auth/callback";
// RFC 7636 appendix B.
inline constexpr const char* kVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
inline constexpr const char* kChallenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";

struct Session {
    std::string accessToken;
    std::string refreshToken;
    std::string userId;
    std::string email;
};

struct Reply {
    int status = 0;
    std::string body;
    Json json; // null when the body is not JSON
    std::string header(const std::string& name) const;
    httplib::Headers headers;
};

// A development stack on free loopback ports with its own data folder and a
// clock the test moves.
class DevstackTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Stops the server and starts a new one on the same data folder.
    void restart();
    virtual void adjust(DevstackOptions&) {}

    Reply api(const std::string& method, const std::string& path, const std::string& body = {},
              httplib::Headers headers = {}, const std::string& contentType = "application/json");
    Reply backend(const std::string& method, const std::string& path, const std::string& token,
                  const std::string& body = {});
    Reply web(const std::string& method, const std::string& path, const std::string& formBody = {},
              const httplib::Headers& headers = {});

    // Submits the sign-in page; returns the redirect address (or the failure reply's body).
    Reply submitLogin(const std::string& email, const std::string& next = kCallback,
                      const std::string& challenge = kChallenge, const httplib::Headers& headers = {});
    // The "code" query item of a callback address.
    static std::string queryItem(const std::string& url, const std::string& name);
    Reply exchange(const std::string& code, const std::string& verifier = kVerifier);
    Reply refresh(const std::string& refreshToken);
    Session signIn(const std::string& email = "ada@example.test");

    void advanceClock(double seconds) { m_now += static_cast<std::int64_t>(seconds * 1e6); }

    std::filesystem::path m_dataDir;
    std::unique_ptr<DevServer> m_server;
    std::atomic<std::int64_t> m_now{0};
};

// Runs a program with fixed arguments (no shell); true when it exits with 0.
bool runProgram(const std::vector<std::string>& argv);

// Recordings made once per test run with espeak-ng and ffmpeg.
struct TestRecordings {
    std::filesystem::path speechLeft;  // speech on the microphone channel only
    std::filesystem::path speechRight; // speech on the system-audio channel only
    std::filesystem::path silence;
    static const TestRecordings& get();
};

// Words of the spoken sentence the recogniser can be expected to catch.
const std::vector<std::string>& spokenContentWords();

} // namespace kestrova::devstack::test
