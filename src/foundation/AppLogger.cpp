/*
 * Every log line passes through one process-wide state. sanitize() first replaces credential
 * values in URL parameters and bearer tokens with "<redacted>" and escapes control characters.
 * log() then sends the same text to the system log, the log file writer and usage reporting. The
 * shared state holds the configuration and the system log behind one mutex. The configuration is
 * loaded on first need unless setConfiguration() ran earlier. The state is created on first use,
 * which also installs the writer's failure handler and the exit-time flush.
 */
#include "foundation/AppLogger.h"

#include "foundation/AppConfiguration.h"
#include "foundation/LogFileWriter.h"
#include "foundation/SystemLog.h"
#include "foundation/UsageReporting.h"

#include <QRegularExpression>
#include <algorithm>
#include <mutex>

namespace kestrova {

namespace {

// One rewrite rule. The replacement's \1 keeps the first capture group (the parameter name with
// its "=", or the "Bearer " prefix), so only the secret becomes "<redacted>". For example,
// "?code=abc&x=1" becomes "?code=<redacted>&x=1", because the value stops at "&" or white space.
struct Redaction {
    QRegularExpression pattern;
    QString replacement;
};

// A "#" also starts a parameter: tokens in a URL fragment are credentials too.
// Compiled once; matching a shared, already-compiled expression is thread-safe.
const std::vector<Redaction>& redactions()
{
    // A function-local static initializer runs once even if several threads log for the first time
    // together, so the expressions are compiled a single time.
    static const std::vector<Redaction> table = [] {
        const char* const patterns[] = {
            R"(([?&#](?:access_token|refresh_token|token_hash|code|state|app_pkce_state|app_pkce_code_challenge|code_verifier)=)[^&\s]+)",
            R"((Bearer\s+)[A-Za-z0-9._~+\-/=]+)",
        };
        std::vector<Redaction> rules;
        for (const char* pattern : patterns) {
            // Case-insensitive, so "ACCESS_TOKEN=" or "bearer " are caught as well.
            QRegularExpression expression(QString::fromLatin1(pattern), QRegularExpression::CaseInsensitiveOption);
            // A pattern that does not compile is left out, and the table simply holds fewer rules.
            if (!expression.isValid())
                continue;
            expression.optimize();
            rules.push_back({expression, QStringLiteral("\\1<redacted>")});
        }
        return rules;
    }();
    return table;
}

// The mutex guards configuration and systemLog. The writer is called outside it.
struct LoggerState {
    std::mutex mutex;
    std::shared_ptr<const AppConfiguration> configuration;
    std::shared_ptr<SystemLog> systemLog;
    LogFileWriter writer;

    // Loads under the lock, so concurrent first callers share one instance. A later
    // setConfiguration() swaps the pointer, while holders of the old shared_ptr keep using the old
    // copy.
    std::shared_ptr<const AppConfiguration> currentConfiguration()
    {
        std::lock_guard lock(mutex);
        if (!configuration)
            configuration = std::make_shared<const AppConfiguration>(AppConfiguration::load());
        return configuration;
    }

    std::shared_ptr<SystemLog> currentSystemLog()
    {
        std::lock_guard lock(mutex);
        return systemLog;
    }

