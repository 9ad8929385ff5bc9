/*
 * Tests the date helpers and atomic file writing. Parsing must round-trip UTC text under several
 * TZ settings and reject anything but whole-second UTC text. Formatting must drop offsets and
 * milliseconds and clamp years to four digits. Atomic writes must replace the content and leave
 * only the target in the folder. On failure they must throw an AtomicFile error that names the
 * target and leave existing entries in place.
 */
#include "foundation/AppError.h"
#include "foundation/AtomicFile.h"
#include "foundation/DateFormatting.h"

#include "EnvironmentFixture.h"

#include <QDir>
#include <QFile>
#include <QTimeZone>
#include <gtest/gtest.h>

#include <ctime>

using namespace kestrova;

namespace {

class DateFormattingInZone : public test::EnvironmentFixture, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override
    {
        // tzset makes the C library reread TZ after it changes, so local-time conversions in the
        // code under test follow the parameter.
        setEnv("TZ", GetParam());
        tzset();
    }
    void TearDown() override
    {
        // The base restores TZ first, and tzset must follow so later tests do not keep this zone.
        EnvironmentFixture::TearDown();
        tzset();
    }
};

// UTC texts whose wall-clock time does not exist, or exists twice, in the local zone.
TEST_P(DateFormattingInZone, UtcTextsRoundTripWhateverTheLocalZone)
{
    const char* const texts[] = {
        "2026-03-29T02:30:00Z", // spring-forward gap in central Europe
        "2026-10-25T02:30:00Z", // repeated hour in central Europe
        "2026-03-08T02:30:00Z", // spring-forward gap in the eastern US
        "2026-12-31T23:59:59Z",
        "2024-02-29T00:00:00Z",
    };
    for (const char* text : texts) {
        const auto parsed = parseISO8601(QString::fromLatin1(text));
        ASSERT_TRUE(parsed) << text;
        EXPECT_EQ(formatISO8601(*parsed), QString::fromLatin1(text));
        // The result must be tagged UTC, not just hold the same instant in local time.
        EXPECT_EQ(parsed->timeSpec(), Qt::UTC);
    }
}

INSTANTIATE_TEST_SUITE_P(Zones, DateFormattingInZone,
                         ::testing::Values("UTC", "Europe/Berlin", "America/New_York", "Australia/Lord_Howe"));

TEST(DateFormatting, RejectsAnythingButWholeSecondsUtc)
{
    // The cases are fractional seconds, a numeric offset, a space separator, an impossible date,
    // hour 24, no zone marker, empty text and trailing junk.
    const char* const rejected[] = {
        "2026-03-01T10:00:00.123Z", "2026-03-01T10:00:00+01:00", "2026-03-01 10:00:00Z", "2026-02-30T10:00:00Z",
        "2026-03-01T24:00:00Z",     "2026-03-01T10:00:00",       "",                     "2026-03-01T10:00:00Zjunk",
    };
    for (const char* text : rejected)
        EXPECT_FALSE(parseISO8601(QString::fromLatin1(text))) << text;
}

TEST(DateFormatting, FormatsInstantInUtcWithoutFractions)
{
    // The time is one hour ahead of UTC with 999 ms, and the expected text is 09:05:00Z, so the
    // offset is removed and the milliseconds are dropped, not rounded up.
    const QDateTime local(QDate(2026, 1, 31), QTime(10, 5, 0, 999), Qt::OffsetFromUTC, 3600);
    EXPECT_EQ(formatISO8601(local), QStringLiteral("2026-01-31T09:05:00Z"));
    EXPECT_EQ(formatISO8601(std::chrono::system_clock::from_time_t(1769850300) + std::chrono::milliseconds(999)),
              QStringLiteral("2026-01-31T09:05:00Z"));
    // A null QDateTime is expected to format as an empty string.
    EXPECT_EQ(formatISO8601(QDateTime()), QString());
}

// What is written must parse again: a date outside four-digit years is written
// as the nearest one that is not.
TEST(DateFormatting, OnlyFourDigitYearsAreWritten)
{
    const QDateTime utcStart(QDate(2026, 1, 1), QTime(0, 0), QTimeZone::utc());
    const struct {
        QDateTime date;
        const char* written;
    } cases[] = {
        {utcStart.addSecs(253402300799LL), "9999-12-31T23:59:59Z"},
        {QDateTime(QDate(-44, 3, 15), QTime(12, 0), QTimeZone::utc()), "0001-01-01T00:00:00Z"},
        {QDateTime(QDate(9999, 12, 31), QTime(23, 59, 59), QTimeZone::utc()), "9999-12-31T23:59:59Z"},
        {QDateTime(QDate(1, 1, 1), QTime(0, 0), QTimeZone::utc()), "0001-01-01T00:00:00Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatISO8601(c.date), QLatin1String(c.written));
        // Each written text must itself be accepted by parseISO8601, so clamping keeps output
        // inside what parsing allows.
        EXPECT_TRUE(parseISO8601(formatISO8601(c.date))) << c.written;
    }
}

TEST(DateFormatting, UuidIsUpperCaseWithoutBraces)
{
    const QUuid uuid(QStringLiteral("{0f3c2a9b-1e2d-4c5b-8a7f-abcdefabcdef}"));
    EXPECT_EQ(uuidString(uuid), QStringLiteral("0F3C2A9B-1E2D-4C5B-8A7F-ABCDEFABCDEF"));
}

class AtomicFileTest : public test::EnvironmentFixture {
protected:
    QString path(const char* name) const { return m_dir.filePath(QString::fromLatin1(name)); }
    QByteArray read(const QString& file) const
    {
        QFile f(file);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }
    // Hidden is included so that a leftover dot-named temporary file would also show up in the
    // listing.
    QStringList entries() const { return QDir(m_dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden); }
};

TEST_F(AtomicFileTest, ReplacesContentAndLeavesNoTemporaryFiles)
{
    const QString target = path("queue.json");
    writeFileAtomically(target, "first version, rather long");
    writeFileAtomically(target, "second");
    EXPECT_EQ(read(target), QByteArray("second"));
    // An empty payload must still replace the file, leaving it present but empty.
    writeFileAtomically(target, QByteArray());
    EXPECT_EQ(read(target), QByteArray());
    EXPECT_EQ(entries(), QStringList({QStringLiteral("queue.json")}));
}

TEST_F(AtomicFileTest, FailureThrowsAndKeepsTheOldFile)
{
    struct Case {
        const char* name;
        QString target;
    } cases[] = {
        {"missing folder", path("absent/queue.json")},
        {"target is a folder", path("folder")},
    };
    // Creating folder/inside makes the second target a non-empty directory, and the check after
    // the loop confirms the failed write left it there.
    QDir().mkpath(path("folder/inside"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            writeFileAtomically(c.target, "data");
            ADD_FAILURE() << "expected an error";
        } catch (const AppError& error) {
            EXPECT_EQ(error.domain(), QStringLiteral("AtomicFile"));
            EXPECT_TRUE(error.message().contains(c.target)) << error.message().toStdString();
        }
    }
    EXPECT_TRUE(QFileInfo(path("folder/inside")).isDir());
    // Only folder may remain, so neither case may create absent, a temporary file or queue.json.
    EXPECT_EQ(entries(), QStringList({QStringLiteral("folder")})) << "no temporary file may be left behind";
}

} // namespace
