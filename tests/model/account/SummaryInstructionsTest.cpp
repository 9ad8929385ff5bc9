/*
 * Tests SummaryInstructions, which edits, saves and resets the account's default summary prompt
 * against a fake backend. The fixture builds a fresh instance on a signed-in or restored
 * AccountSession for each scenario and records its status lines. The instance also takes a sleeper
 * driven by the manual clock, so the "saved" confirmation can be timed exactly. The tests cover
 * what is sent for each kind of draft, how failures and auth errors leave the editor and session,
 * and that answers arriving after sign-out or an account switch are discarded. Each test sets the
 * draft, runs the save or reset task to completion, then inspects the backend's recorded prompts,
 * the editor state and the log.
 */
#include "AccountFakes.h"

#include "model/account/SummaryInstructions.h"

#include <QSignalSpy>

using namespace kestrova;
using namespace kestrova::test;

namespace {

// Adds a shared fake backend and a per-call SummaryInstructions to the account fixture, which
// supplies the session, clock, store, auth fake and log.
class SummaryInstructionsTest : public AccountSessionFixture {
protected:
    // Shared because SummaryInstructions is handed the same pointer, so tests can read sentPrompts
    // and set answers on the object it talks to.
    std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
    // Reassigned by every make() call, so in a loop each case destroys the previous instance and
    // its signal connection before the next one is built.
    std::unique_ptr<SummaryInstructions> instructions;

    // Connects statusLineRequested before applying the backend profile, so any status line emitted
    // from then on lands in statusLines; the profile fills the built-in text, saved custom text
    // and draft.
    SummaryInstructions& make(AccountSession& s)
    {
        instructions = std::make_unique<SummaryInstructions>(&s, backend, manualClockSleeper(clock));
        QObject::connect(instructions.get(), &SummaryInstructions::statusLineRequested,
            [this](const QString& text) { statusLines << text; });
        instructions->applySummaryPromptProfile(backend->profile());
        return *instructions;
    }

    // Lets the confirmation timer see the clock.
    void settle() { processEventsUntil([] { return false; }, 30); }
};

TEST_F(SummaryInstructionsTest, SavingSendsTheTrimmedTextOrNullWhenItIsBlankOrTheBuiltInText)
{
    // One save scenario: the draft typed, the value the backend must receive (nullopt meaning no
    // custom text), the expected draft and reset flag afterwards, and an optional log line.
    struct Case {
        const char* name;
        QString draft;
        std::optional<QString> sent;
        QString draftAfter;
        bool canResetAfter;
        const char* lengthLog;
    };
    // Copied once so the "built-in text unchanged" draft can wrap the exact text in whitespace
    // that trimming must remove.
    const QString builtIn = backend->builtIn;
    const Case cases[] = {
        {"custom text", QStringLiteral("  Only action items, please.\n\n"), QStringLiteral("Only action items, please."),
            QStringLiteral("Only action items, please."), true, "Default summary prompt saved. Length=26"},
        {"blank editor", QStringLiteral(" \n\t "), std::nullopt, builtIn, false, nullptr},
        {"built-in text unchanged", QStringLiteral("\n") + builtIn + QStringLiteral("  "), std::nullopt, builtIn, false,
            nullptr},
        {"characters as a person counts them", QStringLiteral("Résumé 👍🏽"), QStringLiteral("Résumé 👍🏽"),
            QStringLiteral("Résumé 👍🏽"), true, "Default summary prompt saved. Length=8"},
    };
    // Every case ends with a success, so each expects exactly one send and the single "Summary
    // instructions saved" status line.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a saved custom text, so hasSavedCustomSummaryPrompt flips to false
        // only when the save really sent null.
        backend->custom = QStringLiteral("an older custom text");
        backend->sentPrompts.clear();
        statusLines.clear();
        SummaryInstructions& i = make(signedInSession());
        i.setDefaultSummaryPromptDraft(c.draft);
        runTask(i.saveDefaultSummaryPrompt());
        ASSERT_EQ(backend->sentPrompts.size(), 1);
        // A blank draft or one equal to the built-in text after trimming is sent as nullopt, not
        // as a string.
        EXPECT_EQ(backend->sentPrompts.first(), c.sent);
        // After sending null the editor shows the built-in text again, which is why canReset is
        // false for those cases.
        EXPECT_EQ(i.defaultSummaryPromptDraft(), c.draftAfter);
        EXPECT_EQ(i.hasSavedCustomSummaryPrompt(), c.sent.has_value());
        EXPECT_EQ(i.canResetDefaultSummaryPrompt(), c.canResetAfter);
        EXPECT_TRUE(i.summaryInstructionsSaved());
        EXPECT_EQ(statusLines, QStringList{QStringLiteral("Summary instructions saved")});
        if (c.lengthLog) {
            // The logged length counts user-perceived characters: "Résumé 👍🏽" is six letters, a
            // space and one emoji with its skin-tone modifier, so 8, while the emoji pair alone
            // takes four UTF-16 code units.
            EXPECT_TRUE(logHas(QString::fromUtf8(c.lengthLog)));
        }
    }
}

