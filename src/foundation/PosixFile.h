#pragma once

#include <QByteArray>

namespace kestrova {

// Writes all of `data` to `fd`, retrying short and interrupted writes.
// Returns 0, or the errno of the failed write.
int writeAll(int fd, const QByteArray& data);

} // namespace kestrova