    // Both under one lock: log() is on every caller's path.
    std::pair<std::shared_ptr<const AppConfiguration>, std::shared_ptr<SystemLog>> snapshot()
    {
        // Returning shared_ptr copies lets log() keep using both objects after the lock is
        // released, even if a setter replaces them meanwhile.
        std::lock_guard lock(mutex);
        if (!configuration)
            configuration = std::make_shared<const AppConfiguration>(AppConfiguration::load());
        return {configuration, systemLog};
    }
};

// Never destroyed: lines logged while statics are torn down must not touch a dead writer.
LoggerState& state()
{
    static LoggerState* const instance = [] {
        auto* created = new LoggerState;
        created->systemLog = SystemLog::platform();
        // File-write failures are reported through currentSystemLog(), so a replacement log set by
        // setSystemLog() sees them too. The captured raw pointer stays usable because the state is
        // never deleted.
        created->writer.setFailureHandler([created](const QString& subsystem, const QString& description) {
            created->currentSystemLog()->write(SystemLog::Type::Error, subsystem, QStringLiteral("lifecycle"),
                                               QStringLiteral("ERROR: Failed to write app log file: ") + description);
        });
        // Lines still queued at a normal exit are written before the process ends.
        std::atexit([] { state().writer.flush(std::chrono::seconds(2)); });
        return created;
    }();
    return *instance;
}

} // namespace

QString AppLogger::categoryName(Category category)
{
    switch (category) {
    case Category::Lifecycle: return QStringLiteral("lifecycle");
    case Category::Auth: return QStringLiteral("auth");
    case Category::Uploads: return QStringLiteral("uploads");
    case Category::Ui: return QStringLiteral("ui");
    case Category::Recording: return QStringLiteral("recording");
    case Category::Updates: return QStringLiteral("updates");
    }
    // Reached only for a value outside the enumerators (for example, one made by a cast), which is
    // then filed as "lifecycle".
    return QStringLiteral("lifecycle");
}

namespace {

bool isControlOrSeparator(char16_t c)
{
    // C0 controls, DEL, the C1 range 0x80–0x9F, and U+2028/U+2029, which some viewers render as
    // line breaks.
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

QString escapedControls(const QString& text)
{
    // Fast path: text without any such character is returned as it is, without building a new
    // string.
    if (std::none_of(text.cbegin(), text.cend(), [](QChar c) { return isControlOrSeparator(c.unicode()); }))
        return text;
    QString escaped;
    escaped.reserve(text.size() + 16);
    for (const QChar c : text) {
        switch (c.unicode()) {
        case u'\n': escaped += QLatin1String("\\n"); break;
        case u'\r': escaped += QLatin1String("\\r"); break;
        case u'\t': escaped += QLatin1String("\\t"); break;
        default:
            if (isControlOrSeparator(c.unicode()))
                escaped += QLatin1String("\\u")
                    + QString::number(c.unicode(), 16).toUpper().rightJustified(4, QLatin1Char('0'));
            else
                escaped += c;
        }
    }
    return escaped;
}

} // namespace

QString AppLogger::sanitize(const QString& message)
{
    // Redaction runs before escaping. A token followed by a raw newline stops at it, since [^&\s]+
    // excludes white space. Escaped first, that newline would be a backslash and "n", and the
    // match would run on into the next text.
    QString scrubbed = message;
    for (const Redaction& rule : redactions())
        scrubbed.replace(rule.pattern, rule.replacement);
    return escapedControls(scrubbed);
}

// The message is scrubbed once, and the same text goes to the system log (prefixed "LEVEL: "), the
// file writer and usage reporting. An exception at any step is swallowed, so a line can reach the
// system log but not the file.
void AppLogger::log(const QString& level, Category category, const QString& message)
{
    try {
        LoggerState& logger = state();
        const QString scrubbed = sanitize(message);
        const QString categoryString = categoryName(category);
        const auto [configuration, systemLog] = logger.snapshot();
        systemLog->write(SystemLog::Type::Default, configuration->bundleIdentifier, categoryString,
                                         level + QStringLiteral(": ") + scrubbed);
        logger.writer.append(configuration, level, categoryString, scrubbed);
        const auto reporter = UsageReporting::shared();
        reporter->logLine(level, categoryString, scrubbed);
        // Exact comparison: only "ERROR" as error() passes it reaches errorLine, not "error" given
        // to log() directly.
        if (level == QLatin1String("ERROR"))
            reporter->errorLine(categoryString, scrubbed);
    } catch (...) {
        // Logging never fails its caller.
    }
}

void AppLogger::flush()
{
    state().writer.flush();
}

// Stores a copy. Lines already past snapshot() keep the previous configuration.
void AppLogger::setConfiguration(const AppConfiguration& configuration)
{
    LoggerState& logger = state();
    std::lock_guard lock(logger.mutex);
    logger.configuration = std::make_shared<const AppConfiguration>(configuration);
}

AppConfiguration AppLogger::configuration()
{
    return *state().currentConfiguration();
}

QString AppLogger::logFilePath()
{
    // Triggers the lazy load if needed, so the path is known before any line has been logged.
    return LogFileWriter::logFilePath(*state().currentConfiguration());
}

void AppLogger::setSystemLog(std::shared_ptr<SystemLog> systemLog)
{
    LoggerState& logger = state();
    std::lock_guard lock(logger.mutex);
    // A null argument puts SystemLog::platform() in its place instead of storing the null pointer.
    logger.systemLog = systemLog ? std::move(systemLog) : SystemLog::platform();
}

} // namespace kestrova
