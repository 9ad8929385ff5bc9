// The speech monitor follows the default output. Changing the default is
// global to the sound server, so this binary runs alone (RUN_SERIAL).

#include "common/TestSupport.h"
#include "detection/SystemAudioActivityMonitor.h"
#include "platform/PulseTestSupport.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

namespace kestrova::test {
namespace {

TEST(SystemAudioActivityMonitor, FollowsTheDefaultOutput)
{
    if (!soundServerAvailable())
        GTEST_SKIP() << "no sound server";
    const QString first = uniqueDeviceName(QStringLiteral("speakers"));
    const QString second = uniqueDeviceName(QStringLiteral("headset"));
    LoadedModule a(QStringLiteral("module-null-sink"), {QStringLiteral("sink_name=") + first});
    LoadedModule b(QStringLiteral("module-null-sink"), {QStringLiteral("sink_name=") + second});
    ASSERT_TRUE(a.isLoaded() && b.isLoaded());
    const QString previous = pactl({QStringLiteral("get-default-sink")}).value_or(QStringLiteral("test_sink"));
    struct Restore {
        QString sink;
        ~Restore() { pactl({QStringLiteral("set-default-sink"), sink}); }
    } restore{previous};
    ASSERT_TRUE(pactl({QStringLiteral("set-default-sink"), first}));

    SystemAudioActivityMonitor monitor(0.015f, 2.5, 1.5);
    QSignalSpy changes(&monitor, &SystemAudioActivityMonitor::stateChanged);
    monitor.start();
    ASSERT_TRUE(processEventsUntil([&] { return monitor.isRunning(); }));
    EXPECT_EQ(monitor.sourceName(), first + QStringLiteral(".monitor"));

    ASSERT_TRUE(pactl({QStringLiteral("set-default-sink"), second}));
    ASSERT_TRUE(processEventsUntil([&] { return monitor.sourceName() == second + QStringLiteral(".monitor"); }));
    EXPECT_TRUE(monitor.isRunning());

    // The followed output going away ends the stream; the monitor goes idle
    // and reports nothing more until started again.
    b.unload();
    ASSERT_TRUE(processEventsUntil([&] { return !monitor.isRunning(); }));
    EXPECT_TRUE(monitor.sourceName().isEmpty());
    monitor.start();
    ASSERT_TRUE(processEventsUntil([&] { return monitor.isRunning(); }));
    monitor.stop();
    EXPECT_FALSE(monitor.isRunning());
}

} // namespace
} // namespace kestrova::test
