/*
 * Writes timestamped start-up step lines to standard error when KESTROVA_STARTUP_TRACE is set,
 * using one lazily created state that both functions share.
 */
#include "foundation/StartupTrace.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace kestrova::StartupTrace {

namespace {

// Both fields are set when trace() first runs. The environment is therefore read once, and elapsed
// times count from that first call rather than from process start.
struct Trace {
    bool enabled = std::getenv("KESTROVA_STARTUP_TRACE") != nullptr;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};

Trace& trace()
{
    static Trace state;
    return state;
}

} // namespace

bool enabled()
{
    return trace().enabled;
}

void mark(const char* step)
{
    Trace& state = trace();
    if (!state.enabled)
        return;
    using namespace std::chrono;
    const double sinceStart = duration<double, std::milli>(steady_clock::now() - state.start).count();
    const double wall = duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
    std::fprintf(stderr, "startup trace: %.1f ms, at %.1f: %s\n", sinceStart, wall, step);
    // Flushed at once so each line appears even if start-up later stalls or the process dies.
    std::fflush(stderr);
}

} // namespace kestrova::StartupTrace
