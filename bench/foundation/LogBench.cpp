// Measures what a caller of AppLogger::log pays on its own thread, against the
// obvious alternatives: compiling the scrub rules on every call, and writing
// the line synchronously on the caller's thread.
#include "foundation/AppConfiguration.h"
#include "foundation/AppLogger.h"
#include "foundation/DateFormatting.h"
#include "foundation/LogFileWriter.h"
#include "foundation/SystemLog.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

using namespace kestrova;
using Clock = std::chrono::steady_clock;

namespace {

// Drops every entry, so the second timed run measures log() with no system-log cost.
class NullSystemLog : public SystemLog {
public:
    void write(Type, const QString&, const QString&, const QString&) override {}
};

// Holds a query code, a state and a bearer token, so each call has three matches for the scrub
// rules to replace.
const QString kMessage = QStringLiteral(
    "Opened callback kestrova://auth/callback?code=0f3c2a9b&state=b1e2 with Authorization: Bearer eyJhbGciOi.abc.def");

// Mean wall time per call over the whole loop, loop overhead included; calls must not be zero.
template <typename F>
double nsPerCall(int calls, F&& body)
{
    const auto start = Clock::now();
    for (int i = 0; i < calls; ++i)
        body(i);
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / calls;
}

// Builds both case-insensitive patterns afresh on every call, then replaces each secret while
// keeping the captured prefix through \1: "code=0f3c2a9b" becomes "code=<redacted>".
QString sanitizeCompilingEachCall(const QString& message)
{
    QString text = message;
    const char* const patterns[] = {
        R"(([?&#](?:access_token|refresh_token|token_hash|code|state|app_pkce_state|app_pkce_code_challenge|code_verifier)=)[^&\s]+)",
        R"((Bearer\s+)[A-Za-z0-9._~+\-/=]+)",
    };
    for (const char* pattern : patterns)
        text.replace(QRegularExpression(QString::fromLatin1(pattern), QRegularExpression::CaseInsensitiveOption),
                     QStringLiteral("\\1<redacted>"));
    return text;
}

// Single calls with the writer idle (flushed between calls): what a caller
// pays when logging is sparse, as it is in the app. Returns {median, p95}.
std::pair<double, double> isolatedCallNs(int samples)
{
    std::vector<double> ns;
    ns.reserve(size_t(samples));
    for (int i = 0; i < samples; ++i) {
        // The flush empties the writer's queue first, so no sample waits behind a backlog.
        AppLogger::flush();
        const auto start = Clock::now();
        AppLogger::info(AppLogger::Category::Auth, kMessage);
        ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
    }
    std::sort(ns.begin(), ns.end());
    // The median and p95 are read from the sorted list at size/2 and size*95/100: with 5000
    // samples, indexes 2500 and 4750.
    return {ns[ns.size() / 2], ns[ns.size() * 95 / 100]};
}

} // namespace

int main()
{
    QTemporaryDir dir;
    // Set before the configuration is made, so the app.log counted at the end starts empty inside
    // the throwaway directory.
    qputenv("XDG_DATA_HOME", dir.path().toUtf8());
    const AppConfiguration configuration = AppConfiguration::fromDictionary({});
    AppLogger::setConfiguration(configuration);
    const int calls = 50000;

    // Warm up: first use creates the writer thread and compiles the rules.
    AppLogger::info(AppLogger::Category::Auth, kMessage);
    AppLogger::flush();

    // log() returns before the line reaches the file, so the time the writer needs to catch up is
    // measured separately by the flush below.
    const double platformNs = nsPerCall(calls, [](int) { AppLogger::info(AppLogger::Category::Auth, kMessage); });
    const auto drainStart = Clock::now();
    AppLogger::flush();
    const double drainMs = std::chrono::duration<double, std::milli>(Clock::now() - drainStart).count();

    // From here on the system log drops everything, for the second run and the isolated calls.
    AppLogger::setSystemLog(std::make_shared<NullSystemLog>());
    const double nullSystemNs = nsPerCall(calls, [](int) { AppLogger::info(AppLogger::Category::Auth, kMessage); });
    AppLogger::flush();

    const auto [isolatedMedian, isolatedP95] = isolatedCallNs(5000);
    AppLogger::flush();

    // The same scrub with the rules compiled once, the part of a call that the next line's
    // alternative makes slower.
    const double sanitizeNs = nsPerCall(calls, [](int) { (void)AppLogger::sanitize(kMessage); });
    const double compileEachNs = nsPerCall(calls, [](int) { (void)sanitizeCompilingEachCall(kMessage); });

    // Alternative: open, append and close on the caller's thread, as the writer does.
    const QString syncPath = dir.filePath(QStringLiteral("sync.log"));
    const QByteArray syncName = QFile::encodeName(syncPath);
    // Each call formats, scrubs, opens, appends and closes on this thread; if open fails the write
    // is skipped, but the time still counts.
    const double syncNs = nsPerCall(calls, [&](int) {
        const QByteArray line = LogFileWriter::formatLine(formatISO8601(QDateTime::currentDateTimeUtc()),
                                                          QStringLiteral("INFO"), QStringLiteral("auth"),
                                                          AppLogger::sanitize(kMessage));
        const int fd = ::open(syncName.constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd >= 0) {
            [[maybe_unused]] const auto written = ::write(fd, line.constData(), size_t(line.size()));
            ::close(fd);
        }
    });

    QFile log(LogFileWriter::logFilePath(configuration));
    // Newlines in app.log, or -1 when it cannot be opened.
    const qint64 lines = log.open(QIODevice::ReadOnly) ? log.readAll().count('\n') : -1;
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);

    std::printf("calls per run:                          %d\n", calls);
    std::printf("log() with the platform system log:     %8.0f ns/call\n", platformNs);
    std::printf("log() with system log switched off:     %8.0f ns/call\n", nullSystemNs);
    std::printf("one call, writer idle (no system log):  %8.0f ns median, %.0f ns p95\n", isolatedMedian,
                isolatedP95);
    std::printf("  of which scrubbing (rules compiled once): %5.0f ns/call\n", sanitizeNs);
    std::printf("scrubbing, rules compiled on each call: %8.0f ns/call  (%.1fx)\n", compileEachNs,
                compileEachNs / sanitizeNs);
    std::printf("synchronous append on the caller:       %8.0f ns/call  (%.1fx of log() without system log)\n",
                syncNs, syncNs / nullSystemNs);
    std::printf("writer drain after the timed run:       %8.1f ms\n", drainMs);
    // One warm-up line, two timed runs of calls lines each and 5000 isolated lines give 2 * calls
    // + 5001; the scrub runs and the synchronous appends write nothing to app.log.
    std::printf("lines in app.log:                       %lld (expected %d)\n", static_cast<long long>(lines),
                2 * calls + 5001);
    // ru_maxrss is reported in KiB on Linux.
    std::printf("peak RSS:                               %ld KiB\n", usage.ru_maxrss);
    return 0;
}
