// The sign-in announcement without the tray's panel: a log line and a desktop
// notification on a stand-in notification service.
#include "app/HeadlessAccountNotices.h"
#include "common/Needs.h"
#include "common/FakeNotificationServer.h"
#include "common/PrivateBus.h"
#include "common/TestSupport.h"
#include "platform/linux/DesktopNotifications.h"
#include "common/LogRecorder.h"

#include <gtest/gtest.h>

using namespace kestrova;
using namespace kestrova::test;

TEST(HeadlessAuthSuccessPresenter, LogsAndShowsTheAnnouncementThenClosesIt)
{
    PrivateBus bus;
    // Skips rather than fails when no private bus can be started.
    if (!bus.isRunning())
        KESTROVA_SKIP_MISSING() << "dbus-daemon is not available";
    // The server and the client use separate bus connections, so the notification really crosses
    // the bus.
    FakeNotificationServer server(bus.connect(QStringLiteral("server")));
    ASSERT_TRUE(server.registered());
    DesktopNotifications notifications(bus.connect(QStringLiteral("client")));
    LogRecorder log;
    // The notify callback returns the id that hide later hands to the close callback.
    HeadlessAuthSuccessPresenter presenter(QStringLiteral("Kestrova"),
        [&](const QString& summary, const QString& body) { return notifications.notify(summary, body); },
        [&](uint id) { notifications.close(id); });

    presenter.show(QStringLiteral("Signed in successfully. You can start recording now."));
    // Delivery is asynchronous over the bus, so the event loop spins until the server has seen it.
    ASSERT_TRUE(processEventsUntil([&] { return server.notifications().size() == 1; }));
    const auto shown = server.notifications().first();
    EXPECT_EQ(shown.summary, QStringLiteral("Signed in to Kestrova"));
    EXPECT_EQ(shown.body, QStringLiteral("Signed in successfully. You can start recording now."));
    // The log line joins the summary ("Signed in to " plus the app name) and the body with ": ".
    EXPECT_EQ(log.linesContaining(QStringLiteral("Signed in to Kestrova: Signed in successfully. You can start recording now.")).size(), 1);

    presenter.hide();
    EXPECT_TRUE(processEventsUntil([&] { return server.notifications().first().closed; }));
}

TEST(HeadlessAuthSuccessPresenter, WithoutANotificationServiceOnlyLogs)
{
    LogRecorder log;
    // Built with only a name and no callbacks: show and hide still log exactly one line.
    HeadlessAuthSuccessPresenter presenter(QStringLiteral("Kestrova"));
    presenter.show(QStringLiteral("Signed in successfully. You can start recording now."));
    presenter.hide();
    EXPECT_EQ(log.linesContaining(QStringLiteral("Signed in to Kestrova: ")).size(), 1);
}
