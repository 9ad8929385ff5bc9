/*
 * Tests microphone discovery in two parts. First it checks the plain conversion from a source list
 * to microphones. Then, against the test run's sound server, it checks one-off discovery, the
 * device monitor's connect and disconnect signals, reconnecting after the server drops the
 * monitor's connection, lookups of missing devices, and the error when no server is reachable.
 * Fixture tests are skipped when "pactl info" fails.
 */
#include "platform/linux/MicrophoneDevice.h"

#include "PulseTestSupport.h"
#include "common/Needs.h"
#include "common/TestSupport.h"
#include "platform/linux/PulseConnection.h"
#include "platform/linux/SoundServerError.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace kestrova;

namespace {

// Linear search by device id.
bool containsId(const QList<MicrophoneDevice>& devices, const QString& id)
{
    return std::any_of(devices.begin(), devices.end(), [&](const MicrophoneDevice& d) { return d.id == id; });
}

// Monitor sources are dropped, server order is kept, and an empty description falls back to the
// source's name.
TEST(MicrophonesFromSources, KeepsNonMonitorsInServerOrder)
{
    const QList<PulseSourceInfo> sources{
        {QStringLiteral("alsa_input.usb"), QStringLiteral("USB Headset"), false},
        {QStringLiteral("alsa_output.pci.monitor"), QStringLiteral("Monitor of Speakers"), true},
        {QStringLiteral("bluez_input.aa"), QStringLiteral(""), false},
        {QStringLiteral("alsa_input.pci"), QStringLiteral("Built-in Audio"), false},
    };
    const QList<MicrophoneDevice> expected{
        {QStringLiteral("alsa_input.usb"), QStringLiteral("USB Headset")},
        {QStringLiteral("bluez_input.aa"), QStringLiteral("bluez_input.aa")}, // no description: the name
        {QStringLiteral("alsa_input.pci"), QStringLiteral("Built-in Audio")},
    };
    EXPECT_EQ(microphonesFromSources(sources), expected);
    EXPECT_TRUE(microphonesFromSources({}).isEmpty());
}

// Skips every sound server test when no server answers "pactl info".
class SoundServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!test::soundServerAvailable())
            KESTROVA_SKIP_MISSING() << "no sound server (run under scripts/with-test-services.sh)";
    }
};

// Expects the test_mic source from the run's server setup. Once the shared monitor has a list,
// discoverMicrophones answers from it, so the second call must still find the same device.
TEST_F(SoundServerTest, DiscoveryListsMicrophonesButNoMonitors)
{
    const std::optional<QList<MicrophoneDevice>> devices = discoverMicrophones();
    ASSERT_TRUE(devices.has_value());
    EXPECT_TRUE(containsId(*devices, QStringLiteral("test_mic")));
    for (const MicrophoneDevice& device : *devices)
        EXPECT_FALSE(device.id.endsWith(QStringLiteral(".monitor"))) << device.id.toStdString();
    // Later calls are answered from the monitor's list, which has the same devices.
    ASSERT_TRUE(test::processEventsUntil([] { return AudioDeviceMonitor::shared().hasList(); }));
    EXPECT_TRUE(containsId(discoverMicrophones().value_or(QList<MicrophoneDevice>()), QStringLiteral("test_mic")));
}

// The lambdas use direct connections and so run in the emitting thread. offMainThread counts every
// emission made off the monitor's thread and must stay 0.
TEST_F(SoundServerTest, MonitorReportsMicrophonesComingAndGoingOnTheMainThread)
{
    AudioDeviceMonitor monitor;
    monitor.start();
    ASSERT_TRUE(test::processEventsUntil([&] { return monitor.hasList(); }));

    QList<MicrophoneDevice> connected, disconnected;
    int offMainThread = 0;
    QObject::connect(&monitor, &AudioDeviceMonitor::microphoneConnected, &monitor, [&](const MicrophoneDevice& d) {
        offMainThread += QThread::currentThread() != monitor.thread();
        connected.append(d);
    }, Qt::DirectConnection);
    QObject::connect(&monitor, &AudioDeviceMonitor::microphoneDisconnected, &monitor, [&](const MicrophoneDevice& d) {
        offMainThread += QThread::currentThread() != monitor.thread();
        disconnected.append(d);
    }, Qt::DirectConnection);

    // A null sink and a pipe source get per-process unique names. The description property makes
    // the microphone's name "Desk-Microphone". Both modules are unloaded when their LoadedModule
    // leaves scope.
    QTemporaryDir dir;
    const QString sink = test::uniqueDeviceName(QStringLiteral("device_test_sink"));
    const QString mic = test::uniqueDeviceName(QStringLiteral("device_test_mic"));
    test::LoadedModule sinkModule(QStringLiteral("module-null-sink"), {QStringLiteral("sink_name=") + sink});
    test::LoadedModule micModule(QStringLiteral("module-pipe-source"),
                                 {QStringLiteral("source_name=") + mic, QStringLiteral("file=") + dir.filePath(QStringLiteral("mic")),
                                  QStringLiteral("source_properties=device.description=Desk-Microphone")});
    ASSERT_TRUE(sinkModule.isLoaded() && micModule.isLoaded());

    // The ASSERT guarantees the microphone is in the list, so the iterator dereferenced below is
    // valid.
    ASSERT_TRUE(test::processEventsUntil([&] { return containsId(connected, mic); }));
    const auto it = std::find_if(connected.begin(), connected.end(), [&](const MicrophoneDevice& d) { return d.id == mic; });
    EXPECT_EQ(it->name, QStringLiteral("Desk-Microphone"));
    EXPECT_TRUE(containsId(monitor.microphones(), mic));
    // The new output's monitor is not a microphone.
    EXPECT_FALSE(containsId(connected, sink + QStringLiteral(".monitor")));

    // Unloading the module removes the source, which must raise microphoneDisconnected and drop it
    // from the monitor's list.
    micModule.unload();
    ASSERT_TRUE(test::processEventsUntil([&] { return containsId(disconnected, mic); }));
    EXPECT_FALSE(containsId(monitor.microphones(), mic));
    EXPECT_EQ(offMainThread, 0);
}

