/*
 * Kills the process with SIGKILL at the named step, so no destructor, cleanup or exit handler
 * runs.
 */
#include "foundation/TestAbortPoint.h"

#include <QByteArray>
#include <csignal>
#include <unistd.h>

namespace kestrova {

void testAbortPoint(const char* step)
{
    // Read once, on the first call; later changes to the environment have no effect.
    static const QByteArray wanted = qgetenv("KESTROVA_TEST_ABORT_AT");
    if (!wanted.isEmpty() && wanted == step)
        ::kill(::getpid(), SIGKILL);
}

} // namespace kestrova
