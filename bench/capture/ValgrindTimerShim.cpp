// Preloaded into the benchmark under callgrind only (run.sh).
//
// libavcodec brings in libjxl and with it libhwy, whose initialiser times
// itself with RDTSCP as it loads. Valgrind accepts that instruction only when
// the processor advertises it, which virtual machines often do not, and stops
// the program before the benchmark starts. The benchmark never uses those
// timers; this answers the one call made at load time.

#include <cstdint>

namespace hwy::platform {

std::uint64_t TimerResolution()
{
    return 1;
}

} // namespace hwy::platform
