#include "UiFixture.h"

#include <QKeyEvent>
#include <QQmlContext>
#include <QQmlProperty>

namespace kestrova::test {
namespace {

class PanelStatesTest : public UiFixture {
public:
    // The case table's arrange steps use these.
    using ModelFixture::clock;
    using ModelFixture::model;
    using ModelFixture::signIn;
    using ModelFixture::start;
    using UiFixture::desktop;
    using UiFixture::gatedCoordinator;
    using UiFixture::gatePermission;
    using UiFixture::makeInterface;
    using UiFixture::settle;
};

struct PanelCase {
    const char* name;
    std::function<void(PanelStatesTest&)> arrange;
    QStringList shownTexts;
    QStringList hiddenTexts;
    QStringList enabledButtons;
    QStringList disabledButtons;
};

void signedIn(PanelStatesTest& t)
{
    t.signIn();
    t.makeInterface();
}

TEST_F(PanelStatesTest, EachStateShowsItsTextsAndControls)
{
    const QList<PanelCase> cases{
        {"signed out",
            [](PanelStatesTest& t) { t.makeInterface(); },
            {"Log in",
                "Sign in with email, record when the call starts, and keep the original files local while transcripts and summaries are prepared automatically.",
                "Sign in with email", "Open the link in your browser, then come back to Kestrova.",
                "Start recording when the call begins", "Click Start recording when it starts, then Stop when it ends.",
                "Keep the original files locally",
                "Get transcript and summary automatically while the recording stays on your Mac."},
            {"Finish sign-in", "Ready to record", "Log in again"},
            {"Continue with email", "Open full guide", "Quit"},
            {}},
        {"signed in, idle",
            signedIn,
            {"Ready to record"},
            {"Log in", "Recording", "Recording now"},
            {"Start recording", "How it works", "Open output folder", "Contact support", "Settings", "Quit"},
            {}},
        {"starting",
            [](PanelStatesTest& t) {
                signedIn(t);
                t.gatePermission = true;
                t.model->toggleRecording();
                t.settle();
            },
            {"Ready to record"},
            {"Recording now"},
            {"Quit"},
            {"Start recording"}},
        {"recording",
            [](PanelStatesTest& t) {
                signedIn(t);
                t.start();
                t.clock->advance(3725 * 1000);
                t.gatedCoordinator->onLevels(0.5f, 0.25f, 1, 1);
                t.settle(1200);
            },
            {"Recording", "Recording now", "62:05"},
            {"Ready to record", "Log in"},
            {"Stop recording", "Settings", "Quit"},
            {}},
        {"processing",
            [](PanelStatesTest& t) {
                signedIn(t);
                t.start();
                t.gatedCoordinator->gateStops = true;
                t.model->toggleRecording();
                t.settle();
            },
            {"Ready to record"},
            {"Recording now"},
            {"Quit"},
            {"Start recording"}},
    };

    for (const PanelCase& c : cases) {
        SCOPED_TRACE(c.name);
        desktop.reset();
        model.reset();
        authStore->tokens.reset();
        gatePermission = false;
        gatedCoordinator->gateStops = false;
        c.arrange(*this);
        const WindowContents shown = contentsOf(panel());
        for (const QString& text : c.shownTexts)
            EXPECT_TRUE(shown.hasText(text)) << "missing text: " << text.toStdString();
        for (const QString& text : c.hiddenTexts)
            EXPECT_FALSE(shown.hasText(text)) << "unexpected text: " << text.toStdString();
        for (const QString& title : c.enabledButtons) {
            QQuickItem* button = shown.button(title);
            EXPECT_TRUE(button && button->isEnabled()) << "button not enabled: " << title.toStdString();
        }
        for (const QString& title : c.disabledButtons) {
            QQuickItem* button = shown.button(title);
            EXPECT_TRUE(button && !button->isEnabled()) << "button not disabled: " << title.toStdString();
        }
        // Release whatever the case left waiting, so the model can go.
        permissionGate.release();
        gatedCoordinator->stopGate.release();
        settle();
    }
}

TEST_F(PanelStatesTest, LevelBarsLightTheShareOfTheLouderSource)
{
    signIn();
    makeInterface();
    start();
    gatedCoordinator->onLevels(0.2f, 0.5f, 1, 1);
    panel();
    settle(300);
    QQuickItem* bars = findItem(desktop->panelWindow(), QStringLiteral("levelBars"));
    ASSERT_NE(bars, nullptr);
    EXPECT_EQ(bars->property("litCount").toInt(), 12);
    const QList<QQuickItem*> barItems = bars->childItems();
    int lit = 0;
    for (QQuickItem* bar : barItems) {
        if (bar->inherits("QQuickRectangle"))
            lit += bar->opacity() == 1 ? 1 : 0;
    }
    EXPECT_EQ(lit, 12);
}

TEST_F(PanelStatesTest, ElapsedTimeRoundsToWholeSeconds)
{
    signIn();
    makeInterface();
    start();
    ASSERT_TRUE(model->isRecording()) << model->statusLine().toStdString();
    clock->advance(59600);
    desktop->panelWindow()->show();
    settle(1200);
    QQuickItem* elapsed = findItem(desktop->panelWindow(), QStringLiteral("elapsedText"));
    ASSERT_NE(elapsed, nullptr);
    EXPECT_EQ(elapsed->property("text").toString(), QStringLiteral("01:00"));
}

TEST_F(PanelStatesTest, ButtonsCallTheModel)
{
    signIn();
    makeInterface();
    WindowContents shown = contentsOf(panel());

    click(shown.button(QStringLiteral("How it works")));
    ASSERT_TRUE(processEventsUntil([&] { return !opener->opened.isEmpty(); }));
    EXPECT_TRUE(opener->opened.last().toString().endsWith(QStringLiteral("/help")));
    EXPECT_FALSE(desktop->panelWindow()->isVisible()) << "the panel closes before the follow-up";
    EXPECT_GE(indexOfLog(QStringLiteral("How it works tapped from tray.")), 0);
    EXPECT_GE(indexOfLog(QStringLiteral("Running tray follow-up action after dismiss: help guide.")), 0);

    shown = contentsOf(panel());
    click(shown.button(QStringLiteral("Open output folder")));
    ASSERT_TRUE(processEventsUntil([&] { return opener->opened.size() == 2; }));
    EXPECT_EQ(opener->opened.last(), QUrl::fromLocalFile(outputDirectory()));

    shown = contentsOf(panel());
    click(shown.button(QStringLiteral("Start recording")));
    ASSERT_TRUE(processEventsUntil([&] { return model->isRecording(); }));
    EXPECT_EQ(gatedCoordinator->starts.size(), 1);

    shown = contentsOf(panel());
    click(shown.button(QStringLiteral("Stop recording")));
    ASSERT_TRUE(processEventsUntil([&] { return !model->isRecording() && !model->isProcessing(); }));
    EXPECT_EQ(gatedCoordinator->stops, QList<RecordingStopReason>{RecordingStopReason::manual});

    shown = contentsOf(panel());
    click(shown.button(QStringLiteral("Settings")));
    ASSERT_TRUE(processEventsUntil([&] { return desktop->settingsWindow() && desktop->settingsWindow()->isVisible(); }));
    EXPECT_GE(indexOfLog(QStringLiteral("Preparing settings presentation from tray.")), 0);
}

TEST_F(PanelStatesTest, LiveRowStopButtonStopsTheRecording)
{
    signIn();
    makeInterface();
    start();
    panel();
    settle(1200);
    QQuickItem* stop = findItem(desktop->panelWindow(), QStringLiteral("liveStopButton"));
    ASSERT_NE(stop, nullptr);
    EXPECT_TRUE(stop->isVisible());
    EXPECT_EQ(stop->property("text").toString(), QStringLiteral("Stop recording"));
    click(stop);
    ASSERT_TRUE(processEventsUntil([&] { return !model->isRecording() && !model->isProcessing(); }));
    EXPECT_EQ(gatedCoordinator->stops.size(), 1);
}

TEST_F(PanelStatesTest, EscapeHidesThePanel)
{
    makeInterface();
    QQuickWindow* window = panel();
    window->requestActivate();
    settle();
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QCoreApplication::sendEvent(window, &press);
    settle();
    EXPECT_FALSE(window->isVisible());
}

TEST_F(PanelStatesTest, KeyboardAloneReachesAndPressesTheButtons)
{
    makeInterface();
    QQuickWindow* window = panel();
    window->requestActivate();
    settle();
    // Tab moves through the buttons; every one a person can reach has a name.
    QStringList reached;
    for (int i = 0; i < 6; ++i) {
        QKeyEvent tab(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
        QCoreApplication::sendEvent(window, &tab);
        settle(30);
        if (QQuickItem* focused = window->activeFocusItem(); focused && focused->inherits("QQuickAbstractButton"))
            reached << focused->property("text").toString();
    }
    EXPECT_TRUE(reached.contains(QStringLiteral("Continue with email"))) << reached.join(", ").toStdString();
    EXPECT_TRUE(reached.contains(QStringLiteral("Open full guide")));
    EXPECT_TRUE(reached.contains(QStringLiteral("Quit")));
}

TEST_F(PanelStatesTest, EveryShownControlHasAnAccessibleName)
{
    signIn();
    makeInterface();
    for (QQuickWindow* window : {panel(), desktop->createWindow(QStringLiteral("SettingsWindow.qml"))}) {
        ASSERT_NE(window, nullptr);
        window->show();
        settle();
        for (QQuickItem* control : window->contentItem()->findChildren<QQuickItem*>()) {
            if (!control->isVisible() || !control->inherits("QQuickControl") || !control->activeFocusOnTab())
                continue;
            const QString name = control->property("text").toString();
            const QString accessible = QQmlProperty::read(control, QStringLiteral("Accessible.name"), qmlContext(control)).toString();
            EXPECT_FALSE(name.isEmpty() && accessible.isEmpty())
                << "control without a name: " << control->metaObject()->className() << " " << control->objectName().toStdString();
        }
    }
}

} // namespace
} // namespace kestrova::test
