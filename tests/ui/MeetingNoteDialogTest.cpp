/*
 * Drives the meeting-note dialog through QmlMeetingNotePrompter and checks the answer it returns,
 * the log lines it writes and the texts it shows. Each test hands answerWith a callback. The
 * prompter's onShown hook queues that callback on the event loop once the window and its state
 * exist, and runTask waits until collectInput finishes. The callback must therefore end the dialog
 * by saving, skipping or closing, or the task never returns. The type helper focuses a field by
 * its object name and sends the text to it one key at a time.
 */
#include "UiFixture.h"
#include "ui/MeetingNoteDialog.h"

#include <QTest>

namespace kestrova::test {
namespace {

// Fixture whose twoSpeakers list gives speaker A two sample phrases and speaker B none, so the
// dialog shows two speaker fields but only one set of examples.
class MeetingNoteDialogTest : public UiFixture {
protected:
    const QList<MeetingNoteSpeaker> twoSpeakers{
        {QStringLiteral("A"), {QStringLiteral("Hello everyone."), QStringLiteral("Let's start.")}},
        {QStringLiteral("B"), {}},
    };

    // Opens the dialog, lets `act` work on it once it is shown, returns the answer.
    MeetingNoteInput answerWith(QList<MeetingNoteSpeaker> speakers,
        std::function<void(QQuickWindow*, MeetingNoteDialogState*)> act)
    {
        // The prompter is built on the fixture's desktop and lives only for this one call, so
        // every case opens a fresh dialog.
        QmlMeetingNotePrompter prompter(desktop.get());
        prompter.onShown = [act](QQuickWindow* window, MeetingNoteDialogState* state) {
            // The zero-delay timer lets onShown return before act runs, so act's key presses and
            // clicks reach a dialog that has finished showing. act is captured by value, so the
            // queued call holds its own copy.
            QTimer::singleShot(0, [window, state, act] { act(window, state); });
        };
        // The last path component is the session name the dialog logs; the test body looks for
        // session=09-30-00 in the log.
        return runTask(prompter.collectInput(QStringLiteral("/tmp/out/2026-01-01/09-30-00"), std::move(speakers)));
    }

