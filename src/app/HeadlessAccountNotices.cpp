/*
 * Logs the sign-in announcement and, when a notify callback was given, shows it as a desktop
 * notification whose id hide later closes.
 */
#include "app/HeadlessAccountNotices.h"

#include "foundation/AppLogger.h"

namespace kestrova {

HeadlessAuthSuccessPresenter::HeadlessAuthSuccessPresenter(QString appDisplayName, Notify notify, Close close)
    : m_appDisplayName(std::move(appDisplayName))
    , m_notify(std::move(notify))
    , m_close(std::move(close))
{
}

void HeadlessAuthSuccessPresenter::show(const QString& message)
{
    const QString title = QStringLiteral("Signed in to ") + m_appDisplayName;
    AppLogger::info(AppLogger::Category::Ui, title + QStringLiteral(": ") + message);
    if (m_notify)
        m_shownID = m_notify(title, message);
}

void HeadlessAuthSuccessPresenter::hide()
{
    // Id 0 means nothing is shown, so a hide before any show, or a second hide, closes nothing.
    if (m_close && m_shownID != 0)
        m_close(m_shownID);
    m_shownID = 0;
}

} // namespace kestrova
