// Network reports from Qt's NetworkManager backend, served by a stand-in
// NetworkManager on a private system bus. The bus address must be set before
// anything in this process touches the system bus, so this binary holds only
// this test.
#include "common/Needs.h"
#include "common/TestSupport.h"
#include "model/uploads/NetworkInformationMonitor.h"

#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace kestrova;

TEST(NetworkInformationMonitor, CountsAsAvailableWithoutNetworkManagerAndFollowsItsReportsOnceItRuns)
{
    QTemporaryDir busDir;
    QProcess daemon;
    daemon.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--session"), QStringLiteral("--nofork"),
        QStringLiteral("--print-address=1"), QStringLiteral("--address=unix:path=%1/bus").arg(busDir.path())});
    if (!daemon.waitForStarted(5000))
        KESTROVA_SKIP_MISSING() << "dbus-daemon is not installed";
    ASSERT_TRUE(daemon.waitForReadyRead(5000));
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", daemon.readLine().trimmed());

    // Nothing answers for NetworkManager: no reports, and the network is usable.
    {
        NetworkInformationMonitor monitor;
        int reports = 0;
        monitor.start([&](bool) { ++reports; });
        EXPECT_TRUE(monitor.backendName().isEmpty());
        EXPECT_TRUE(monitor.isPathSatisfied());
        test::processEventsUntil([] { return false; }, 50);
        EXPECT_EQ(reports, 0);
    }

    QProcess manager;
    manager.start(QStringLiteral(KESTROVA_FAKE_NETWORK_MANAGER), {QStringLiteral("offline")});
    ASSERT_TRUE(manager.waitForReadyRead(5000));
    ASSERT_EQ(manager.readLine().trimmed(), QByteArray("ready"));

    NetworkInformationMonitor monitor;
    QList<bool> reports;
    monitor.start([&](bool satisfied) { reports.append(satisfied); });
    EXPECT_EQ(monitor.backendName(), QStringLiteral("networkmanager"));
    // The first report after start tells the current state.
    ASSERT_TRUE(test::processEventsUntil([&] { return reports.size() == 1; }));
    EXPECT_EQ(reports, QList<bool>{false});
    EXPECT_FALSE(monitor.isPathSatisfied());

    manager.write("online\n");
    ASSERT_TRUE(test::processEventsUntil([&] { return reports.size() == 2; }));
    EXPECT_EQ(reports.last(), true);
    EXPECT_TRUE(monitor.isPathSatisfied());

    manager.write("offline\n");
    ASSERT_TRUE(test::processEventsUntil([&] { return reports.size() == 3; }));
    EXPECT_EQ(reports.last(), false);

    monitor.cancel();
    manager.write("online\n");
    test::processEventsUntil([] { return false; }, 100);
    EXPECT_EQ(reports.size(), 3);

    manager.closeWriteChannel();
    manager.waitForFinished(5000);
    daemon.kill();
    daemon.waitForFinished();
}
