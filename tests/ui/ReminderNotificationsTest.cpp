/*
 * Checks that a start-recording reminder set on the model is also posted to a fake notification
 * server on a private bus, that the notification's actions reach the model, and that other prompts
 * are never posted while a replaced reminder is closed. SetUp registers the server on the bus
 * before the app's DesktopNotifications client connects to it. TearDown runs the fixture's own
 * teardown first, then drops the client, then the server it talks to.
 */
#include "UiFixture.h"
#include "common/FakeNotificationServer.h"
#include "common/PrivateBus.h"

namespace kestrova::test {
namespace {

class ReminderNotificationsTest : public UiFixture {
protected:
    PrivateBus bus;
    std::unique_ptr<FakeNotificationServer> server;

    void SetUp() override
    {
        UiFixture::SetUp();
        ASSERT_TRUE(bus.isRunning());
        // The server must be registered before the app's client connects, so the first reminder
        // has somewhere to go.
        server = std::make_unique<FakeNotificationServer>(bus.connect(QStringLiteral("notification-server")));
        ASSERT_TRUE(server->registered());
        notifications = std::make_shared<DesktopNotifications>(bus.connect(QStringLiteral("kestrova")));
    }

    void TearDown() override
    {
        // The fixture's teardown runs before the client and server are released, so both outlive
        // the interface that uses them.
        UiFixture::TearDown();
        notifications.reset();
        server.reset();
    }
};

TEST_F(ReminderNotificationsTest, ReminderIsAlsoANotificationWhoseActionsReachTheModel)
{
    signIn();
    makeInterface();
    model->setActionOverlayPrompt(ActionOverlayPrompt::startRecording(QStringLiteral("Speech in a meeting app.")));
    ASSERT_TRUE(processEventsUntil([&] { return server->notifications().size() == 1; }));
    const auto shown = server->notifications().first();
    EXPECT_EQ(shown.summary, QStringLiteral("Ready to record"));
    EXPECT_EQ(shown.body, QStringLiteral("Speech in a meeting app."));
    // Actions come as identifier and label pairs: "start-recording" is labelled "Start now" and
    // "dismiss" is labelled "Dismiss".
    EXPECT_EQ(shown.actions, (QStringList{QStringLiteral("start-recording"), QStringLiteral("Start now"),
                                 QStringLiteral("dismiss"), QStringLiteral("Dismiss")}));
    EXPECT_TRUE(desktop->actionOverlay()->isVisible()) << "the floating panel shows as well";

    server->invokeAction(shown.id, QStringLiteral("dismiss"));
    // Dismissing only clears the prompt; the check below confirms no recording started.
    ASSERT_TRUE(processEventsUntil([&] { return !model->actionOverlayPrompt().has_value(); }));
    EXPECT_FALSE(model->isRecording());

    model->setActionOverlayPrompt(ActionOverlayPrompt::startRecording(QStringLiteral("Again.")));
    ASSERT_TRUE(processEventsUntil([&] { return server->notifications().size() == 2; }));
    // The second reminder is a new notification, so its id is taken from the last entry rather
    // than the first.
    server->invokeAction(server->notifications().last().id, QStringLiteral("start-recording"));
    ASSERT_TRUE(processEventsUntil([&] { return model->isRecording(); }));
    // Exactly one start reached the coordinator, so a single action causes a single start.
    EXPECT_EQ(gatedCoordinator->starts.size(), 1);
}

TEST_F(ReminderNotificationsTest, OtherPromptsAreNotSentAndAGonePromptIsWithdrawn)
{
    signIn();
    makeInterface();
    model->setActionOverlayPrompt(ActionOverlayPrompt::startRecording(QStringLiteral("Speech.")));
    ASSERT_TRUE(processEventsUntil([&] { return server->notifications().size() == 1; }));
    model->setActionOverlayPrompt(makePostRecordingOverlayPrompt(RecordingStopReason::manual, QStringLiteral("/tmp/s")));
    // Replacing the reminder with a post-recording prompt closes the notification already shown.
    ASSERT_TRUE(processEventsUntil([&] { return server->notifications().first().closed; }));
    // After the events settle, the count is still one, so the post-recording prompt was never
    // posted.
    settle();
    EXPECT_EQ(server->notifications().size(), 1);
}

} // namespace
} // namespace kestrova::test