// Reset ignores the half-typed draft: it sends null, replaces the draft with the built-in text and
// leaves nothing to reset.
TEST_F(SummaryInstructionsTest, ResetSendsNullWhateverTheEditorHolds)
{
    backend->custom = QStringLiteral("Be brief.");
    SummaryInstructions& i = make(signedInSession());
    // The saved custom text "Be brief." is what makes reset available before the call.
    EXPECT_TRUE(i.canResetDefaultSummaryPrompt());
    i.setDefaultSummaryPromptDraft(QStringLiteral("Half-typed new text"));
    runTask(i.resetDefaultSummaryPrompt());
    EXPECT_EQ(backend->sentPrompts, (QList<std::optional<QString>>{std::nullopt}));
    EXPECT_EQ(i.defaultSummaryPromptDraft(), backend->builtIn);
    EXPECT_FALSE(i.canResetDefaultSummaryPrompt());
    EXPECT_EQ(statusLines.last(), QStringLiteral("Summary instructions reset"));
    EXPECT_TRUE(logHas(QStringLiteral("Default summary prompt reset to built-in value.")));
}

TEST_F(SummaryInstructionsTest, FailuresKeepTheEditorAndSayWhat)
{
    // One failure scenario: which action runs, setup applied before the session exists, whether
    // tokens are left in the store, and the expected status line, log line and auth state.
    struct Case {
        const char* name;
        bool reset;
        std::function<void()> arrange; // runs before the session is made
        bool signedIn;
        QString status;
        const char* logged;
        AuthState after;
    };
    // Tokens ten seconds from expiry paired with a transient refresh error; the session stays
    // signed in and the message asks the user to retry.
    const auto transientRefresh = [this] {
        store->tokens = tokensExpiringIn(10);
        auth->refreshError = errorOf(AuthRefreshFailure::transient(QStringLiteral("down"), 503, std::nullopt, std::nullopt));
    };
    // Same near-expiry tokens but a terminal refresh error, which is expected to move the session
    // to reauthRequired.
    const auto terminalRefresh = [this] {
        store->tokens = tokensExpiringIn(10);
        auth->refreshError = errorOf(AuthRefreshFailure::terminal(QStringLiteral("gone"), 400, std::nullopt, std::nullopt));
    };
    const Case cases[] = {
        {"save while signed out", false, [] {}, false, QStringLiteral("Sign in first"),
            "Attempted to save default summary prompt while signed out.", AuthState::signedOut},
        {"reset while signed out", true, [] {}, false, QStringLiteral("Sign in first"), nullptr, AuthState::signedOut},
        {"save without a fresh token", false, transientRefresh, true,
            QStringLiteral("Couldn't save summary instructions right now. Check your connection and try again."), nullptr,
            AuthState::signedIn},
        {"reset without a fresh token", true, transientRefresh, true,
            QStringLiteral("Couldn't reset summary instructions right now. Check your connection and try again."), nullptr,
            AuthState::signedIn},
        {"save after the session ended", false, terminalRefresh, true, QStringLiteral("Session expired. Sign in again."),
            nullptr, AuthState::reauthRequired},
        {"save answered 401", false, [this] { backend->updateError = errorOf(BackendError::unauthorized()); }, true,
            QStringLiteral("Session expired. Sign in again."),
            "Default summary prompt save received an unauthorized backend response.", AuthState::reauthRequired},
        {"reset answered 403", true,
            [this] { backend->updateError = errorOf(BackendError::server(QStringLiteral("Forbidden"), std::nullopt, 403)); },
            true, QStringLiteral("Session expired. Sign in again."),
            "Default summary prompt reset received an unauthorized backend response.", AuthState::reauthRequired},
        {"save answered 500", false,
            [this] { backend->updateError = errorOf(BackendError::server(QStringLiteral("boom"), std::nullopt, 500)); }, true,
            QStringLiteral("Cannot save prompt: boom"), "Failed to save default summary prompt: boom", AuthState::signedIn},
        {"reset answered 500", true,
            [this] { backend->updateError = errorOf(BackendError::server(QStringLiteral("boom"), std::nullopt, 500)); }, true,
            QStringLiteral("Cannot reset prompt: boom"), "Failed to reset default summary prompt: boom", AuthState::signedIn},
    };
    // Each iteration restores healthy defaults (hour-long tokens, no refresh or update error, a
    // saved custom text) before the case's arrange runs, so cases cannot leak into one another.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        statusLines.clear();
        store->tokens = tokensExpiringIn(3600);
        auth->refreshError = nullptr;
        backend->updateError = nullptr;
        backend->custom = QStringLiteral("Kept custom text");
        c.arrange();
        // Runs after arrange, so removing the tokens also overrides anything arrange stored.
        if (!c.signedIn)
            store->tokens.reset();
        AccountSession& s = makeSession();
        // The session is built from whatever the store now holds, so arrange has to run before
        // this call.
        s.restoreSession();
        SummaryInstructions& i = make(s);
        i.setDefaultSummaryPromptDraft(QStringLiteral("My edit"));
        runTask(c.reset ? i.resetDefaultSummaryPrompt() : i.saveDefaultSummaryPrompt());
        EXPECT_EQ(statusLines.last(), c.status);
        // Whatever failed, the editor keeps "My edit", the custom text still counts as saved and
        // no confirmation shows.
        EXPECT_EQ(i.defaultSummaryPromptDraft(), QStringLiteral("My edit"));
        EXPECT_EQ(i.builtInSummaryPrompt(), backend->builtIn);
        EXPECT_TRUE(i.hasSavedCustomSummaryPrompt());
        EXPECT_FALSE(i.summaryInstructionsSaved());
        EXPECT_EQ(s.authState(), c.after);
        if (c.logged) {
            EXPECT_TRUE(logHas(QString::fromUtf8(c.logged)));
        }
        // An unauthorized answer is expected to end the session rather than be logged as an
        // ordinary save failure.
        if (c.after == AuthState::reauthRequired) {
            EXPECT_TRUE(log.linesContaining(QStringLiteral("Failed to save default summary prompt")).isEmpty());
        }
    }
}

