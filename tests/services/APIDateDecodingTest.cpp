#include "services/APIDateDecoding.h"
#include "services/DecodingError.h"

#include <gtest/gtest.h>

using namespace kestrova;

namespace {

QDateTime utc(int y, int mo, int d, int h, int mi, int s, int ms = 0)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s, ms), Qt::UTC);
}

struct DateCase {
    const char* text;
    QDateTime expected;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const DateCase& c, std::ostream* os)
{
    *os << c.text;
}

class AcceptedDates : public ::testing::TestWithParam<DateCase> {};

TEST_P(AcceptedDates, DecodeToTheInstant)
{
    const auto parsed = APIDateDecoding::parse(QString::fromUtf8(GetParam().text));
    ASSERT_TRUE(parsed.has_value()) << GetParam().text;
    EXPECT_EQ(*parsed, GetParam().expected) << GetParam().text << " gave " << parsed->toString(Qt::ISODateWithMs).toStdString();
    EXPECT_EQ(parsed->timeSpec(), Qt::UTC);
}

INSTANTIATE_TEST_SUITE_P(
    FourForms, AcceptedDates,
    ::testing::Values(
        // The same instant in each form.
        DateCase{"2026-03-14T09:26:53.000Z", utc(2026, 3, 14, 9, 26, 53)},
        DateCase{"2026-03-14T09:26:53Z", utc(2026, 3, 14, 9, 26, 53)},
        DateCase{"2026-03-14 09:26:53.000000+00:00", utc(2026, 3, 14, 9, 26, 53)},
        DateCase{"2026-03-14 09:26:53+00:00", utc(2026, 3, 14, 9, 26, 53)},
        // Offsets move the instant; fractions are kept to the millisecond.
        DateCase{"2026-03-14T11:26:53.5+02:00", utc(2026, 3, 14, 9, 26, 53, 500)},
        DateCase{"2026-03-14T04:26:53-05:00", utc(2026, 3, 14, 9, 26, 53)},
        DateCase{"2026-03-14 09:26:53.123456Z", utc(2026, 3, 14, 9, 26, 53, 123)},
        DateCase{"2026-03-13 23:56:53.999999-09:30", utc(2026, 3, 14, 9, 26, 53, 999)},
        DateCase{"2026-03-14T09:26:53.123456789Z", utc(2026, 3, 14, 9, 26, 53, 123)},
        // Offset crossing midnight and a year boundary.
        DateCase{"2027-01-01 01:00:00+02:00", utc(2026, 12, 31, 23, 0, 0)}));

TEST(RejectedDates, FailWithUnsupportedDateFormat)
{
    const char* rejected[] = {
        "14/03/2026 09:26:53",         // day-month-year with slashes
        "2026-03-14",                  // no time
        "2026-03-14T09:26:53",         // no zone
        "2026-03-14 09:26:53.123+00:00", // database form needs six fraction digits
        "2026-02-30T09:26:53Z",        // no such day
        "2026-03-14T25:00:00Z",        // no such hour
        "2026-03-14T09:26:53.Z",       // empty fraction
        "",
    };
    for (const char* text : rejected) {
        EXPECT_FALSE(APIDateDecoding::parse(QString::fromUtf8(text)).has_value()) << text;
        try {
            APIDateDecoding::decode(QString::fromUtf8(text));
            ADD_FAILURE() << "accepted " << text;
        } catch (const DecodingError& error) {
            EXPECT_EQ(error.kind(), DecodingError::Kind::DataCorrupted);
            EXPECT_EQ(error.description(), QStringLiteral("Unsupported date format: ") + QString::fromUtf8(text));
        }
    }
}

} // namespace
