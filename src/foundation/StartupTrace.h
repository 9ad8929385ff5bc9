#pragma once

namespace kestrova {

// Timestamps of the start-up steps, for finding where start-up time goes.
// With KESTROVA_STARTUP_TRACE set in the environment each mark writes one line
// to standard error:
//   "startup trace: <ms since main> ms, at <wall clock ms since the epoch>: <step>"
// (the wall clock lets a script measure from the moment it launched the
// process); without it a mark costs one branch. Main thread only.
namespace StartupTrace {

bool enabled();
void mark(const char* step);

} // namespace StartupTrace

} // namespace kestrova