TEST_F(SummaryInstructionsTest, AnAnswerForASessionThatEndedChangesNothing)
{
    struct Case {
        const char* name;
        bool reset;
        bool otherAccountSignsIn;
        // Null means the held update completes with the updated profile; otherwise the held update
        // fails with this error.
        std::exception_ptr answer; // null: the updated profile
    };
    const Case cases[] = {
        {"save answered after sign-out", false, false, nullptr},
        {"reset answered after sign-out", true, false, nullptr},
        {"save answered after another account signed in", false, true, nullptr},
        {"reset answered after another account signed in", true, true, nullptr},
        {"save refused as unauthorized after another account signed in", false, true,
            errorOf(BackendError::unauthorized())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        statusLines.clear();
        backend->custom = QStringLiteral("Be brief.");
        backend->updateError = c.answer;
        AccountSession& s = signedInSession();
        SummaryInstructions& i = make(s);
        i.setDefaultSummaryPromptDraft(QStringLiteral("Only decisions."));
        // Holds the backend's answers so the request can be left in flight while the session
        // changes underneath it.
        backend->updateAnswers.hold();
        auto request = c.reset ? i.resetDefaultSummaryPrompt() : i.saveDefaultSummaryPrompt();
        // Waits until exactly one update reached the backend, so the sign-out below really happens
        // after the request was sent.
        ASSERT_TRUE(processEventsUntil([&] { return backend->updateAnswers.waiting == 1; }));

        s.signOut();
        if (c.otherAccountSignsIn) {
            const SessionTokens bo{QStringLiteral("access-bo"), QStringLiteral("refresh-bo"), clock->now().addSecs(3600),
                QStringLiteral("bo@example.com")};
            store->save(bo);
            s.installSessionTokens(bo, AuthState::signedIn);
        }
        // Drops status lines caused by sign-out itself, leaving only what the late answer might
        // produce.
        statusLines.clear();
        backend->updateAnswers.release();
        runTask(std::move(request));

        // A stale answer shows nothing; the joined lines are printed if any appear.
        EXPECT_TRUE(statusLines.isEmpty()) << statusLines.join(QLatin1Char('|')).toStdString();
        EXPECT_FALSE(i.summaryInstructionsSaved());
        EXPECT_EQ(i.defaultSummaryPromptDraft(), QStringLiteral("Only decisions."));
        EXPECT_TRUE(i.hasSavedCustomSummaryPrompt());
        // Even an unauthorized answer for the old session must not push the newly signed-in
        // account to reauthRequired.
        EXPECT_EQ(s.authState(), c.otherAccountSignsIn ? AuthState::signedIn : AuthState::signedOut);
        EXPECT_TRUE(logHas(QStringLiteral("Discarding stale summary instructions ") + QLatin1String(c.reset ? "reset" : "save")
            + QStringLiteral(" result before state commit")));
    }
    // Clears the error left by the last case.
    backend->updateError = nullptr;
}

TEST_F(SummaryInstructionsTest, SavedShowsForTwoAndAHalfSecondsAfterTheLatestSuccessOrUntilTyping)
{
    // The confirmation lasts 2500 on the manual clock: the first save at 0 would end at 2500, the
    // second at 1000 ends at 3500.
    SummaryInstructions& i = make(signedInSession());
    i.setDefaultSummaryPromptDraft(QStringLiteral("First"));
    runTask(i.saveDefaultSummaryPrompt());
    EXPECT_TRUE(i.summaryInstructionsSaved());
    clock->advance(1000);
    settle();
    i.setDefaultSummaryPromptDraft(QStringLiteral("Second"));
    EXPECT_FALSE(i.summaryInstructionsSaved()); // typing hides it at once
    runTask(i.saveDefaultSummaryPrompt());
    EXPECT_TRUE(i.summaryInstructionsSaved());
    // The first timer would end here; the second save restarted it.
    clock->advance(1600);
    settle();
    // At 2600 it still shows because the second save restarted the timer.
    EXPECT_TRUE(i.summaryInstructionsSaved());
    clock->advance(899);
    settle();
    // At 3499 it still shows; one more step reaches 3500 and hides it.
    EXPECT_TRUE(i.summaryInstructionsSaved());
    clock->advance(1);
    // The hide arrives through the event loop, so this waits for it instead of checking at once.
    EXPECT_TRUE(processEventsUntil([&] { return !i.summaryInstructionsSaved(); }));
}

TEST_F(SummaryInstructionsTest, SignOutResetsEverythingAndReauthOnlyTheConfirmation)
{
    backend->custom = QStringLiteral("Mine");
    SummaryInstructions& i = make(signedInSession());
    runTask(i.saveDefaultSummaryPrompt());
    ASSERT_TRUE(i.summaryInstructionsSaved());
    // clearSavedFeedback hides only the confirmation; the draft and saved text stay.
    i.clearSavedFeedback();
    EXPECT_FALSE(i.summaryInstructionsSaved());
    EXPECT_EQ(i.defaultSummaryPromptDraft(), QStringLiteral("Mine"));
    // Sign-out empties the built-in text, the draft and the saved-custom flag, so nothing from
    // this account stays visible.
    i.resetForSignOut();
    EXPECT_TRUE(i.builtInSummaryPrompt().isEmpty());
    EXPECT_TRUE(i.defaultSummaryPromptDraft().isEmpty());
    EXPECT_FALSE(i.hasSavedCustomSummaryPrompt());
    EXPECT_FALSE(i.canResetDefaultSummaryPrompt());
}

} // namespace
