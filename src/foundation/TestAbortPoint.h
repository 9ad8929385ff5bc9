#pragma once

namespace kestrova {

// Ends the process at once, as a kill would, when the environment variable
// KESTROVA_TEST_ABORT_AT names `step`. Tests use it to stop the application
// between two steps that must survive any interruption; unset, it does nothing.
void testAbortPoint(const char* step);

} // namespace kestrova
