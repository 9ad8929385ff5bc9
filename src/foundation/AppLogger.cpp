// Interim implementation: stderr only, until the file and system-log outputs land.
#include "foundation/AppLogger.h"

#include <QRegularExpression>
#include <cstdio>

namespace kestrova {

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
    return QStringLiteral("lifecycle");
}

QString AppLogger::sanitize(const QString& message)
{
    return message;
}

void AppLogger::log(const QString& level, Category category, const QString& message)
{
    const QString line = QStringLiteral("[%1] [%2] %3\n").arg(level, categoryName(category), sanitize(message));
    std::fputs(line.toUtf8().constData(), stderr);
}

} // namespace kestrova
