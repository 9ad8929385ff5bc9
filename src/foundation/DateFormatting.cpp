#include "foundation/DateFormatting.h"

#include <QRegularExpression>
#include <QTimeZone>
#include <algorithm>
#include <cstdio>
#include <ctime>

namespace kestrova {

QString formatISO8601(const QDateTime& date)
{
    if (!date.isValid())
        return {};
    // Built from the fields rather than QDateTime::toString, which goes through
    // locale data and came out empty on worker threads late in the process.
    // Only four-digit years are written: anything else could never be read back.
    static const QDateTime first(QDate(1, 1, 1), QTime(0, 0, 0), QTimeZone::utc());
    static const QDateTime last(QDate(9999, 12, 31), QTime(23, 59, 59), QTimeZone::utc());
    const QDateTime utc = std::clamp(date.toUTC(), first, last);
    const QDate day = utc.date();
    const QTime time = utc.time();
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", day.year(), day.month(), day.day(),
                  time.hour(), time.minute(), time.second());
    return QString::fromLatin1(text);
}

QString formatISO8601(std::chrono::system_clock::time_point instant)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(instant);
    std::tm parts{};
    if (!::gmtime_r(&seconds, &parts))
        return {};
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return QString::fromLatin1(text);
}

std::optional<QDateTime> parseISO8601(const QString& text)
{
    static const QRegularExpression form(QStringLiteral("^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}Z$"));
    if (!form.match(text).hasMatch())
        return std::nullopt;
    // Built directly in UTC: read as local time first, a wall-clock time in a
    // daylight-saving gap of the local zone would be rejected or shifted.
    const QDate date = QDate::fromString(text.left(10), QStringLiteral("yyyy-MM-dd"));
    const QTime time = QTime::fromString(text.mid(11, 8), QStringLiteral("HH:mm:ss"));
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    return QDateTime(date, time, Qt::UTC);
}

QString uuidString(const QUuid& uuid)
{
    return uuid.toString(QUuid::WithoutBraces).toUpper();
}

} // namespace kestrova
