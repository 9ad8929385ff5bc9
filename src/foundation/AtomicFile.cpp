/*
 * Replaces a file by writing the new contents to a uniquely named temporary beside it, setting its
 * mode, syncing it and renaming it over the target. The folder is then synced so the rename itself
 * is durable. A failed step closes and removes the temporary and throws an AppError carrying errno
 * and its text.
 */
#include "foundation/AtomicFile.h"

#include "foundation/AppError.h"
#include "foundation/PosixFile.h"

#include <QDir>
#include <QFileInfo>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrova {

namespace {
[[noreturn]] void fail(const QString& what, const QString& path, int err)
{
    throw AppError(QStringLiteral("AtomicFile"), err,
                   QStringLiteral("%1 %2: %3").arg(what, path, QString::fromLocal8Bit(std::strerror(err))));
}
} // namespace

void writeFileAtomically(const QString& path, const QByteArray& data, mode_t mode)
{
    const QFileInfo info(path);
    const QByteArray dir = QFile::encodeName(info.absolutePath());
    QByteArray temp = QFile::encodeName(info.absoluteFilePath()) + ".tmp-XXXXXX";
    // mkstemp fills in the six X's in place, so temp then holds the real name. Keeping it in the
    // same folder keeps rename() on one file system.
    const int fd = ::mkstemp(temp.data());
    if (fd < 0)
        fail(QStringLiteral("Cannot create temporary file for"), path, errno);
    if (const int err = writeAll(fd, data)) {
        ::close(fd);
        ::unlink(temp.constData());
        fail(QStringLiteral("Cannot write"), path, err);
    }
    if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) {
        // errno is saved first because close() and unlink() may overwrite it.
        const int err = errno;
        ::close(fd);
        ::unlink(temp.constData());
        fail(QStringLiteral("Cannot sync"), path, err);
    }
    ::close(fd);
    if (::rename(temp.constData(), QFile::encodeName(info.absoluteFilePath()).constData()) != 0) {
        const int err = errno;
        ::unlink(temp.constData());
        fail(QStringLiteral("Cannot replace"), path, err);
    }
    const int dfd = ::open(dir.constData(), O_RDONLY | O_DIRECTORY);
    // A folder that cannot be opened is not an error: the file is already replaced, and only the
    // folder sync is skipped.
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

} // namespace kestrova
