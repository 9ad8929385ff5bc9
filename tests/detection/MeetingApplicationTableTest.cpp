/*
 * Checks the meeting application table: the built-in one lists call applications by identity and
 * keeps browsers in a set of their own, while one read from JSON comes out empty when malformed
 * and keeps only usable entries.
 */
#include "detection/MeetingApplicationTable.h"

#include <gtest/gtest.h>

namespace kestrova {
namespace {

TEST(MeetingApplicationTable, BuiltInTableListsTheCallApplications)
{
    const auto& table = MeetingApplicationTable::builtIn();
    for (const char* identity : {"us.zoom.Zoom", "zoom", "com.github.IsmaelMartinez.teams_for_linux", "teams-for-linux",
                                 "teams", "com.slack.Slack", "slack", "com.discordapp.Discord", "discord",
                                 "com.skype.Client", "skypeforlinux"}) {
        SCOPED_TRACE(identity);
        EXPECT_TRUE(table.meetingApplications.contains(QString::fromLatin1(identity)));
    }
    for (const char* browser : {"firefox", "org.mozilla.firefox", "chromium", "chrome", "com.google.Chrome"}) {
        SCOPED_TRACE(browser);
        EXPECT_TRUE(table.browsers.contains(QString::fromLatin1(browser)));
        EXPECT_FALSE(table.meetingApplications.contains(QString::fromLatin1(browser)));
    }
    // Identities match by exact case: "zoom" is listed, "Zoom" is not.
    EXPECT_FALSE(table.meetingApplications.contains(QStringLiteral("Zoom")));
}

TEST(MeetingApplicationTable, MalformedTableIsEmpty)
{
    // Unparseable text, a top-level array and a non-array section each give a table with both sets
    // empty.
    for (const QByteArray& json : {QByteArray("{"), QByteArray("[]"), QByteArray("{\"meetingApplications\": 3}")}) {
        const auto table = MeetingApplicationTable::fromJson(json, QStringLiteral("test"));
        EXPECT_TRUE(table.meetingApplications.isEmpty());
        EXPECT_TRUE(table.browsers.isEmpty());
    }
    // The empty string and the number are dropped, while the valid identity in each section is
    // kept.
    const auto table = MeetingApplicationTable::fromJson(
        R"({"meetingApplications":[{"identities":["a", "", 5]}],"browsers":[{"identities":["b"]}]})", QStringLiteral("test"));
    EXPECT_EQ(table.meetingApplications, QSet<QString>{QStringLiteral("a")});
    EXPECT_EQ(table.browsers, QSet<QString>{QStringLiteral("b")});
}

} // namespace
} // namespace kestrova
