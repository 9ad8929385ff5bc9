#pragma once

#include "foundation/Clock.h"
#include "recording/LocalRecordingResult.h"
#include "recording/RecordingSessionPaths.h"

#include <QFuture>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

namespace kestrova {

// Recordings a killed application or a power loss left unfinished. A session
// folder ("yyyy-MM-dd/HH-mm-ss" under the output folder) is unfinished when it
// still holds capture tracks, when its captures are gone but "session.json"
// is missing (finalisation died after its encodes), or when it is finished but
// still marked as not yet handed to the upload queue (the application died
// between the two).
namespace SessionRecovery {

// The unfinished session folders under `outputDirectory`, oldest first. Only
// lists folders; cheap enough for the main thread.
QStringList findUnfinishedSessions(const QString& outputDirectory);

// Finishes one unfinished session the way `kestrova finalize` does: every
// frame on disk read, also past a header that lagged behind (the tracks are not
// changed), a lost track replaced with silence, then the usual finalisation
// with the stop reason "captureInterrupted". A folder without captures gets its "session.json"
// rebuilt from its ".m4a" files; a finished folder still marked as not handed
// on gives the result its "session.json" records. Nothing is deleted that is not part of a
// finished recording first. Nothing when the folder holds no audio at all
// (a start that failed). Blocking; throws the finalizer's or the system's
// error.
std::optional<LocalRecordingResult> recoverSession(const QString& sessionDirectory, bool keepSeparateSourceAudioFiles,
                                                   const std::shared_ptr<Clock>& clock = Clock::system());

// recoverSession on a worker thread; the future carries its value or error.
QFuture<std::optional<LocalRecordingResult>> recoverSessionOnWorker(const QString& sessionDirectory,
                                                                    bool keepSeparateSourceAudioFiles);

// Creates an empty capture track at `track` in place of a lost one. Throws,
// writing nothing, when the track or a folder above it in the session is a
// symbolic link.
void createSilentStandIn(const RecordingSessionPaths& session, const QString& track);

// The recording in `sessionDirectory` is in the saved upload queue, or kept
// local: a later start leaves it alone.
void clearHandoffMarker(const QString& sessionDirectory);

// The line announcing a recovered recording, naming its session folder
// relative to the output folder ("2025-01-31/14-05-09").
QString announcement(const LocalRecordingResult& result);

} // namespace SessionRecovery

} // namespace kestrova
