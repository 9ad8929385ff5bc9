/*
 * Turns a list of command-line words into a DevstackOptions value, and gives the usage text for
 * the accepted flags. The list is walked once. The two switches stand alone, and every other flag
 * takes the word after it as its value, which is checked as soon as it is read. The first unknown
 * flag, missing value or bad value stops the walk and leaves a message in `error`. After the walk
 * only the data directory is required; every other field keeps its default.
 */
#include "DevstackOptions.h"

#include <charconv>
#include <cstdlib>

namespace kestrova::devstack {

namespace {

// Succeeds only when the whole text is one number of type T: from_chars must succeed and stop
// exactly at the end. So "12x", "" and a value outside T's range all fail, while "70000" into an
// int succeeds and is left to the caller's range check.
template <typename T>
bool parseNumber(const std::string& text, T& out)
{
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, out);
    return ec == std::errc() && ptr == end;
}

// strtod also accepts leading spaces and exponent forms such as "1e-1". The rate must use up the
// whole text and lie between 0 and 1 inclusive, so "0.5" passes and "1.5" fails.
bool parseRate(const std::string& text, double& out)
{
    char* end = nullptr;
    out = std::strtod(text.c_str(), &end);
    return !text.empty() && end == text.c_str() + text.size() && out >= 0.0 && out <= 1.0;
}

} // namespace

std::string devstackUsage()
{
    return "usage: kestrova-devstack --data-dir DIR [options]\n"
           "  --host ADDR               address to listen on (127.0.0.1)\n"
           "  --port N                  auth service and backend functions (54321; 0 = any free)\n"
           "  --web-port N              web site (3000; 0 = any free)\n"
           "  --anon-key KEY            required apikey value (kestrova-local-development-anon-key;\n"
           "                            an empty KEY accepts any non-empty key)\n"
           "  --callback-url URL        the only accepted sign-in \"next\" (kestrova://auth/callback)\n"
           "  --access-token-ttl S      access-token lifetime in seconds (3600)\n"
           "  --code-ttl S              one-time sign-in code lifetime in seconds (300)\n"
           "  --update-version V        version published in the update manifest (none: 404)\n"
           "  --update-file PATH        file offered as the update download (generated if absent)\n"
           "  --model-dir DIR           PocketSphinx model folder (Debian's en-us)\n"
           "  --workers N               transcription threads (1)\n"
           "  --max-upload-mb N         largest accepted upload (4096)\n"
           "  --delay-ms N              delay every answer (0)\n"
           "  --fail-rate R             share of requests answered with --fail-status (0..1, 0)\n"
           "  --fail-status N           500 or 503 (503)\n"
           "  --seed N                  seed of the failure dice\n"
           "  --quiet                   no request log\n"
           "  --no-admin                no /admin/ endpoints (fault injection, forgetting records)\n";
}

std::optional<DevstackOptions> parseDevstackOptions(const std::vector<std::string>& args,
                                                    std::string& error)
{
    DevstackOptions o;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& flag = args[i];
        if (flag == "--quiet") {
            o.quiet = true;
            continue;
        }
        if (flag == "--no-admin") {
            o.adminRoutes = false;
            continue;
        }
        // This test runs before the flag is known to be valid, so an unknown flag that ends the
        // list is reported as a missing value rather than as an unknown flag.
        if (i + 1 >= args.size()) {
            error = "missing value for " + flag;
            return std::nullopt;
        }
        // Taking the value advances i here, so the loop's own increment then moves on to the next
        // flag.
        const std::string& v = args[++i];
        bool ok = true;
        std::int64_t mb = 0;
        if (flag == "--host") o.host = v;
        else if (flag == "--port") ok = parseNumber(v, o.port) && o.port >= 0 && o.port < 65536;
        else if (flag == "--web-port") ok = parseNumber(v, o.webPort) && o.webPort >= 0 && o.webPort < 65536;
        else if (flag == "--data-dir") o.dataDir = v;
        else if (flag == "--anon-key") o.anonKey = v;
        else if (flag == "--callback-url") ok = !(o.callbackUrl = v).empty();
        else if (flag == "--access-token-ttl") ok = parseNumber(v, o.accessTokenTtlSeconds) && o.accessTokenTtlSeconds > 0;
        else if (flag == "--code-ttl") ok = parseNumber(v, o.codeTtlSeconds) && o.codeTtlSeconds > 0;
        else if (flag == "--update-version") o.updateVersion = v;
        else if (flag == "--update-file") o.updateFile = v;
        else if (flag == "--model-dir") o.modelDir = v;
        else if (flag == "--workers") ok = parseNumber(v, o.workers) && o.workers > 0 && o.workers <= 16;
        else if (flag == "--max-upload-mb") {
            // The value is read in mebibytes into a 64-bit integer, so the shift below has room
            // for large sizes.
            ok = parseNumber(v, mb) && mb > 0;
            // Shifting by 20 turns mebibytes into bytes: 4096 becomes 4294967296, which is the
            // default. When parsing failed, ok is false and the function returns before this value
            // is used.
            o.maxUploadBytes = mb << 20;
        } else if (flag == "--delay-ms") ok = parseNumber(v, o.delayMs) && o.delayMs >= 0;
        else if (flag == "--fail-rate") ok = parseRate(v, o.failRate);
        else if (flag == "--fail-status") ok = parseNumber(v, o.failStatus) && (o.failStatus == 500 || o.failStatus == 503);
        else if (flag == "--seed") ok = parseNumber(v, o.seed);
        else {
            error = "unknown flag " + flag;
            return std::nullopt;
        }
        if (!ok) {
            error = "bad value for " + flag + ": " + v;
            return std::nullopt;
        }
    }
    // Checked only after every flag is read, so --data-dir may appear anywhere in the list.
    if (o.dataDir.empty()) {
        error = "--data-dir is required";
        return std::nullopt;
    }
    return o;
}

} // namespace kestrova::devstack
