/*
 * Checks that settings-window controls write through to the model and to the stored settings file.
 * Most checks work the way a keyboard user would: find a named item, focus it and press Space. The
 * remaining checks set control properties and invoke their signals. openSettings opens the window
 * and waits briefly before returning it, so each test acts only on a window that is already shown.
 * One test swaps in a store that counts saves, installing it through extraDependencies before the
 * interface is made.
 */
#include "UiFixture.h"

#include <QKeyEvent>

namespace kestrova::test {
namespace {

class SettingsWindowTest : public UiFixture {
protected:
    QQuickWindow* openSettings()
    {
        desktop->openSettings();
        // The short wait lets the window finish showing before items are looked up.
        settle(250);
        return desktop->settingsWindow();
    }

    // Space on a focused switch, as a keyboard user would turn it.
    static void press(QQuickWindow* window, const QString& objectName, Qt::Key key = Qt::Key_Space)
    {
        QQuickItem* item = findItem(window, objectName);
        ASSERT_NE(item, nullptr) << objectName.toStdString();
        item->forceActiveFocus();
        // Only Space carries text (" "); other keys send an empty text.
        QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier, key == Qt::Key_Space ? QStringLiteral(" ") : QString());
        QKeyEvent up(QEvent::KeyRelease, key, Qt::NoModifier, key == Qt::Key_Space ? QStringLiteral(" ") : QString());
        // Both press and release go to the window, which sends them on to the focused item.
        QCoreApplication::sendEvent(window, &down);
        QCoreApplication::sendEvent(window, &up);
        // The pause lets the switch's handlers write the preference before the caller reads it.
        settle(50);
    }
};

TEST_F(SettingsWindowTest, EachSwitchWritesItsPreference)
{
    signIn();
    makeInterface();
    QQuickWindow* window = openSettings();
    ASSERT_NE(window, nullptr);

    struct Row {
        const char* switchName;
        // Reads the preference from a freshly stored copy of the settings, so the check covers
        // what was saved and not just the window's state.
        std::function<bool(const AppSettings&)> stored;
    };
    // Order matters: the summary and call-details switches show only while the ones above are on.
    const QList<Row> rows{
        {"callDetailsSwitch", [](const AppSettings& s) { return s.askForCallDetailsAfterTranscription; }},
        {"summarySwitch", [](const AppSettings& s) { return s.generateSummaryAfterTranscription; }},
        {"transcribeSwitch", [](const AppSettings& s) { return s.transcribeAfterRecording; }},
        {"keepSourcesSwitch", [](const AppSettings& s) { return s.keepSeparateSourceAudioFiles; }},
        {"preventSleepSwitch", [](const AppSettings& s) { return s.preventSleepDuringRecording; }},
        {"autoLevelSwitch", [](const AppSettings& s) { return s.autoLevelEnabled; }},
        {"automaticUpdatesSwitch", [](const AppSettings& s) { return s.automaticallyCheckForUpdates; }},
    };
    for (const Row& row : rows) {
        // Each failure is labelled with the switch that caused it.
        SCOPED_TRACE(row.switchName);
        const bool before = row.stored(storedSettings());
        press(window, QString::fromLatin1(row.switchName));
        // One press must flip the stored value. For example, a switch stored as true must read
        // false afterwards.
        EXPECT_EQ(row.stored(storedSettings()), !before);
    }
}

// Counts what reaches the settings file.
class CountingSettingsStore : public SettingsStore {
public:
    using SettingsStore::SettingsStore;
    int saves = 0;
    // The counter goes up before the real save, so it counts every call, even one that fails.
    void save(const AppSettings& settings) override
    {
        ++saves;
        SettingsStore::save(settings);
    }
};

TEST_F(SettingsWindowTest, UpdateSwitchSavesTheSettingsOnce)
{
    // A real store, reading and writing ini files under the test root, wrapped so its saves can be
    // counted.
    auto store = std::make_shared<CountingSettingsStore>(configuration,
        std::make_shared<QSettings>(root.filePath(QStringLiteral("settings.ini")), QSettings::IniFormat),
        std::make_shared<QSettings>(root.filePath(QStringLiteral("legacy.ini")), QSettings::IniFormat),
        root.filePath(QStringLiteral("tmp")));
    // The model picks up this store when makeInterface builds it.
    extraDependencies = [store](AppModelDependencies& deps) { deps.settingsStore = store; };
    signIn();
    makeInterface();
    QQuickWindow* window = openSettings();
    ASSERT_NE(window, nullptr);
    const bool before = storedSettings().automaticallyCheckForUpdates;
    // The first turn flips the preference and the second restores it, and each must cause exactly
    // one save.
    for (int turn = 1; turn <= 2; ++turn) {
        const int saves = store->saves;
        press(window, QStringLiteral("automaticUpdatesSwitch"));
        EXPECT_EQ(store->saves - saves, 1) << "turn " << turn;
        EXPECT_EQ(storedSettings().automaticallyCheckForUpdates, turn == 1 ? !before : before);
    }
}

TEST_F(SettingsWindowTest, TurningTranscriptionOffHidesTheDependentSwitches)
{
    signIn();
    makeInterface();
    QQuickWindow* window = openSettings();
    // One press turns transcription off; the test expects the two dependent switches to hide and
    // their stored values to stay true.
    press(window, QStringLiteral("transcribeSwitch"));
    const WindowContents shown = contentsOf(window);
    // No text in the window may be rendered as markup.
    EXPECT_EQ(shown.markupTexts, QStringList()) << "folder, microphone and account names come from outside";
    EXPECT_FALSE(findItem(window, QStringLiteral("summarySwitch"))->isVisible());
    EXPECT_FALSE(findItem(window, QStringLiteral("callDetailsSwitch"))->isVisible());
    EXPECT_TRUE(shown.hasText(QStringLiteral(
        "Local-only mode is on. Kestrova saves the recording on this computer and skips transcription and summary.")));
    // The hidden preferences keep their stored values.
    EXPECT_TRUE(storedSettings().generateSummaryAfterTranscription);
    EXPECT_TRUE(storedSettings().askForCallDetailsAfterTranscription);
}

TEST_F(SettingsWindowTest, MicrophoneLaunchAtLoginAndFolder)
{
    microphones = {{QStringLiteral("alsa_input.usb"), QStringLiteral("USB Microphone")}};
    signIn();
    makeInterface();
    QQuickWindow* window = openSettings();

    QQuickItem* picker = findItem(window, QStringLiteral("microphonePicker"));
    ASSERT_NE(picker, nullptr);
    EXPECT_EQ(picker->property("currentText").toString(), QStringLiteral("System default"));
    // There are two entries: "System default" plus the single fake microphone.
    EXPECT_EQ(picker->property("count").toInt(), 2);
    // Setting the index alone is not enough; emitting activated is what a user's choice would do.
    picker->setProperty("currentIndex", 1);
    QMetaObject::invokeMethod(picker, "activated", Q_ARG(int, 1));
    settle();
    EXPECT_EQ(model->selectedMicrophoneID(), QStringLiteral("alsa_input.usb"));
    EXPECT_EQ(storedSettings().selectedMicrophoneID, QStringLiteral("alsa_input.usb"));

    press(window, QStringLiteral("launchAtLoginSwitch"));
    EXPECT_TRUE(model->launchAtLogin());
    // Turning launch at login on writes an autostart entry under the test root.
    EXPECT_TRUE(QFileInfo::exists(root.filePath(QStringLiteral("autostart/kestrova.desktop"))));

    // The fake folder chooser returns this path when Choose is clicked.
    chooser->answer = root.filePath(QStringLiteral("chosen"));
    const WindowContents shown = contentsOf(window);
    click(shown.button(QStringLiteral("Choose")));
    EXPECT_EQ(storedSettings().outputDirectory, root.filePath(QStringLiteral("chosen")));
    EXPECT_EQ(findItem(window, QStringLiteral("outputFolderField"))->property("text").toString(), root.filePath(QStringLiteral("chosen")));

    QQuickItem* gain = findItem(window, QStringLiteral("micGainSlider"));
    ASSERT_NE(gain, nullptr);
    gain->setProperty("value", 1.5);
    // Emitting moved mimics a drag, so the new value reaches the model.
    QMetaObject::invokeMethod(gain, "moved");
    settle();
    EXPECT_DOUBLE_EQ(model->micGain(), 1.5);
    // Both sliders end where the stored gain ends, so the window never shows
    // a value a restart would not.
    for (const QString& name : {QStringLiteral("micGainSlider"), QStringLiteral("systemGainSlider")}) {
        QQuickItem* slider = findItem(window, name);
        ASSERT_NE(slider, nullptr) << name.toStdString();
        EXPECT_DOUBLE_EQ(slider->property("to").toDouble(), 3.0) << name.toStdString();
        // Both sliders end at 3.0, so setting 10.0 clamps to that bound, and the model and label
        // must show 3.0.
        slider->setProperty("value", 10.0);
        QMetaObject::invokeMethod(slider, "moved");
    }
    settle();
    EXPECT_DOUBLE_EQ(model->micGain(), 3.0);
    EXPECT_DOUBLE_EQ(model->systemGain(), 3.0);
    // The label shows two decimals followed by a multiplication sign.
    EXPECT_TRUE(contentsOf(window).hasText(QStringLiteral("3.00\u00D7")));
}

TEST_F(SettingsWindowTest, SignedOutShowsOnlyAccountAndUpdates)
{
    makeInterface();
    QQuickWindow* window = openSettings();
    EXPECT_TRUE(findItem(window, QStringLiteral("accountSection"))->isVisible());
    EXPECT_TRUE(findItem(window, QStringLiteral("updatesSection"))->isVisible());
    // Signed out, the sections for after recording, recording and pending uploads must be hidden.
    for (const char* hidden : {"afterRecordingSection", "recordingSection", "pendingUploadsSection"})
        EXPECT_FALSE(findItem(window, QString::fromLatin1(hidden))->isVisible()) << hidden;
    const WindowContents shown = contentsOf(window);
    EXPECT_TRUE(shown.button(QStringLiteral("Continue in browser")));
    EXPECT_TRUE(shown.hasText(QStringLiteral("Finish sign-in in your browser, then come back to Kestrova.")));
    EXPECT_TRUE(shown.button(QStringLiteral("Check for Updates")));
}

TEST_F(SettingsWindowTest, SummaryInstructionsEditorWritesTheDraft)
{
    signIn();
    makeInterface();
    QQuickWindow* window = openSettings();
    QQuickItem* editor = findItem(window, QStringLiteral("summaryInstructionsEditor"));
    ASSERT_NE(editor, nullptr);
    editor->setProperty("text", QStringLiteral("Bullet points, please."));
    settle();
    QObject* instructions = model->property("summaryInstructions").value<QObject*>();
    // The draft may live on a summaryInstructions object or on the model itself, so whichever
    // exists is read.
    QObject* owner = instructions ? instructions : model.get();
    EXPECT_EQ(owner->property("defaultSummaryPromptDraft").toString(), QStringLiteral("Bullet points, please."));
}

} // namespace
} // namespace kestrova::test
