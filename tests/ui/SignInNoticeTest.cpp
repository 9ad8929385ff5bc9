/*
 * Runs a full browser sign-in the way the packaged app would. The real auth and backend clients
 * talk to a scripted HTTP server, and the test checks that the signed-in panel appears and can be
 * closed. The suite runs once with a notification server on the private bus and once without, and
 * in both cases no desktop notification may repeat the panel. The callback the test builds copies
 * the state value from the sign-in address the model opened, so it belongs to that sign-in.
 */
#include "UiFixture.h"
#include "app/DefaultDependencies.h"
#include "common/FakeNotificationServer.h"
#include "common/PrivateBus.h"
#include "model/AppNotifications.h"
#include "services/BackendClient.h"
#include "services/ServiceTestSupport.h"
#include "services/SupabaseAuthClient.h"

#include <QNetworkAccessManager>
#include <QUrlQuery>

namespace kestrova::test {
namespace {

// The same user record is returned by the token reply and by the user lookup.
const std::string kUser = R"({"id":"a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d","email":"ana@example.com"})";

// The desktop app as main builds it: the notifying announcement of the
// default collaborators, then the desktop interface installed over them. The
// account services are the real clients against a scripted server; the
// parameter puts a notification server on the app's bus or leaves it empty.
class SignInNoticeTest : public UiFixture, public ::testing::WithParamInterface<bool> {
protected:
    TestHttpServer server;
    QNetworkAccessManager network;
    PrivateBus bus;
    std::unique_ptr<FakeNotificationServer> notificationServer;

    void SetUp() override
    {
        UiFixture::SetUp();
        ASSERT_TRUE(bus.isRunning());
        if (GetParam()) {
            notificationServer = std::make_unique<FakeNotificationServer>(bus.connect(QStringLiteral("notification-server")));
            ASSERT_TRUE(notificationServer->registered());
        }
        // The app's notification client connects in both cases; in the Absent case nothing on the
        // bus answers it.
        notifications = std::make_shared<DesktopNotifications>(bus.connect(QStringLiteral("kestrova")));
        notifications->setApplicationName(configuration.appDisplayName);
        // A token exchange succeeds with an hour-long access token for the shared user.
        server.respond("POST", "/auth/v1/token",
            {200, R"({"access_token":"access-1","refresh_token":"refresh-1","expires_in":3600,"token_type":"bearer","user":)"
                    + kUser + "}",
                "application/json", {}});
        server.respond("GET", "/auth/v1/user", {200, kUser, "application/json", {}});
        // The backend's app-user reply includes the built-in summary prompt and no custom one.
        server.respond("GET", "/functions/v1/app-user",
            {200,
                R"({"id":"0d9c8b7a-6f5e-4d3c-2b1a-0f9e8d7c6b5a","created_at":"2026-03-14T09:26:53Z",)"
                R"("updated_at":"2026-03-14T09:26:53Z","built_in_default_summary_prompt":"Summarise the call.",)"
                R"("custom_default_summary_prompt":null})",
                "application/json", {}});
        // This runs when makeInterface builds the model, replacing the account clients and the
        // sign-in presenter.
        extraDependencies = [this](AppModelDependencies& deps) {
            const AppConfiguration services = serviceConfiguration(server);
            deps.authClient = std::make_shared<SupabaseAuthClient>(services, &network, clock);
            deps.backendClient = std::make_shared<BackendClient>(services, &network);
            // The presenter is the notifying one, which can post through notifications; the test
            // expects it to show the panel without posting.
            deps.makeAuthSuccessPresenter = makeNotifyingAuthSuccessPresenter(configuration.appDisplayName, notifications);
        };
    }

    void TearDown() override
    {
        // The interface goes first, then the notification client, then the server.
        UiFixture::TearDown();
        notifications.reset();
        notificationServer.reset();
    }

    // The web site's answer to the sign-in page the model opened.
    QString callbackFor(const QUrl& opened) const
    {
        QUrl callback = configuration.authCallbackURL;
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("code"), QStringLiteral("one-time-code-123"));
        // The state is copied from the opened address's app_pkce_state, so the callback matches
        // the sign-in in progress.
        query.addQueryItem(QStringLiteral("state"), QUrlQuery(opened).queryItemValue(QStringLiteral("app_pkce_state")));
        query.addQueryItem(QStringLiteral("email"), QStringLiteral("ana@example.com"));
        query.addQueryItem(QStringLiteral("callback_id"), QStringLiteral("cb-1"));
        callback.setQuery(query);
        // The query is fully encoded, as a browser would hand over the address.
        return callback.toString(QUrl::FullyEncoded);
    }
};

TEST_P(SignInNoticeTest, ABrowserSignInShowsTheSignedInPanel)
{
    makeInterface();
    const QUrl opened = model->account()->continueInBrowser();
    ASSERT_FALSE(opened.isEmpty());
    // As the application entry hands over an opened address.
    AuthCallbackOutcome outcome;
    // The callback goes through the app-wide hub that the application entry uses for opened
    // addresses.
    AppNotifications::shared().postAuthCallbackReceived(callbackFor(opened), &outcome);
    ASSERT_TRUE(outcome.accepted) << outcome.message.toStdString();

    QQuickWindow* notice = desktop->authSuccessNotice()->window();
    // The waiting is separate from the assertion so the model's status line can be reported on
    // failure.
    const bool shown = processEventsUntil([&] { return notice->isVisible(); });
    ASSERT_TRUE(shown) << "status: " << model->statusLine().toStdString();
    EXPECT_EQ(model->authState(), AuthState::signedIn);
    settle();
    const WindowContents contents = contentsOf(notice);
    EXPECT_TRUE(contents.hasText(QStringLiteral("Signed in to Kestrova")));
    EXPECT_TRUE(contents.hasText(QStringLiteral("Signed in successfully. You can start recording now.")));
    // The panel is the announcement; no notification repeats it.
    if (notificationServer) {
        EXPECT_TRUE(notificationServer->notifications().isEmpty());
    }

    click(contents.button(QStringLiteral("Close")));
    EXPECT_FALSE(notice->isVisible());
    // Closing the panel also clears the message the account sync was presenting.
    EXPECT_TRUE(model->accountSync()->presentedAuthSuccessMessageText().isEmpty());
}

// The instances are named OnTheBus and Absent after the parameter.
INSTANTIATE_TEST_SUITE_P(NotificationServer, SignInNoticeTest, ::testing::Bool(),
    [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "OnTheBus" : "Absent"; });

} // namespace
} // namespace kestrova::test
