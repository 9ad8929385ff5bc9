/*
 * Turns the server's timestamp texts into UTC QDateTime values by trying four anchored patterns in
 * turn and building the first match whose fields form a valid date, time and offset. parse returns
 * nothing when none does; decode throws instead.
 */
#include "services/APIDateDecoding.h"

#include "services/DecodingError.h"

#include <QRegularExpression>

namespace kestrova::APIDateDecoding {

namespace {

// Captures: 1 year, 2 month, 3 day, 4 hour, 5 minute, 6 second, 7 fraction (may
// be empty), 8 zone.
const QRegularExpression& internetWithFraction()
{
    static const QRegularExpression re(QStringLiteral(
        "^(\\d{4})-(\\d{2})-(\\d{2})T(\\d{2}):(\\d{2}):(\\d{2})\\.(\\d+)(Z|[+-]\\d{2}:?\\d{2})$"));
    return re;
}

const QRegularExpression& internetWithoutFraction()
{
    // The empty group keeps the zone as capture 8, so build reads every pattern alike.
    static const QRegularExpression re(QStringLiteral(
        "^(\\d{4})-(\\d{2})-(\\d{2})T(\\d{2}):(\\d{2}):(\\d{2})()(Z|[+-]\\d{2}:?\\d{2})$"));
    return re;
}

const QRegularExpression& databaseWithFraction()
{
    // The database form needs a space instead of T, exactly six fraction digits and a colon in the
    // zone.
    static const QRegularExpression re(QStringLiteral(
        "^(\\d{4})-(\\d{2})-(\\d{2}) (\\d{2}):(\\d{2}):(\\d{2})\\.(\\d{6})(Z|[+-]\\d{2}:\\d{2})$"));
    return re;
}

const QRegularExpression& databaseWithoutFraction()
{
    static const QRegularExpression re(QStringLiteral(
        "^(\\d{4})-(\\d{2})-(\\d{2}) (\\d{2}):(\\d{2}):(\\d{2})()(Z|[+-]\\d{2}:\\d{2})$"));
    return re;
}

std::optional<QDateTime> build(const QRegularExpressionMatch& m)
{
    const QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    const int hour = m.captured(4).toInt();
    const int minute = m.captured(5).toInt();
    const int second = m.captured(6).toInt();
    // Fractions beyond the millisecond are cut, as the system formatters do.
    const int ms = m.captured(7).isEmpty() ? 0 : m.captured(7).left(3).leftJustified(3, QLatin1Char('0')).toInt();
    const QTime time(hour, minute, second, ms);
    // The patterns only check digit counts, so February 30 or hour 25 still match and are refused
    // here.
    if (!date.isValid() || !time.isValid())
        return std::nullopt;

    int offsetSeconds = 0;
    const QString zone = m.captured(8);
    if (zone != QLatin1String("Z")) {
        // "+05:30" and "+0530" both give "0530": 5 h 30 min, which is 19800 s.
        const QString digits = QString(zone.mid(1)).remove(QLatin1Char(':'));
        const int zoneHours = digits.left(2).toInt();
        const int zoneMinutes = digits.mid(2, 2).toInt();
        // An out-of-range zone makes this pattern fail; parse then tries the patterns after it.
        if (zoneHours > 23 || zoneMinutes > 59)
            return std::nullopt;
        offsetSeconds = (zoneHours * 3600 + zoneMinutes * 60) * (zone.startsWith(QLatin1Char('-')) ? -1 : 1);
    }
    QDateTime result(date, time, Qt::OffsetFromUTC, offsetSeconds);
    if (!result.isValid())
        return std::nullopt;
    return result.toUTC();
}

} // namespace

std::optional<QDateTime> parse(const QString& text)
{
    for (const QRegularExpression* form :
         {&internetWithFraction(), &internetWithoutFraction(), &databaseWithFraction(), &databaseWithoutFraction()}) {
        const QRegularExpressionMatch match = form->match(text);
        if (!match.hasMatch())
            continue;
        // A pattern that matches but does not build falls through to the remaining patterns.
        if (auto date = build(match))
            return date;
    }
    return std::nullopt;
}

QDateTime decode(const QString& text)
{
    if (auto date = parse(text))
        return *date;
    throw DecodingError(DecodingError::Kind::DataCorrupted, QStringLiteral("Unsupported date format: ") + text);
}

} // namespace kestrova::APIDateDecoding
