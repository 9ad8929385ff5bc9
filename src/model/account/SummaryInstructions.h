#pragma once

#include "foundation/TaskHandle.h"
#include "model/AuthorizedSessionProviding.h"
#include "services/BackendRecords.h"
#include "services/BackendServing.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace kestrova {

// The model's side of the summary-instructions editor: the text shown, what a
// save or reset sends, when "Reset to default" is offered and the short
// "Saved" confirmation. Lives on the main thread.
class SummaryInstructions : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString builtInSummaryPrompt READ builtInSummaryPrompt NOTIFY builtInSummaryPromptChanged)
    Q_PROPERTY(QString defaultSummaryPromptDraft READ defaultSummaryPromptDraft WRITE setDefaultSummaryPromptDraft NOTIFY defaultSummaryPromptDraftChanged)
    Q_PROPERTY(bool summaryInstructionsSaved READ summaryInstructionsSaved NOTIFY summaryInstructionsSavedChanged)
    Q_PROPERTY(bool canResetDefaultSummaryPrompt READ canResetDefaultSummaryPrompt NOTIFY canResetDefaultSummaryPromptChanged)

public:
    // Sleeps on the event loop; false when cancelled. Tests hand in one driven by their clock.
    using Sleeper = std::function<QCoro::Task<bool>(std::chrono::milliseconds, TaskHandle)>;

    SummaryInstructions(AuthorizedSessionProviding* session, std::shared_ptr<BackendServing> backend,
        Sleeper sleeper = cancellableSleep, QObject* parent = nullptr);
    ~SummaryInstructions() override;

    QString builtInSummaryPrompt() const { return m_builtInSummaryPrompt; }
    QString defaultSummaryPromptDraft() const { return m_defaultSummaryPromptDraft; }
    bool summaryInstructionsSaved() const { return m_summaryInstructionsSaved; }
    bool hasSavedCustomSummaryPrompt() const { return m_hasSavedCustomSummaryPrompt; }
    bool canResetDefaultSummaryPrompt() const;
    void setDefaultSummaryPromptDraft(const QString& value);

    QCoro::Task<> saveDefaultSummaryPrompt();
    QCoro::Task<> resetDefaultSummaryPrompt();
    // For the settings window, which does not wait for the answer.
    Q_INVOKABLE void save() { saveDefaultSummaryPrompt(); }
    Q_INVOKABLE void resetToDefault() { resetDefaultSummaryPrompt(); }

    void applySummaryPromptProfile(const AppUserProfile& profile);
    std::optional<QString> normalizedCustomSummaryPromptDraft() const;
    void setSummaryInstructionsSavedFeedback();
    QString unavailableSessionMessage(const QString& transient) const;

    // The session ended: only the confirmation goes.
    void clearSavedFeedback();
    // Signed out: everything goes back to its initial value.
    void resetForSignOut();

    // How long "Saved" stays.
    std::chrono::milliseconds savedFeedbackDuration{2500};

signals:
    void builtInSummaryPromptChanged();
    void defaultSummaryPromptDraftChanged();
    void summaryInstructionsSavedChanged();
    void canResetDefaultSummaryPromptChanged();
    void statusLineRequested(const QString& text);

private:
    QCoro::Task<> send(bool reset);
    QCoro::Task<> hideSavedFeedbackLater(TaskHandle handle);
    void setBuiltInSummaryPrompt(const QString& value);
    void setSummaryInstructionsSaved(bool value);
    void setHasSavedCustomSummaryPrompt(bool value);
    void notifyCanReset();

    AuthorizedSessionProviding* m_session;
    std::shared_ptr<BackendServing> m_backend;
    Sleeper m_sleeper;
    QString m_builtInSummaryPrompt;
    QString m_defaultSummaryPromptDraft;
    bool m_summaryInstructionsSaved = false;
    bool m_hasSavedCustomSummaryPrompt = false;
    bool m_lastCanReset = false;
    std::optional<TaskHandle> m_summaryInstructionsResetTask;
};

} // namespace kestrova
