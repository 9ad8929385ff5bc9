// The speech monitor follows the default output. Changing the default is
// global to the sound server, so this binary runs alone (RUN_SERIAL).

#include "common/Needs.h"
#include "common/TestSupport.h"
#include "detection/SystemAudioActivityMonitor.h"
#include "platform/PulseTestSupport.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

namespace kestrova::test {
namespace {

class SystemAudioActivityMonitorOutputs : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!soundServerAvailable())
            KESTROVA_SKIP_MISSING() << "no sound server";
        previousDefault = pactl({QStringLiteral("get-default-sink")}).value_or(QStringLiteral("test_sink"));
    }
    void TearDown() override
    {
        if (!previousDefault.isEmpty())
            pactl({QStringLiteral("set-default-sink"), previousDefault});
    }

    // The server takes a new default at once on PulseAudio; on PipeWire the
    // session manager applies it a moment after pactl returns.
    static bool serverDefaultBecomes(const QString& sink)
    {
        return processEventsUntil([&] { return pactl({QStringLiteral("get-default-sink")}) == sink; });
    }

    static QString defaultMonitor()
    {
        return pactl({QStringLiteral("get-default-sink")}).value_or(QString()) + QStringLiteral(".monitor");
    }

    // What the server says next to what the monitor says, for a failure.
    static std::string state(const SystemAudioActivityMonitor& monitor)
    {
        const auto outputs = pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("source-outputs")});
        return QStringLiteral("monitor: %1 on '%2'; default output monitor: %3; recording streams:\n%4")
            .arg(monitor.isRunning() ? QStringLiteral("running") : QStringLiteral("idle"), monitor.sourceName(),
                 defaultMonitor(), outputs.value_or(QStringLiteral("(unknown)")))
            .toStdString();
    }

    QString previousDefault;
};

TEST_F(SystemAudioActivityMonitorOutputs, FollowsTheDefaultOutputAndWhereItGoesWhenRemoved)
{
    const QString first = uniqueDeviceName(QStringLiteral("speakers"));
    const QString second = uniqueDeviceName(QStringLiteral("headset"));
    LoadedModule a(QStringLiteral("module-null-sink"), {QStringLiteral("sink_name=") + first});
    LoadedModule b(QStringLiteral("module-null-sink"), {QStringLiteral("sink_name=") + second});
    ASSERT_TRUE(a.isLoaded() && b.isLoaded());
    ASSERT_TRUE(pactl({QStringLiteral("set-default-sink"), first}));
    ASSERT_TRUE(serverDefaultBecomes(first));

    SystemAudioActivityMonitor monitor(0.015f, 2.5, 1.5);
    monitor.start();
    ASSERT_TRUE(processEventsUntil([&] { return monitor.isRunning(); })) << state(monitor);
    EXPECT_EQ(monitor.sourceName(), first + QStringLiteral(".monitor"));

    ASSERT_TRUE(pactl({QStringLiteral("set-default-sink"), second}));
    ASSERT_TRUE(processEventsUntil([&] { return monitor.sourceName() == second + QStringLiteral(".monitor"); }))
        << state(monitor);
    EXPECT_TRUE(monitor.isRunning());

    // The followed output going away ends the stream; the server picks
    // another default, and the monitor listens there.
    b.unload();
    ASSERT_TRUE(processEventsUntil([&] {
        return monitor.isRunning() && !monitor.sourceName().isEmpty() && monitor.sourceName() == defaultMonitor();
    })) << state(monitor);
    EXPECT_NE(monitor.sourceName(), second + QStringLiteral(".monitor"));
    monitor.stop();
    EXPECT_FALSE(monitor.isRunning());
    EXPECT_TRUE(monitor.sourceName().isEmpty());
}

// The recording streams of this process, by index.
QStringList ownSourceOutputs()
{
    QStringList own;
    const QList<int> clients = ownClientIndices(SystemAudioActivityMonitor::streamName);
    const auto listing = pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("source-outputs")});
    for (const QString& line : listing.value_or(QString()).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QStringList fields = line.split(QLatin1Char('\t'));
        if (fields.size() > 2 && clients.contains(fields.at(2).toInt()))
            own.append(fields.at(0));
    }
    return own;
}

// A session manager may end the stream while the output stays (as WirePlumber
// does with a stream it cannot keep linked): the monitor listens there again.
TEST_F(SystemAudioActivityMonitorOutputs, AStreamEndedByTheServerWhileItsOutputStaysIsOpenedAgain)
{
    const QString output = uniqueDeviceName(QStringLiteral("speakers"));
    LoadedModule sink(QStringLiteral("module-null-sink"), {QStringLiteral("sink_name=") + output});
    ASSERT_TRUE(sink.isLoaded());
    ASSERT_TRUE(pactl({QStringLiteral("set-default-sink"), output}));
    ASSERT_TRUE(serverDefaultBecomes(output));

    SystemAudioActivityMonitor monitor(0.015f, 2.5, 1.5);
    monitor.start();
    ASSERT_TRUE(processEventsUntil([&] { return monitor.isRunning() && ownSourceOutputs().size() == 1; })) << state(monitor);
    const QString ended = ownSourceOutputs().constFirst();

    for (int time = 0; time < 2; ++time) {
        const QString current = ownSourceOutputs().value(0);
        ASSERT_TRUE(killSourceOutput(current.toInt())) << state(monitor);
        ASSERT_TRUE(processEventsUntil([&] {
            const QStringList streams = ownSourceOutputs();
            return monitor.isRunning() && streams.size() == 1 && streams.first() != current;
        })) << "ended " << current.toStdString() << "; " << state(monitor);
        EXPECT_EQ(monitor.sourceName(), output + QStringLiteral(".monitor"));
    }
    EXPECT_NE(ownSourceOutputs().value(0), ended);
}

TEST_F(SystemAudioActivityMonitorOutputs, AChosenOutputGoingAwayLeavesTheMonitorIdleUntilStartedAgain)
{
    const QString chosen = uniqueDeviceName(QStringLiteral("chosen"));
    LoadedModule sink(QStringLiteral("module-null-sink"), {QStringLiteral("sink_name=") + chosen});
    ASSERT_TRUE(sink.isLoaded());

    SystemAudioActivityMonitor monitor(0.015f, 2.5, 1.5);
    monitor.outputName = chosen;
    monitor.start();
    ASSERT_TRUE(processEventsUntil([&] { return monitor.isRunning(); })) << state(monitor);
    EXPECT_EQ(monitor.sourceName(), chosen + QStringLiteral(".monitor"));

    sink.unload();
    ASSERT_TRUE(processEventsUntil([&] { return !monitor.isRunning(); })) << state(monitor);
    EXPECT_TRUE(monitor.sourceName().isEmpty());

    // Started again with the output gone: the attempt settles with nothing to listen to.
    QSignalSpy settled(&monitor, &SystemAudioActivityMonitor::stateChanged);
    monitor.start();
    ASSERT_TRUE(processEventsUntil([&] { return settled.count() > 0; }));
    EXPECT_FALSE(monitor.isRunning());
}

} // namespace
} // namespace kestrova::test
