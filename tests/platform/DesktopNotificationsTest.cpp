/*
 * Tests the desktop notification client against a private D-Bus daemon and a fake notification
 * server. The tests cover what the client does when no service is present, which actions it sends
 * depending on the server's advertised capabilities, how ActionInvoked signals are filtered by
 * sender and id, and how closing works. Each test gets its own bus from the fixture and is skipped
 * when dbus-daemon cannot be started.
 */
#include "platform/linux/DesktopNotifications.h"

#include "common/Needs.h"
#include "common/FakeNotificationServer.h"
#include "common/PrivateBus.h"
#include "common/TestSupport.h"

#include <QDBusMessage>
#include <QSignalSpy>
#include <gtest/gtest.h>

using namespace kestrova;

namespace {

// Each test starts its own private bus. SetUp skips the test when the daemon is not running, so
// machines without dbus-daemon report a skip instead of a failure.
class DesktopNotificationsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!m_bus.isRunning())
            KESTROVA_SKIP_MISSING() << "dbus-daemon is not installed";
    }
    test::PrivateBus m_bus;
};

// With no server registered, isAvailable is false, notify returns 0 as "nothing shown", and
// closing an unknown id raises nothing. A connection named "no-such-connection", which was never
// opened, behaves the same.
TEST_F(DesktopNotificationsTest, WithoutAServiceNothingIsShownAndNothingFails)
{
    DesktopNotifications notifications(m_bus.connect(QStringLiteral("client")));
    EXPECT_FALSE(notifications.isAvailable());
    EXPECT_FALSE(notifications.supportsActions());
    EXPECT_EQ(notifications.notify(QStringLiteral("Title"), QStringLiteral("Body")), 0u);
    notifications.close(1);

    DesktopNotifications disconnected(QDBusConnection(QStringLiteral("no-such-connection")));
    EXPECT_FALSE(disconnected.isAvailable());
    EXPECT_EQ(disconnected.notify(QStringLiteral("Title"), QStringLiteral("Body")), 0u);
}

// Actions are passed as key/label pairs and must reach the server flattened as key, label, key,
// label. A server without the "actions" capability still shows the notification but receives no
// actions.
TEST_F(DesktopNotificationsTest, ActionsAreOfferedOnlyWhenTheServerShowsThem)
{
    struct Case {
        QStringList capabilities;
        QStringList expectedActions;
    };
    const QList<Case> cases = {
        {{QStringLiteral("body"), QStringLiteral("actions")},
            {QStringLiteral("start"), QStringLiteral("Start now"), QStringLiteral("dismiss"), QStringLiteral("Dismiss")}},
        {{QStringLiteral("body")}, {}},
    };
    // Each case uses a fresh server and client, both destroyed at the end of the iteration.
    for (const Case& c : cases) {
        test::FakeNotificationServer server(m_bus.connect(QStringLiteral("server")), c.capabilities);
        ASSERT_TRUE(server.registered());
        DesktopNotifications notifications(m_bus.connect(QStringLiteral("client")));
        notifications.setApplicationName(QStringLiteral("Kestrova"));
        ASSERT_TRUE(notifications.isAvailable());

        const uint id = notifications.notify(QStringLiteral("Recording?"), QStringLiteral("A call is going on."),
            {{QStringLiteral("start"), QStringLiteral("Start now")}, {QStringLiteral("dismiss"), QStringLiteral("Dismiss")}});
        ASSERT_NE(id, 0u);
        const auto shown = server.notifications();
        ASSERT_EQ(shown.size(), 1);
        EXPECT_EQ(shown[0].applicationName, QStringLiteral("Kestrova"));
        EXPECT_EQ(shown[0].summary, QStringLiteral("Recording?"));
        EXPECT_EQ(shown[0].body, QStringLiteral("A call is going on."));
        EXPECT_EQ(shown[0].actions, c.expectedActions);
    }
}

// actionInvoked may fire only for signals sent by the service's own connection and for ids this
// client got back from notify. An invoked action is then followed by closed for the same id.
TEST_F(DesktopNotificationsTest, ActionsReachTheClientOnlyForItsOwnNotificationsFromTheService)
{
    test::FakeNotificationServer server(m_bus.connect(QStringLiteral("server")));
    ASSERT_TRUE(server.registered());
    DesktopNotifications notifications(m_bus.connect(QStringLiteral("client")));
    QSignalSpy actions(&notifications, &DesktopNotifications::actionInvoked);
    QSignalSpy closed(&notifications, &DesktopNotifications::closed);

    const uint id = notifications.notify(QStringLiteral("Update"), QStringLiteral("Version 2"),
        {{QStringLiteral("download"), QStringLiteral("Download Update")}});
    ASSERT_NE(id, 0u);

    // Another client on the bus imitating the service is not listened to.
    QDBusConnection impostor = m_bus.connect(QStringLiteral("impostor"));
    QDBusMessage forged = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("ActionInvoked"));
    forged << id << QStringLiteral("download");
    impostor.send(forged);
    // A notification this client never showed.
    server.invokeAction(id + 100, QStringLiteral("download"));
    // A condition that never holds makes this a fixed wait of 200, giving the forged and the
    // unknown-id signals time to arrive before the check that none was emitted.
    test::processEventsUntil([] { return false; }, 200);
    EXPECT_EQ(actions.count(), 0);

    server.invokeAction(id, QStringLiteral("download"));
    ASSERT_TRUE(test::processEventsUntil([&] { return actions.count() == 1 && closed.count() == 1; }));
    EXPECT_EQ(actions[0][0].toUInt(), id);
    EXPECT_EQ(actions[0][1].toString(), QStringLiteral("download"));
    EXPECT_EQ(closed[0][0].toUInt(), id);
}

// close(id) reaches the server asynchronously, so the test polls until the server marks the entry
// closed. QList::value(0) returns a default entry while the list is empty, so polling never
// indexes out of range.
TEST_F(DesktopNotificationsTest, CloseAsksTheServiceToCloseItsOwnNotification)
{
    test::FakeNotificationServer server(m_bus.connect(QStringLiteral("server")));
    ASSERT_TRUE(server.registered());
    DesktopNotifications notifications(m_bus.connect(QStringLiteral("client")));
    const uint id = notifications.notify(QStringLiteral("Signed in"), QStringLiteral("Welcome"));
    ASSERT_NE(id, 0u);
    notifications.close(id);
    ASSERT_TRUE(test::processEventsUntil([&] { return server.notifications().value(0).closed; }));
}

} // namespace
