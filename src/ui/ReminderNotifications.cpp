/*
 * Mirrors the model's start-recording prompt as a desktop notification. Each prompt change either
 * withdraws the notification or sends a new one carrying two action keys. The id and payload of
 * the shown notification are remembered, so an unchanged prompt is not sent twice. An invoked
 * action or a close clears that state, and an action on the current notification calls the
 * matching model action.
 */
#include "ui/ReminderNotifications.h"

#include "model/AppModel.h"
#include "platform/linux/DesktopNotifications.h"

namespace kestrova {

namespace {
const QString kStartKey = QStringLiteral("start-recording");
const QString kDismissKey = QStringLiteral("dismiss");
} // namespace

ReminderNotifications::ReminderNotifications(AppModel* model, std::shared_ptr<DesktopNotifications> notifications,
    QObject* parent)
    : QObject(parent)
    , m_model(model)
    , m_notifications(std::move(notifications))
{
    connect(model, &AppModel::actionOverlayPromptChanged, this, &ReminderNotifications::promptChanged);
    connect(m_notifications.get(), &DesktopNotifications::actionInvoked, this, [this](uint id, const QString& key) {
        // Id 0 means nothing is shown, so it never matches. Actions from an older notification are
        // ignored.
        if (id == 0 || id != m_id || !m_model)
            return;
        // State is cleared before the model is called. If that call changes the prompt,
        // promptChanged then sends a fresh notification rather than treating it as already shown.
        m_id = 0;
        m_shownMessage.clear();
        if (key == kStartKey)
            m_model->handleActionOverlayPrimaryAction();
        else if (key == kDismissKey)
            m_model->handleActionOverlaySecondaryAction();
    });
    connect(m_notifications.get(), &DesktopNotifications::closed, this, [this](uint id) {
        if (id == m_id) {
            m_id = 0;
            m_shownMessage.clear();
        }
    });
    promptChanged();
}

void ReminderNotifications::promptChanged()
{
    if (!m_model)
        return;
    const auto prompt = m_model->actionOverlayPrompt();
    if (!prompt || prompt->kind != ActionOverlayPrompt::Kind::StartRecording) {
        withdraw();
        return;
    }
    // The payload identifies the message: the same payload with a live notification is a no-op.
    if (m_id != 0 && m_shownMessage == prompt->payload)
        return;
    withdraw();
    m_id = m_notifications->notify(prompt->title(), prompt->detail(),
        {{kStartKey, prompt->primaryActionTitle()}, {kDismissKey, prompt->secondaryActionTitle()}});
    // A failed send returns 0 and nothing is remembered, so the next prompt change tries again.
    if (m_id != 0)
        m_shownMessage = prompt->payload;
}

void ReminderNotifications::withdraw()
{
    if (m_id == 0)
        return;
    const uint id = m_id;
    // m_id is cleared before close, so a closed signal for this id no longer matches it.
    m_id = 0;
    m_shownMessage.clear();
    m_notifications->close(id);
}

} // namespace kestrova
