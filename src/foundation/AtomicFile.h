#pragma once

#include <QByteArray>
#include <QString>
#include <sys/types.h>

namespace kestrova {

// Writes `data` to `path` so that a crash leaves either the old or the new file:
// a temporary file in the same folder is written, flushed and fsync'ed, then
// renamed over the target, and the folder is synced. Throws AppError
// (domain "AtomicFile") on failure; the target is then unchanged. The new file
// gets `mode` (owner-only unless asked).
void writeFileAtomically(const QString& path, const QByteArray& data, mode_t mode = 0600);

} // namespace kestrova
