#pragma once

#include <QString>
#include <QtGlobal>

namespace kestrova {

// A track whose writer died keeps a header that may lag behind the audio by up to
// the writer's sync interval. This extends the header's data size (and the RIFF
// and "fact" counts) to every whole frame present in the file, when the data
// chunk is the file's last chunk. Returns the frames gained (0 when the header
// was already right or the file is not a WAV this can vouch for). Throws the
// system's error when the file cannot be read or written.
qint64 recoverTrackLength(const QString& path);

} // namespace kestrova
