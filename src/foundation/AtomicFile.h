#pragma once

#include <QByteArray>
#include <QString>

namespace kestrova {

// Writes `data` to `path` so that a crash leaves either the old or the new file:
// a temporary file in the same folder is written, flushed and fsync'ed, then
// renamed over the target, and the folder is synced. Throws AppError
// (domain "AtomicFile") on failure; the target is then unchanged.
void writeFileAtomically(const QString& path, const QByteArray& data);

} // namespace kestrova
