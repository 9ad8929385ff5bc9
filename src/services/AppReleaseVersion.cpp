/*
 * Orders dotted version strings by their numeric components, with the shorter one padded with
 * zeros.
 */
#include "services/AppReleaseVersion.h"

#include <QList>
#include <QRegularExpression>

namespace kestrova {

namespace {

QList<qint64> components(const QString& version)
{
    static const QRegularExpression plainInteger(QStringLiteral("^[+-]?[0-9]+$"));
    QList<qint64> result;
    // SkipEmptyParts drops the pieces between doubled dots, so "1..2" reads as 1.2.
    for (const QString& piece : version.split(QLatin1Char('.'), Qt::SkipEmptyParts)) {
        bool ok = false;
        // A piece such as "2beta", or one past qint64's range (toLongLong fails), counts as 0.
        const qint64 value = plainInteger.match(piece).hasMatch() ? piece.toLongLong(&ok) : 0;
        result.append(ok ? value : 0);
    }
    return result;
}

} // namespace

int AppReleaseVersion::compare(const AppReleaseVersion& a, const AppReleaseVersion& b)
{
    const QList<qint64> left = components(a.version);
    const QList<qint64> right = components(b.version);
    const qsizetype count = std::max(left.size(), right.size());
    for (qsizetype i = 0; i < count; ++i) {
        // Example: 1.2 against 1.2.0 compares 0 with 0 at the third position and returns 0.
        const qint64 l = i < left.size() ? left[i] : 0;
        const qint64 r = i < right.size() ? right[i] : 0;
        if (l != r)
            return l < r ? -1 : 1;
    }
    return 0;
}

} // namespace kestrova
