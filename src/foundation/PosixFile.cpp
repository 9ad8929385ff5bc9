/*
 * Loops write(2) until every byte is out, advancing past short writes and retrying EINTR; any
 * other error returns its errno, and 0 means success.
 */
#include "foundation/PosixFile.h"

#include <cerrno>
#include <unistd.h>

namespace kestrova {

int writeAll(int fd, const QByteArray& data)
{
    const char* p = data.constData();
    qsizetype left = data.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, size_t(left));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        p += n;
        left -= n;
    }
    return 0;
}

} // namespace kestrova
