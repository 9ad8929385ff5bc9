/*
 * Tests readRegularFile and moveFileAside. A read reports missing, read, or refused with a reason.
 * A file exactly at the byte limit is read, one byte over is refused, and an empty file reads as
 * empty data. Odd files from OddFiles are refused and renamed with a .corrupt- suffix built from
 * kNow. Repeated moves add -2 and -3 so earlier copies survive.
 */
#include "foundation/RegularFile.h"

#include "common/OddFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimeZone>
#include <gtest/gtest.h>

using namespace kestrova;

namespace {

// This fixed instant is passed to moveFileAside, and 2026-01-02 03:04:05 UTC appears in every
// expected name as 20260102T030405Z.
const QDateTime kNow = QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5), Qt::UTC);

void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // ASSERT inside a void helper only returns from the helper, so the calling test carries on
    // even if writing failed.
    ASSERT_EQ(file.write(bytes), bytes.size());
}

} // namespace

TEST(RegularFile, ReadsARegularFileUpToItsLimitAndNothingElse)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("file"));
    EXPECT_EQ(readRegularFile(path, 10).outcome, RegularFileRead::Outcome::missing);

    writeFile(path, "0123456789");
    const RegularFileRead atLimit = readRegularFile(path, 10);
    ASSERT_TRUE(atLimit.isRead()) << atLimit.reason.toStdString();
    EXPECT_EQ(atLimit.data, QByteArray("0123456789"));
    // A limit of 9 against the 10-byte file is refused, and the reason quotes that limit.
    const RegularFileRead over = readRegularFile(path, 9);
    EXPECT_TRUE(over.isRefused());
    EXPECT_EQ(over.reason, QStringLiteral("it is larger than 9 bytes"));

    writeFile(path, {});
    const RegularFileRead empty = readRegularFile(path, 10);
    ASSERT_TRUE(empty.isRead());
    EXPECT_TRUE(empty.data.isEmpty());

    // Kernel files report no size: they are read by what read() returns.
    const RegularFileRead proc = readRegularFile(QStringLiteral("/proc/self/stat"), 4096);
    ASSERT_TRUE(proc.isRead()) << proc.reason.toStdString();
    // The stat line of a process wraps the command name in parentheses, so a closing one shows
    // that real content was read.
    EXPECT_TRUE(proc.data.contains(')'));
}

// Each is refused at once with a reason, and set aside as itself: a link is
// moved, never what it points to.
TEST(RegularFile, OddFilesAreRefusedAndMovedAsideUntouched)
{
    const struct {
        test::OddFileCase odd;
        const char* reason;
    } cases[] = {
        {test::kOddFiles[0], "it is a named pipe"},
        {test::kOddFiles[1], "it is a symbolic link"},
        {test::kOddFiles[2], "it is a symbolic link"},
        {test::kOddFiles[3], "it is larger than 1048576 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.odd.name);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("settings.ini"));
        const QString elsewhere = dir.filePath(QStringLiteral("elsewhere"));
        ASSERT_TRUE(test::makeOddFile(c.odd.kind, path, elsewhere, "[General]\nkey=value\n"));

        const RegularFileRead read = readRegularFile(path, 1024 * 1024);
        EXPECT_TRUE(read.isRefused());
        EXPECT_EQ(read.reason, QString::fromLatin1(c.reason));
        EXPECT_TRUE(read.data.isEmpty());

        // This is recorded before the move because afterwards path no longer exists to query.
        const bool wasLink = QFileInfo(path).isSymLink();
        QString error;
        const QString aside = moveFileAside(path, kNow, &error);
        EXPECT_EQ(aside, path + QStringLiteral(".corrupt-20260102T030405Z")) << error.toStdString();
        // isSymLink is checked as well because exists follows links and is false for a dangling
        // one.
        EXPECT_FALSE(QFileInfo(path).isSymLink() || QFileInfo::exists(path));
        EXPECT_EQ(QFileInfo(aside).isSymLink(), wasLink);
        // For a link to elsewhere, the target file must still hold its original bytes after the
        // link is moved.
        if (c.odd.kind == test::OddFile::linkElsewhere) {
            QFile target(elsewhere);
            ASSERT_TRUE(target.open(QIODevice::ReadOnly));
            EXPECT_EQ(target.readAll(), QByteArray("[General]\nkey=value\n"));
        }
    }
}

TEST(RegularFile, MovingAsideKeepsWhatWasMovedAsideBefore)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("queue.json"));
    QStringList moved;
    for (const char* content : {"first", "second", "third"}) {
        writeFile(path, content);
        moved.append(moveFileAside(path, kNow));
    }
    EXPECT_EQ(moved, QStringList({path + QStringLiteral(".corrupt-20260102T030405Z"),
                                  path + QStringLiteral(".corrupt-20260102T030405Z-2"),
                                  path + QStringLiteral(".corrupt-20260102T030405Z-3")}));
    QFile first(moved.first());
    ASSERT_TRUE(first.open(QIODevice::ReadOnly));
    EXPECT_EQ(first.readAll(), QByteArray("first"));

    QString error;
    // After the third move path is gone, so a fourth call returns an empty string and fills error.
    EXPECT_TRUE(moveFileAside(path, kNow, &error).isEmpty());
    EXPECT_FALSE(error.isEmpty());
}
