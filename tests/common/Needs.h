#pragma once

// For tests that need a service or tool of the test run (a sound server, an X
// server, dbus-daemon, ffmpeg, ...): on a developer's machine without it the
// test is skipped; in CI (CI=true) everything must be there, so it fails.
//   if (!soundServerAvailable())
//       KESTROVA_SKIP_MISSING() << "no sound server";

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>

namespace kestrova::test {

inline bool inContinuousIntegration()
{
    const char* ci = std::getenv("CI");
    return ci && std::strcmp(ci, "true") == 0;
}

} // namespace kestrova::test

#define KESTROVA_SKIP_MISSING()                                                                              \
    return ::testing::internal::AssertHelper(                                                                \
               ::kestrova::test::inContinuousIntegration() ? ::testing::TestPartResult::kFatalFailure         \
                                                           : ::testing::TestPartResult::kSkip,                \
               __FILE__, __LINE__,                                                                            \
               ::kestrova::test::inContinuousIntegration() ? "Missing in CI (CI=true), where nothing may skip" \
                                                           : "Skipped")                                       \
        = ::testing::Message()
