#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kestrova::devstack {

// Everything the server can be told on its command line.
struct DevstackOptions {
    std::string host = "127.0.0.1";
    int port = 54321;    // authentication service and backend functions; 0 picks a free port
    int webPort = 3000;  // web site; 0 picks a free port
    std::string dataDir; // SQLite database, uploads and update files
    // Required "apikey" value (the app's placeholder by default); empty accepts any non-empty key.
    std::string anonKey = "kestrova-local-development-anon-key";
    std::string callbackUrl = "kestrova://auth/callback";
    int accessTokenTtlSeconds = 3600;
    int codeTtlSeconds = 300;
    std::string updateVersion; // empty: no manifest published (404)
    std::string updateFile;    // served as the update download; generated when empty
    std::string modelDir;      // PocketSphinx model folder; the Debian one when empty
    int workers = 1;           // transcription threads
    std::int64_t maxUploadBytes = std::int64_t(4) << 30;
    // Fault injection defaults, changeable later through the admin endpoint.
    int delayMs = 0;
    double failRate = 0.0;
    int failStatus = 503;
    std::uint32_t seed = 0; // 0: seeded from the random device
    bool quiet = false;
    bool adminRoutes = true; // the /admin/ switches for tests

    // Time source in microseconds since the epoch; tests move it.
    std::function<std::int64_t()> clock;
};

// Parses argv; on a malformed or unknown flag returns nothing and fills `error`.
std::optional<DevstackOptions> parseDevstackOptions(const std::vector<std::string>& args,
                                                    std::string& error);

std::string devstackUsage();

} // namespace kestrova::devstack