    // Typing goes to the named field, whichever item had the focus before.
    static void type(QQuickWindow* window, const QString& field, const QString& text)
    {
        QQuickItem* item = findItem(window, field);
        // ASSERT_NE in a void helper only returns from the helper, so the caller's act goes on
        // after a missing field has failed the test.
        ASSERT_NE(item, nullptr) << field.toStdString();
        item->forceActiveFocus();
        // toLatin1 turns each character into one key click, so only Latin-1 text can be typed this
        // way.
        for (const QChar ch : text)
            QTest::keyClick(window, ch.toLatin1());
        // Gives bindings, such as the save button's enabled state, time to follow the new text.
        settle(50);
    }
};

TEST_F(MeetingNoteDialogTest, AnswersForFilledBlankSkippedAndClosedForms)
{
    makeInterface();
    // Each case pairs an interaction with the answer it must produce and a log line that must be
    // written.
    struct Case {
        const char* name;
        std::function<void(QQuickWindow*, MeetingNoteDialogState*)> act;
        MeetingNoteInput expected;
        QString logLine;
    };
    // Only trimmed values survive: the title and description lose their spaces, A's name becomes
    // Ana, and B's spaces-only name is left out of speakerNames.
    MeetingNoteInput filled;
    filled.title = QStringLiteral("Weekly sync");
    filled.description = QStringLiteral("Roadmap");
    filled.speakerNames.insert(QStringLiteral("A"), QStringLiteral("Ana"));

    const QList<Case> cases{
        {"filled: trimmed values, blank speaker left out",
            [](QQuickWindow* w, MeetingNoteDialogState*) {
                type(w, QStringLiteral("titleField"), QStringLiteral("  Weekly sync  "));
                type(w, QStringLiteral("descriptionField"), QStringLiteral("Roadmap "));
                type(w, QStringLiteral("speakerField_A"), QStringLiteral(" Ana"));
                type(w, QStringLiteral("speakerField_B"), QStringLiteral("   "));
                click(findItem(w, QStringLiteral("saveWithDetailsButton")));
            },
            filled, QStringLiteral("Meeting note dialog submitted with details.")},
        {"blank: spaces only keep save-with-details off; skipping answers empty",
            [](QQuickWindow* w, MeetingNoteDialogState*) {
                // Spaces alone count as an empty title, so save-with-details stays disabled; one
                // visible character after them enables it.
                type(w, QStringLiteral("titleField"), QStringLiteral("   "));
                EXPECT_FALSE(findItem(w, QStringLiteral("saveWithDetailsButton"))->isEnabled());
                type(w, QStringLiteral("titleField"), QStringLiteral("x"));
                EXPECT_TRUE(findItem(w, QStringLiteral("saveWithDetailsButton"))->isEnabled());
                // Skipping drops the typed title, so the expected answer is a default
                // MeetingNoteInput.
                click(findItem(w, QStringLiteral("saveWithoutDetailsButton")));
            },
            MeetingNoteInput(), QStringLiteral("Meeting note dialog skipped.")},
        {"closed with the window's close button",
            [](QQuickWindow* w, MeetingNoteDialogState*) {
                type(w, QStringLiteral("titleField"), QStringLiteral("Draft"));
                // Closing the window mid-edit also drops the draft title and gives an empty
                // answer.
                w->close();
            },
            MeetingNoteInput(), QStringLiteral("Meeting note dialog windowWillClose received.")},
    };
    const QString willClose = QStringLiteral("Meeting note dialog windowWillClose received.");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Counted before each case because the log keeps growing across all cases.
        const int closingsBefore = logLines().filter(willClose).size();
        const MeetingNoteInput answer = answerWith(twoSpeakers, c.act);
        EXPECT_EQ(answer.title, c.expected.title);
        EXPECT_EQ(answer.description, c.expected.description);
        EXPECT_EQ(answer.speakerNames, c.expected.speakerNames);
        EXPECT_GE(indexOfLog(c.logLine), 0);
        // Every answer closes the window, and the window says so once.
        EXPECT_TRUE(processEventsUntil([&] { return logLines().filter(willClose).size() == closingsBefore + 1; }));
        // The settle after the wait gives a late second close notice time to appear, so the next
        // check would catch it.
        settle();
        EXPECT_EQ(logLines().filter(willClose).size(), closingsBefore + 1);
    }
    // Checked once after all cases, so it passes if any of them wrote this line.
    EXPECT_GE(indexOfLog(QStringLiteral("Meeting note dialog dismissed without details.")), 0);
    EXPECT_GE(indexOfLog(QStringLiteral("Opening meeting note dialog for session=09-30-00.")), 0);
}

TEST_F(MeetingNoteDialogTest, FilledAndSavedWithTheKeyboardAlone)
{
    makeInterface();
    // Unlike type, keys sends to whatever item holds the focus, so the Tab order alone decides
    // which field receives the text.
    const auto keys = [](QQuickWindow* w, const QString& text) {
        for (const QChar ch : text)
            QTest::keyClick(w, ch.toLatin1());
        settle(30);
    };
    const auto focusedName = [](QQuickWindow* w) {
        QQuickItem* item = w->activeFocusItem();
        return item ? item->objectName() : QString();
    };
    QStringList visited;
    const MeetingNoteInput answer = answerWith(twoSpeakers, [&](QQuickWindow* w, MeetingNoteDialogState*) {
        // Waits for the opening focus to land before it is read.
        settle(100);
        // The title field has the focus when the dialog opens; Tab goes on in reading order.
        visited << focusedName(w);
        keys(w, QStringLiteral("Weekly sync"));
        QTest::keyClick(w, Qt::Key_Tab);
        visited << focusedName(w);
        keys(w, QStringLiteral("Roadmap"));
        QTest::keyClick(w, Qt::Key_Tab);
        visited << focusedName(w);
        keys(w, QStringLiteral("Ana"));
        // Up to six Tabs walk past speaker B's field and any other stops to the save button. The
        // loop ends early when the button is reached, and the visited check below catches a miss.
        for (int i = 0; i < 6 && focusedName(w) != QStringLiteral("saveWithDetailsButton"); ++i)
            QTest::keyClick(w, Qt::Key_Tab);
        visited << focusedName(w);
        // Space presses the focused button, which submits the dialog.
        QTest::keyClick(w, Qt::Key_Space);
        settle(100);
    });
    EXPECT_EQ(visited, (QStringList{QStringLiteral("titleField"), QStringLiteral("descriptionField"),
                           QStringLiteral("speakerField_A"), QStringLiteral("saveWithDetailsButton")}));
    EXPECT_EQ(answer.title, QStringLiteral("Weekly sync"));
    EXPECT_EQ(answer.description, QStringLiteral("Roadmap"));
    EXPECT_EQ(answer.speakerNames.value(QStringLiteral("A")), QStringLiteral("Ana"));
}

// With a single speaker, the dialog shows no speaker field and the answer's speakerNames stays
// empty.
TEST_F(MeetingNoteDialogTest, OneSpeakerGetsNoSpeakerCards)
{
    makeInterface();
    // Starts true so the check fails if act never runs.
    bool sawSpeakerField = true;
    const MeetingNoteInput answer = answerWith({{QStringLiteral("A"), {QStringLiteral("Hi.")}}},
        [&](QQuickWindow* w, MeetingNoteDialogState*) {
            sawSpeakerField = findItem(w, QStringLiteral("speakerField_A")) != nullptr;
            type(w, QStringLiteral("titleField"), QStringLiteral("Solo"));
            click(findItem(w, QStringLiteral("saveWithDetailsButton")));
        });
    EXPECT_FALSE(sawSpeakerField);
    EXPECT_EQ(answer.title, QStringLiteral("Solo"));
    EXPECT_TRUE(answer.speakerNames.isEmpty());
}

TEST_F(MeetingNoteDialogTest, ShowsTheSpeakersExamplesAndTitles)
{
    makeInterface();
    WindowContents shown;
    answerWith(twoSpeakers, [&](QQuickWindow* w, MeetingNoteDialogState* state) {
        // The contents are read before skip, because skipping closes the window.
        shown = contentsOf(w);
        // Skipping through the state object ends collectInput without pressing any button.
        state->skip();
    });
    // Each sample phrase is shown after a bullet, and each speaker field is labeled with its key
    // and "(optional)".
    for (const char* text : {"Finalize meeting note", "Title (optional)", "Description (optional)", "A (optional)",
             "B (optional)", "Examples", "\u2022 Hello everyone.", "\u2022 Let's start."})
        EXPECT_TRUE(shown.hasText(QString::fromUtf8(text))) << text;
    EXPECT_TRUE(shown.button(QStringLiteral("Save without details")));
    EXPECT_TRUE(shown.button(QStringLiteral("Save with details")));
    // No shown text may be one that would be read as markup.
    EXPECT_EQ(shown.markupTexts, QStringList()) << "sample phrases and speaker keys come from the backend";
}

} // namespace
} // namespace kestrova::test
