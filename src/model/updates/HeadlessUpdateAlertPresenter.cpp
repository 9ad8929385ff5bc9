/*
 * Reports an available update without a window: it logs the alert text, posts a desktop
 * notification when the service is available, and answers notNow immediately. Each shown
 * notification id maps to its version in m_shown so a later Download action can name the version;
 * a closed notification drops its entry.
 */
#include "model/updates/HeadlessUpdateAlertPresenter.h"

#include "foundation/AppLogger.h"
#include "platform/linux/DesktopNotifications.h"

namespace kestrova {

HeadlessAppUpdateAlertPresenter::HeadlessAppUpdateAlertPresenter(std::shared_ptr<DesktopNotifications> notifications)
    : m_notifications(std::move(notifications))
{
    if (m_notifications) {
        connect(m_notifications.get(), &DesktopNotifications::actionInvoked, this,
            &HeadlessAppUpdateAlertPresenter::onActionInvoked);
        connect(m_notifications.get(), &DesktopNotifications::closed, this, [this](uint id) { m_shown.remove(id); });
    }
}

QCoro::Task<AppUpdateAlertAction> HeadlessAppUpdateAlertPresenter::presentUpdateAvailable(
    QString appDisplayName, AppReleaseVersion version)
{
    const AlertTexts texts = appUpdateAlertTexts(appDisplayName, version);
    AppLogger::info(AppLogger::Category::Updates, texts.message + QLatin1Char(' ') + texts.informativeText);
    if (m_notifications && m_notifications->isAvailable()) {
        QList<QPair<QString, QString>> actions;
        if (m_notifications->supportsActions())
            actions.append({QString::fromLatin1(downloadActionKey), texts.firstButton});
        // A zero id is treated as no notification, so nothing is remembered.
        if (const uint id = m_notifications->notify(texts.message, texts.informativeText, actions))
            m_shown.insert(id, version);
    }
    co_return AppUpdateAlertAction::notNow;
}

void HeadlessAppUpdateAlertPresenter::onActionInvoked(uint id, const QString& actionKey)
{
    const auto found = m_shown.constFind(id);
    // Unknown ids and any other action key are ignored.
    if (found == m_shown.cend() || actionKey != QLatin1String(downloadActionKey))
        return;
    const AppReleaseVersion version = *found;
    // Removed before the callback, so a repeated action for the same notification does nothing.
    m_shown.remove(id);
    if (onDownloadRequested)
        onDownloadRequested(version);
}

} // namespace kestrova
