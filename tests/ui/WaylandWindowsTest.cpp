/*
 * Checks the Wayland helpers: which platform string preferredPlatform picks from a forced choice,
 * the display name and the session type; that holdFixedSizeOfContent keeps a window's minimum and
 * maximum equal to its content's size as that size changes; and that nothing asks Sway anything
 * when the tests draw offscreen.
 */
#include "UiFixture.h"
#include "ui/WaylandWindows.h"

#include <QQmlComponent>

namespace kestrova::test {
namespace {

TEST(WaylandWindowsTest, WaylandSessionsGetTheWaylandPlatformUnlessOneWasChosen)
{
    // Each case holds the forced platform, the display name, the session type and the string
    // expected back; an empty expectation means Qt is left to pick on its own.
    struct Case { const char* forced; const char* waylandDisplay; const char* sessionType; QByteArray expected; };
    const QList<Case> cases{
        {"", "wayland-0", "wayland", "wayland;xcb"},
        {"", "wayland-1", "", "wayland;xcb"}, // a compositor started by hand sets no session type
        {"", "", "wayland", "wayland;xcb"},
        {"xcb", "wayland-0", "wayland", ""}, // the user's choice stands
        {"offscreen", "wayland-0", "wayland", ""},
        {"", "", "x11", ""}, // X11: Qt's own default
        {"", "", "", ""},
    };
    for (const Case& c : cases) {
        // Tags a failure with the inputs of its case, since every case runs inside this one test.
        SCOPED_TRACE(testing::Message() << "forced=" << c.forced << " display=" << c.waylandDisplay << " session=" << c.sessionType);
        EXPECT_EQ(preferredPlatform(c.forced, c.waylandDisplay, c.sessionType), c.expected);
    }
}

TEST(WaylandWindowsTest, FixedSizeFollowsTheContentAsItGrowsAndShrinks)
{
    QQmlEngine engine;
    QQmlComponent component(&engine);
    component.setData("import QtQuick\n"
                      "Window { width: 380; height: body.implicitHeight\n"
                      "  Item { id: body; objectName: 'body'; implicitHeight: 200; anchors.fill: parent } }",
        QUrl());
    std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow*>(component.create()));
    ASSERT_NE(window, nullptr) << component.errorString().toStdString();
    holdFixedSizeOfContent(window.get());
    EXPECT_EQ(window->minimumSize(), QSize(380, 200));
    EXPECT_EQ(window->maximumSize(), QSize(380, 200));

    QQuickItem* body = findItem(window.get(), QStringLiteral("body"));
    ASSERT_NE(body, nullptr);
    // Grows, shrinks, then grows again: after each change of the body's implicit height, size,
    // minimum and maximum must all equal 380 by that height.
    for (const int height : {492, 120, 300}) {
        body->setImplicitHeight(height);
        EXPECT_EQ(window->size(), QSize(380, height));
        EXPECT_EQ(window->minimumSize(), QSize(380, height));
        EXPECT_EQ(window->maximumSize(), QSize(380, height));
    }

    // An explicit size set through setFixedSize also lands with the minimum equal to the maximum.
    setFixedSize(window.get(), QSize(388, 136));
    EXPECT_EQ(window->size(), QSize(388, 136));
    EXPECT_EQ(window->minimumSize(), window->maximumSize());
}

TEST(WaylandWindowsTest, SwayIsAskedNothingOutsideAWaylandSession)
{
    // The tests draw offscreen: no compositor to ask, whatever SWAYSOCK says.
    qputenv("SWAYSOCK", "/nonexistent/sway-ipc.sock");
    EXPECT_FALSE(isWaylandPlatform());
    EXPECT_FALSE(askSwayNotToFocus(QStringLiteral("Kestrova prompt")));
    // Cleared so the variable does not reach later tests in the same process.
    qunsetenv("SWAYSOCK");
}

} // namespace
} // namespace kestrova::test
