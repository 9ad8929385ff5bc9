#pragma once

#include <QString>

namespace kestrova {

// The single logging facility: every line goes, scrubbed of credentials, to the
// system log and to "app.log" in the support folder's "logs" subfolder.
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

    AppLogger() = delete;
};

} // namespace kestrova
