#include "foundation/DateFormatting.h"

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
    // "yyyy-MM-ddTHH:mm:ssZ", read field by field: a queue holds two per job,
    // and a format parser per field took most of a long queue's load.
    static constexpr char form[] = "0000-00-00T00:00:00Z";
    if (text.size() != qsizetype(sizeof form - 1))
        return std::nullopt;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        if (form[i] == '0' ? (c < u'0' || c > u'9') : c != char16_t(form[i]))
            return std::nullopt;
    }
    const auto number = [&text](qsizetype from, qsizetype digits) {
        int value = 0;
        for (qsizetype i = from; i < from + digits; ++i)
            value = value * 10 + (text.at(i).unicode() - u'0');
        return value;
    };
    // Built directly in UTC: read as local time first, a wall-clock time in a
    // daylight-saving gap of the local zone would be rejected or shifted.
    const QDate date(number(0, 4), number(5, 2), number(8, 2));
    const int hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
    if (!date.isValid() || !QTime::isValid(hour, minute, second))
        return std::nullopt;
    return QDateTime(date, QTime(hour, minute, second), Qt::UTC);
}

QString uuidString(const QUuid& uuid)
{
    return uuid.toString(QUuid::WithoutBraces).toUpper();
}

} // namespace kestrova