TEST_F(SoundServerTest, MonitorReconnectsWhenTheServerDropsIt)
{
    // Other monitors of this process (the shared one, when the earlier tests ran
    // in the same process) carry the same name: this monitor's connection is the
    // one that was not there before it started.
    const QString name = QStringLiteral("Kestrova device monitor");
    const QList<int> others = test::ownClientIndices(name);
    const auto ownConnections = [&] {
        QList<int> own = test::ownClientIndices(name);
        own.removeIf([&](int index) { return others.contains(index); });
        return own;
    };
    // reconnectDelayMs of 100 keeps the wait before reconnecting short.
    AudioDeviceMonitor monitor;
    monitor.reconnectDelayMs = 100;
    monitor.start();
    ASSERT_TRUE(test::processEventsUntil([&] { return monitor.hasList(); }));
    QList<int> clients;
    ASSERT_TRUE(test::processEventsUntil([&] {
        clients = ownConnections();
        return clients.size() == 1;
    })) << "others: " << others.size();
    // killClient drops the connection from the server's side: through pw-cli destroy on PipeWire,
    // through pacmd kill-client elsewhere.
    ASSERT_TRUE(test::killClient(clients.first()));
    // A new connection appears, and events arrive through it.
    ASSERT_TRUE(test::processEventsUntil([&] {
        const QList<int> now = ownConnections();
        return now.size() == 1 && now.first() != clients.first();
    }, 5000));

    // Connected only after the reconnect, so a new microphone arriving shows events flow through
    // the new connection.
    QList<MicrophoneDevice> connected;
    QObject::connect(&monitor, &AudioDeviceMonitor::microphoneConnected, &monitor,
                     [&](const MicrophoneDevice& d) { connected.append(d); });
    QTemporaryDir dir;
    const QString mic = test::uniqueDeviceName(QStringLiteral("device_test_mic"));
    test::LoadedModule micModule(QStringLiteral("module-pipe-source"),
                                 {QStringLiteral("source_name=") + mic, QStringLiteral("file=") + dir.filePath(QStringLiteral("mic"))});
    ASSERT_TRUE(micModule.isLoaded());
    EXPECT_TRUE(test::processEventsUntil([&] { return containsId(connected, mic); }));
}

// On a one-off connection, a missing source name yields an empty optional. An unknown sink in
// monitorSourceOfSink throws instead; test_sink's monitor is "test_sink.monitor".
TEST_F(SoundServerTest, LookupsOfMissingDevicesFailOrComeBackEmpty)
{
    auto connection = test::runTask(PulseConnection::connect(QStringLiteral("Kestrova test")));
    EXPECT_FALSE(test::runTask(connection->sourceNamed(QStringLiteral("no_such_source"))).has_value());
    EXPECT_EQ(test::runTask(connection->monitorSourceOfSink(QStringLiteral("test_sink"))),
              std::optional<QString>(QStringLiteral("test_sink.monitor")));
    // try/catch instead of EXPECT_THROW so the error's domain and message can be checked.
    try {
        test::runTask(connection->monitorSourceOfSink(QStringLiteral("no_such_sink")));
        ADD_FAILURE() << "an unknown output was found";
    } catch (const SoundServerError& error) {
        EXPECT_EQ(error.domain(), QStringLiteral("PulseAudio"));
        EXPECT_TRUE(error.message().contains(QStringLiteral("no_such_sink"))) << error.message().toStdString();
    }
}

// PULSE_SERVER points at a socket under a folder that does not exist, so connect must throw a
// SoundServerError rather than wait.
TEST(SoundServerConnection, NoServerIsAnErrorNotAHang)
{
    const QByteArray previous = qgetenv("PULSE_SERVER");
    qputenv("PULSE_SERVER", "unix:/nonexistent/kestrova-test/native");
    try {
        test::runTask(PulseConnection::connect(QStringLiteral("Kestrova test")));
        ADD_FAILURE() << "connected to a server that does not exist";
    } catch (const SoundServerError& error) {
        EXPECT_EQ(error.domain(), QStringLiteral("PulseAudio"));
        EXPECT_TRUE(error.message().startsWith(QStringLiteral("Cannot connect to the sound server: ")))
            << error.message().toStdString();
    }
    // No server is "no list", not "no microphones": a saved choice must survive it.
    if (!AudioDeviceMonitor::shared().isCurrent()) {
        // Checked only when the shared monitor has no current list; otherwise discovery is
        // answered from that list, as in DiscoveryListsMicrophonesButNoMonitors.
        EXPECT_FALSE(discoverMicrophones().has_value());
    }
    // Restores PULSE_SERVER, unsetting it when it was not set before.
    if (previous.isNull())
        qunsetenv("PULSE_SERVER");
    else
        qputenv("PULSE_SERVER", previous);
}

} // namespace
