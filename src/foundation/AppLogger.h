#pragma once

#include <QString>
#include <memory>

namespace kestrova {

struct AppConfiguration;
class SystemLog;

// The single logging facility: every line goes, scrubbed of credentials, to the
// system log and to "app.log" in the support folder's "logs" subfolder.
// Control characters and line separators in a message are written as escapes
// (\n, \r, \t, \u001B…): text from outside (an opened address, a server's
// error) can never start a line of its own in the log support reads.
// log() returns at once, never throws, and may be called from any thread.
class AppLogger {
public:
    enum class Category { Lifecycle, Auth, Uploads, Ui, Recording, Updates };

    static void log(const QString& level, Category category, const QString& message);
    static QString categoryName(Category category);
    static QString sanitize(const QString& message);

    // Convenience for the three levels the application uses.
    static void info(Category category, const QString& message) { log(QStringLiteral("INFO"), category, message); }
    static void warn(Category category, const QString& message) { log(QStringLiteral("WARN"), category, message); }
    static void error(Category category, const QString& message) { log(QStringLiteral("ERROR"), category, message); }

    // Blocks until every line queued before the call has been written (or lost).
    static void flush();

    // The configuration whose support folder and identifier later lines use.
    // Loaded with AppConfiguration::load() on first use unless set before.
    static void setConfiguration(const AppConfiguration& configuration);
    static AppConfiguration configuration();
    // Path of "app.log" under the current configuration (for support e-mails).
    static QString logFilePath();

    // Replaces the system log (tests record what reaches it); nullptr restores
    // the platform's.
    static void setSystemLog(std::shared_ptr<SystemLog> systemLog);

    AppLogger() = delete;
};

} // namespace kestrova
