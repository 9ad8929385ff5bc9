/*
 * Handles the two application events this code reacts to. It logs the end of launch, and takes
 * each opened address through logging and usage reporting before posting it to the app's
 * notifications, whose observer decides the outcome.
 */
#include "app/AppDelegate.h"

#include "foundation/AppLogger.h"
#include "foundation/UsageReporting.h"
#include "model/AppNotifications.h"
#include "services/AuthCallback.h"

#include <QUrl>

namespace kestrova {

namespace AppDelegate {

void applicationDidFinishLaunching()
{
    AppLogger::info(AppLogger::Category::Lifecycle, QStringLiteral("Application did finish launching."));
}

AuthCallbackOutcome openURL(const QString& address)
{
    const QUrl url(address);
    AppLogger::info(AppLogger::Category::Auth,
        QStringLiteral("Received app open URL: ") + AuthCallbackParser::redactedDescription(address));
    UsageReporting::record(QStringLiteral("app_open_url_received"));
    if (const auto metadata = AuthCallbackLogging::metadata(url))
        AppLogger::info(AppLogger::Category::Auth, QStringLiteral("Auth callback metadata: ") + *metadata);
    // This answer is returned unchanged unless the notification's observer writes through the
    // pointer passed with the post.
    AuthCallbackOutcome outcome{false, QStringLiteral("Nothing is ready to take the address yet.")};
    AppNotifications::shared().postAuthCallbackReceived(address, &outcome);
    return outcome;
}

} // namespace AppDelegate

} // namespace kestrova
