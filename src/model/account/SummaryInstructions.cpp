/*
 * Keeps the editable draft, the built-in prompt and whether the profile holds a custom prompt, and
 * derives from them whether reset is offered, emitting that only when it flips. Save and reset
 * both go through send. It fetches a token and asks the backend to store the normalized draft or
 * nothing. It drops the answer if the session changed meanwhile, then applies the returned profile
 * and shows the confirmation. A cancellable sleep hides the confirmation later, and its handle is
 * kept so a newer confirmation or a sign-out can cancel it.
 */
#include "model/account/SummaryInstructions.h"

#include "foundation/AppError.h"
#include "foundation/ErrorDescription.h"
#include "foundation/AppLogger.h"
#include "services/BackendError.h"

#include <QPointer>
#include <QTextBoundaryFinder>

namespace kestrova {

namespace {

// Characters as a person counts them (grapheme clusters), not UTF-16 units.
int perceivedLength(const QString& text)
{
    // Each toNextBoundary step moves past one grapheme and returns -1 at the end, so an "e"
    // followed by a combining accent (two UTF-16 units) counts 1 and an empty string counts 0.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    while (finder.toNextBoundary() > 0)
        ++count;
    return count;
}

} // namespace

SummaryInstructions::SummaryInstructions(AuthorizedSessionProviding* session, std::shared_ptr<BackendServing> backend,
    Sleeper sleeper, QObject* parent)
    : QObject(parent)
    , m_session(session)
    , m_backend(std::move(backend))
    , m_sleeper(sleeper ? std::move(sleeper) : Sleeper(cancellableSleep))
{
}

SummaryInstructions::~SummaryInstructions()
{
    if (m_summaryInstructionsResetTask)
        m_summaryInstructionsResetTask->cancel();
}

bool SummaryInstructions::canResetDefaultSummaryPrompt() const
{
    // Both sides are trimmed, so a draft "Be brief\n" against a built-in "Be brief" is not an edit
    // and falls through to the saved flag, keeping reset offered while the profile reports a
    // custom prompt.
    if (m_defaultSummaryPromptDraft.trimmed() != m_builtInSummaryPrompt.trimmed())
        return true;
    return m_hasSavedCustomSummaryPrompt;
}

void SummaryInstructions::notifyCanReset()
{
    // m_lastCanReset starts false, matching the initial empty state, so the signal fires only when
    // the computed value actually changes, however many inputs move.
    const bool value = canResetDefaultSummaryPrompt();
    if (value == m_lastCanReset)
        return;
    m_lastCanReset = value;
    emit canResetDefaultSummaryPromptChanged();
}

void SummaryInstructions::setDefaultSummaryPromptDraft(const QString& value)
{
    if (m_defaultSummaryPromptDraft == value)
        return;
    m_defaultSummaryPromptDraft = value;
    emit defaultSummaryPromptDraftChanged();
    // Typing hides the confirmation at once.
    setSummaryInstructionsSaved(false);
    notifyCanReset();
}

void SummaryInstructions::setBuiltInSummaryPrompt(const QString& value)
{
    if (m_builtInSummaryPrompt == value)
        return;
    m_builtInSummaryPrompt = value;
    emit builtInSummaryPromptChanged();
    notifyCanReset();
}

void SummaryInstructions::setSummaryInstructionsSaved(bool value)
{
    if (m_summaryInstructionsSaved == value)
        return;
    m_summaryInstructionsSaved = value;
    emit summaryInstructionsSavedChanged();
}

void SummaryInstructions::setHasSavedCustomSummaryPrompt(bool value)
{
    m_hasSavedCustomSummaryPrompt = value;
    notifyCanReset();
}

void SummaryInstructions::applySummaryPromptProfile(const AppUserProfile& profile)
{
    // The built-in prompt and saved flag are set before the draft so canReset is judged against
    // the new prompt; setting the draft also clears the confirmation, which is why send shows it
    // only after this call.
    setBuiltInSummaryPrompt(profile.builtInDefaultSummaryPrompt);
    setHasSavedCustomSummaryPrompt(profile.hasCustomDefaultSummaryPrompt());
    setDefaultSummaryPromptDraft(profile.effectiveDefaultSummaryPrompt());
}

std::optional<QString> SummaryInstructions::normalizedCustomSummaryPromptDraft() const
{
    // E.g. "  Be brief  " is sent as "Be brief"; empty text or text equal to the built-in prompt
    // yields nullopt, the same value a reset sends.
    const QString trimmed = m_defaultSummaryPromptDraft.trimmed();
    if (trimmed.isEmpty() || trimmed == m_builtInSummaryPrompt)
        return std::nullopt;
    return trimmed;
}

QString SummaryInstructions::unavailableSessionMessage(const QString& transient) const
{
    return m_session->authState() == AuthState::reauthRequired ? QStringLiteral("Session expired. Sign in again.") : transient;
}

void SummaryInstructions::setSummaryInstructionsSavedFeedback()
{
    // An older hide timer is cancelled first, or it could end this newer confirmation early.
    if (m_summaryInstructionsResetTask)
        m_summaryInstructionsResetTask->cancel();
    setSummaryInstructionsSaved(true);
    TaskHandle handle;
    m_summaryInstructionsResetTask = handle;
    hideSavedFeedbackLater(handle);
}

QCoro::Task<> SummaryInstructions::hideSavedFeedbackLater(TaskHandle handle)
{
    QPointer<SummaryInstructions> self(this);
    // Copied to a local so nothing after the sleep reaches through this, which may be destroyed by
    // then.
    auto sleeper = m_sleeper;
    const bool elapsed = co_await sleeper(savedFeedbackDuration, handle);
    if (!self || !elapsed || handle.isCancelled())
        co_return;
    self->setSummaryInstructionsSaved(false);
    if (self->m_summaryInstructionsResetTask == handle)
        self->m_summaryInstructionsResetTask.reset();
}

void SummaryInstructions::clearSavedFeedback()
{
    setSummaryInstructionsSaved(false);
}

void SummaryInstructions::resetForSignOut()
{
    // The pending hide is cancelled and forgotten so it cannot touch state after sign-out; the
    // setters below leave canReset false.
    if (m_summaryInstructionsResetTask)
        m_summaryInstructionsResetTask->cancel();
    m_summaryInstructionsResetTask.reset();
    setBuiltInSummaryPrompt(QString());
    setDefaultSummaryPromptDraft(QString());
    setSummaryInstructionsSaved(false);
    setHasSavedCustomSummaryPrompt(false);
}

QCoro::Task<> SummaryInstructions::saveDefaultSummaryPrompt()
{
    return send(false);
}

QCoro::Task<> SummaryInstructions::resetDefaultSummaryPrompt()
{
    return send(true);
}

QCoro::Task<> SummaryInstructions::send(bool reset)
{
    const AppLogger::Category auth = AppLogger::Category::Auth;
    if (m_session->authState() != AuthState::signedIn) {
        emit statusLineRequested(QStringLiteral("Sign in first"));
        if (!reset)
            AppLogger::warn(auth, QStringLiteral("Attempted to save default summary prompt while signed out."));
        co_return;
    }
    QPointer<SummaryInstructions> self(this);
    std::exception_ptr failure;
    std::optional<AppUserProfile> profile;
    std::optional<QString> token;
    quint64 requestGeneration = 0;
    try {
        // self is re-checked after each await, since the object may be destroyed while the token
        // or backend call is pending.
        token = co_await m_session->accessTokenForAuthorizedRequest();
        if (!self)
            co_return;
        // Read after the token arrives, so the later check compares the answer with the session
        // that issued this token.
        requestGeneration = m_session->sessionGeneration();
        if (!token) {
            emit statusLineRequested(unavailableSessionMessage(reset
                    ? QStringLiteral("Couldn't reset summary instructions right now. Check your connection and try again.")
                    : QStringLiteral("Couldn't save summary instructions right now. Check your connection and try again.")));
            co_return;
        }
        if (!m_backend)
            throw AppError(QStringLiteral("SummaryInstructions"), -1, QStringLiteral("No backend configured"));
        // A reset always sends nullopt; a save sends the normalized draft, which is also nullopt
        // for an empty draft or one matching the built-in prompt.
        const std::optional<QString> prompt = reset ? std::nullopt : normalizedCustomSummaryPromptDraft();
        profile = co_await m_backend->updateDefaultSummaryPrompt(*token, prompt);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    // An answer that returns after a sign-out or a change of account belongs to
    // a session that is gone: it changes nothing, and says nothing was saved.
    if (token && !m_session->shouldApplyAuthorizedResult(*token, requestGeneration, auth,
                     reset ? QStringLiteral("summary instructions reset") : QStringLiteral("summary instructions save")))
        co_return;
    if (failure) {
        // An unauthorized answer moves the session to sign-in-again instead of showing an error
        // line; other failures show and log the description.
        if (isUnauthorizedBackendError(failure)) {
            m_session->transitionToReauthRequired(auth);
            AppLogger::warn(auth, reset ? QStringLiteral("Default summary prompt reset received an unauthorized backend response.")
                                        : QStringLiteral("Default summary prompt save received an unauthorized backend response."));
        } else {
            const QString description = describeError(failure);
            emit statusLineRequested((reset ? QStringLiteral("Cannot reset prompt: ") : QStringLiteral("Cannot save prompt: "))
                + description);
            AppLogger::error(auth, (reset ? QStringLiteral("Failed to reset default summary prompt: ")
                                          : QStringLiteral("Failed to save default summary prompt: "))
                    + description);
        }
        co_return;
    }
    // Reaching here means no failure, so profile holds the backend's answer; applying it first and
    // confirming after keeps the draft change from clearing the confirmation.
    applySummaryPromptProfile(*profile);
    setSummaryInstructionsSavedFeedback();
    if (reset) {
        emit statusLineRequested(QStringLiteral("Summary instructions reset"));
        AppLogger::info(auth, QStringLiteral("Default summary prompt reset to built-in value."));
    } else {
        emit statusLineRequested(QStringLiteral("Summary instructions saved"));
        // Only the grapheme count of the draft as the backend returned it is logged, not the text.
        AppLogger::info(auth,
            QStringLiteral("Default summary prompt saved. Length=%1").arg(perceivedLength(m_defaultSummaryPromptDraft)));
    }
}

} // namespace kestrova
