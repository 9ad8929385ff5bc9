/*
 * Reads app-owned files with caution and renames damaged ones out of the way. readRegularFile
 * opens without following a final link or blocking on a pipe. It then uses fstat on the open
 * descriptor to check for a regular file within the limit. It reads into a buffer kept one byte
 * past the limit, so growth after the check is caught. Refusals carry a plain reason from kindOf
 * or strerror, while entryExists and moveFileAside act on the entry itself.
 */
#include "foundation/RegularFile.h"

#include <QFile>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrova {

namespace {

QString errorText(int err)
{
    return QString::fromLocal8Bit(std::strerror(err));
}

QString kindOf(mode_t mode)
{
    if (S_ISFIFO(mode))
        return QStringLiteral("it is a named pipe");
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return QStringLiteral("it is a device");
    if (S_ISDIR(mode))
        return QStringLiteral("it is a folder");
    if (S_ISSOCK(mode))
        return QStringLiteral("it is a socket");
    return QStringLiteral("it is not a regular file");
}

RegularFileRead refused(QString reason)
{
    RegularFileRead result;
    result.outcome = RegularFileRead::Outcome::refused;
    result.reason = std::move(reason);
    return result;
}

} // namespace

RegularFileRead readRegularFile(const QString& path, qsizetype limit)
{
    const QByteArray native = QFile::encodeName(path);
    // O_NONBLOCK keeps the open from waiting on a FIFO with no writer; O_NOCTTY stops a terminal
    // from becoming the controlling terminal.
    const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY);
    if (fd < 0) {
        const int err = errno;
        // An empty result is the default, Outcome::missing.
        if (err == ENOENT)
            return {};
        struct stat info{};
        // O_NOFOLLOW answers a link with ELOOP; say so rather than "too many levels".
        if (err == ELOOP && ::lstat(native.constData(), &info) == 0 && S_ISLNK(info.st_mode))
            return refused(QStringLiteral("it is a symbolic link"));
        return refused(errorText(err));
    }
    struct stat info{};
    // fstat checks the file actually opened, not whatever the path names afterwards.
    if (::fstat(fd, &info) != 0) {
        const int err = errno;
        ::close(fd);
        return refused(errorText(err));
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        return refused(kindOf(info.st_mode));
    }
    const auto tooLarge = [limit] { return QStringLiteral("it is larger than %1 bytes").arg(limit); };
    if (info.st_size > limit) {
        ::close(fd);
        return refused(tooLarge());
    }
    RegularFileRead result;
    result.outcome = RegularFileRead::Outcome::read;
    // One byte past the limit tells a file that grew since fstat.
    result.data.resize(qsizetype(std::min<qint64>(info.st_size, limit)) + 1);
    qsizetype filled = 0;
    for (;;) {
        // A full buffer that already holds limit+1 bytes means the file is over the limit;
        // otherwise it grows to twice plus 4096, capped at limit+1, so with limit 10000 a full
        // 101-byte buffer becomes 4298.
        if (filled == result.data.size()) {
            if (filled > limit) {
                ::close(fd);
                return refused(tooLarge());
            }
            result.data.resize(std::min<qsizetype>(limit + 1, filled * 2 + 4096));
        }
        const ssize_t n = ::read(fd, result.data.data() + filled, size_t(result.data.size() - filled));
        if (n < 0) {
            const int err = errno;
            if (err == EINTR)
                continue;
            ::close(fd);
            return refused(errorText(err));
        }
        // A zero-byte read is end of file.
        if (n == 0)
            break;
        filled += n;
    }
    ::close(fd);
    if (filled > limit)
        return refused(tooLarge());
    // Drops the spare byte so data holds exactly what was read.
    result.data.truncate(filled);
    return result;
}

bool entryExists(const QString& path)
{
    struct stat info{};
    // lstat, so a dangling link still counts as present.
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0;
}

QString moveFileAside(const QString& path, const QDateTime& now, QString* error)
{
    // A second-resolution UTC stamp in the form yyyyMMddTHHmmssZ.
    const QString stamp = now.toUTC().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
    const QString base = path + QStringLiteral(".corrupt-") + stamp;
    const QByteArray from = QFile::encodeName(path);
    // Tries base, then base-2, base-3 and so on; only EEXIST moves to the next name, and the
    // attempt count is capped at 1000.
    for (int n = 1;; ++n) {
        const QString target = n == 1 ? base : base + QLatin1Char('-') + QString::number(n);
        // rename(2) moves the entry itself; NOREPLACE keeps an earlier set-aside file.
        if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, QFile::encodeName(target).constData(), RENAME_NOREPLACE)
            == 0)
            return target;
        if (errno != EEXIST || n >= 1000) {
            if (error)
                *error = errorText(errno);
            return {};
        }
    }
}

} // namespace kestrova
