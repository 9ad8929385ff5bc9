/*
 * Checks that cancellableSleep, run by test::runTask, yields true when it sleeps its full time and
 * false when its TaskHandle is cancelled before or during the sleep.
 */
#include "foundation/TaskHandle.h"
#include "common/TestSupport.h"

#include <QElapsedTimer>
#include <QTimer>
#include <gtest/gtest.h>

using namespace kestrova;
using namespace std::chrono_literals;

TEST(TaskHandle, SleepCompletesWhenNotCancelled)
{
    TaskHandle handle;
    EXPECT_TRUE(test::runTask(cancellableSleep(10ms, handle)));
}

TEST(TaskHandle, CancelWakesSleeperEarly)
{
    TaskHandle handle;
    // The handle is captured by copy, yet cancelling the copy wakes the sleeper and marks the
    // original, so copies share cancellation state.
    QTimer::singleShot(20, [handle] { handle.cancel(); });
    QElapsedTimer elapsed;
    elapsed.start();
    EXPECT_FALSE(test::runTask(cancellableSleep(60s, handle)));
    EXPECT_LT(elapsed.elapsed(), 30000);
    EXPECT_TRUE(handle.isCancelled());
}

TEST(TaskHandle, AlreadyCancelledReturnsAtOnce)
{
    TaskHandle handle;
    handle.cancel();
    EXPECT_FALSE(test::runTask(cancellableSleep(60s, handle)));
}
