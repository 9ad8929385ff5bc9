// The application entry's side of an opened address: what it logs, what it
// counts and what it posts for the model, before the model has a say.
#include "app/AppDelegate.h"
#include "common/UsageEventRecorder.h"
#include "model/AppNotifications.h"
#include "common/LogRecorder.h"

#include <gtest/gtest.h>

using namespace kestrova;
using namespace kestrova::test;

TEST(AppDelegate, EveryOpenedAddressIsLoggedCountedAndPostedInOrder)
{
    LogRecorder log;
    UsageEventRecorder::Installed usage;
    QStringList posted;
    const QMetaObject::Connection observer = QObject::connect(&AppNotifications::shared(),
        &AppNotifications::authCallbackReceived, [&posted](const QString& address, AuthCallbackOutcome* outcome) {
            posted << address;
            if (outcome)
                *outcome = {true, QStringLiteral("seen")};
        });

    struct Case {
        const char* address;
        const char* received;
        const char* metadata; // null: no metadata line
    };
    const Case cases[] = {
        {"kestrova://auth/callback?code=x&state=y&callback_source=web&callback_flow=signin&callback_id=42",
            "auth INFO: Received app open URL: kestrova://auth/callback?<redacted:code,state,callback_source,callback_flow,callback_id>",
            "auth INFO: Auth callback metadata: source=web flow=signin id=42"},
        // Not filtered: a foreign address is posted like any other.
        {"https://example.com/x?code=secret", "auth INFO: Received app open URL: https://example.com/x?<redacted:code>",
            nullptr},
        {"kestrova://AUTH/callback?callback_flow=reauth&callback_source=app",
            "auth INFO: Received app open URL: kestrova://AUTH/callback?<redacted:callback_flow,callback_source>",
            "auth INFO: Auth callback metadata: source=app flow=reauth"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        const QStringList before = log.lines();
        const AuthCallbackOutcome outcome = AppDelegate::openURL(QString::fromUtf8(c.address));
        EXPECT_TRUE(outcome.accepted);
        EXPECT_EQ(outcome.message, QStringLiteral("seen"));
        QStringList expected{QString::fromUtf8(c.received)};
        if (c.metadata)
            expected << QString::fromUtf8(c.metadata);
        EXPECT_EQ(log.lines().mid(before.size()), expected);
    }
    // The addresses exactly as given, one notification each, in order.
    EXPECT_EQ(posted, (QStringList{QString::fromUtf8(cases[0].address), QString::fromUtf8(cases[1].address),
                          QString::fromUtf8(cases[2].address)}));
    EXPECT_EQ(usage->named(QStringLiteral("app_open_url_received")).size(), 3);
    for (const QString& line : log.lines())
        EXPECT_FALSE(line.contains(QStringLiteral("secret"))) << line.toStdString();
    QObject::disconnect(observer);

    // Nobody observing: the address is still logged, and nothing took it.
    EXPECT_FALSE(AppDelegate::openURL(QStringLiteral("kestrova://auth/callback?code=1&state=2")).accepted);
}

TEST(AppDelegate, FinishingTheLaunchIsLogged)
{
    LogRecorder log;
    AppDelegate::applicationDidFinishLaunching();
    EXPECT_EQ(log.lines(), QStringList{QStringLiteral("lifecycle INFO: Application did finish launching.")});
}
