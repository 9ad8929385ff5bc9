#pragma once

#include <QStringList>

class QTextStream;

namespace kestrova {

// `kestrova finalize <session-folder> [--reason manual|maximumDurationReached|
// captureInterrupted] [--keep-source-files]`: finishes a session whose capture
// tracks are still in its folder (a recording a crash or power loss left
// unfinished). `args` are the words after the verb. Prints where the files went;
// returns 0 on success, 1 when the folder cannot be finalised, 2 for bad usage.
// Blocking; needs a QCoreApplication.
int runFinalizeCommand(const QStringList& args);
int runFinalizeCommand(const QStringList& args, QTextStream& out, QTextStream& err);

} // namespace kestrova
