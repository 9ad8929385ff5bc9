#pragma once

// Things someone can put in place of a file the app reads: each one hung a
// blocking open, fed an unbounded read, or was followed out of its folder.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrova::test {

enum class OddFile { namedPipe, deviceLink, linkElsewhere, hugeFile };

struct OddFileCase {
    const char* name;
    OddFile kind;
};

inline constexpr OddFileCase kOddFiles[] = {
    {"a named pipe", OddFile::namedPipe},
    {"a link to /dev/zero", OddFile::deviceLink},
    {"a link to a readable file elsewhere", OddFile::linkElsewhere},
    {"a file larger than any real one", OddFile::hugeFile},
};

// Puts `kind` at `path`. A link elsewhere points at `elsewhere`, which gets
// `content` (so following it would read something plausible); a huge file is
// sparse, `hugeSize` bytes long. Returns false when it could not be made.
inline bool makeOddFile(OddFile kind, const QString& path, const QString& elsewhere = {},
                            const QByteArray& content = {}, qint64 hugeSize = qint64(1) << 31)
{
    const QByteArray native = QFile::encodeName(path);
    switch (kind) {
    case OddFile::namedPipe:
        return ::mkfifo(native.constData(), 0600) == 0;
    case OddFile::deviceLink:
        return ::symlink("/dev/zero", native.constData()) == 0;
    case OddFile::linkElsewhere: {
        QFile target(elsewhere);
        if (!target.open(QIODevice::WriteOnly) || target.write(content) != content.size())
            return false;
        target.close();
        return ::symlink(QFile::encodeName(elsewhere).constData(), native.constData()) == 0;
    }
    case OddFile::hugeFile: {
        const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0)
            return false;
        const bool sized = ::ftruncate(fd, hugeSize) == 0;
        ::close(fd);
        return sized;
    }
    }
    return false;
}

// The "<name>.corrupt-*" entries beside `path`, links included.
inline QStringList setAsideEntries(const QString& path)
{
    const QFileInfo info(path);
    return QDir(info.absolutePath())
        .entryList({info.fileName() + QStringLiteral(".corrupt-*")}, QDir::AllEntries | QDir::System | QDir::Hidden);
}

} // namespace kestrova::test
