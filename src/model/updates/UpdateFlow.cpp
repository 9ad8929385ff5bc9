/*
 * Drives update checks, the "new version" alert and the download, and exposes their state as Qt
 * properties. performUpdateCheck asks the service for the latest release and compares it with the
 * running version. It then records the release and alerts, clears it, or turns the failure into a
 * message. downloadUpdate fetches a release and hands the file to the file presenter. Every
 * coroutine checks a QPointer to this after each await, and the checking and downloading flags
 * keep a second check or download from starting while one runs.
 */
#include "model/updates/UpdateFlow.h"

#include "foundation/AppLogger.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QPointer>

namespace kestrova {

namespace {

constexpr auto kUpdates = AppLogger::Category::Updates;

// What a failed service call left behind: the service's own case, or any other error.
struct Failure {
    std::optional<AppUpdateServiceError> serviceError;
    QString description;
};

// Rethrows to sort the error by type. The service's own error is tried first so it keeps its kind,
// and anything not derived from std::exception leaves this function uncaught.
Failure failureFrom(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const AppUpdateServiceError& e) {
        return {e, e.description()};
    } catch (const AppError& e) {
        return {std::nullopt, e.description()};
    } catch (const std::exception& e) {
        return {std::nullopt, QString::fromLocal8Bit(e.what())};
    }
}

bool defaultIsApplicationActive()
{
    // Without a GUI (headless service) nothing waits for the user to come
    // to the front: the alert is a log line and a notification.
    auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    // Without a QGuiApplication the application always counts as active, so a pending alert is
    // never held back.
    return !gui || gui->applicationState() == Qt::ApplicationActive;
}

} // namespace

UpdateFlow::UpdateFlow(AppConfiguration configuration, Dependencies dependencies, QObject* parent)
    : QObject(parent)
    , m_configuration(std::move(configuration))
    , m_deps(std::move(dependencies))
{
    // The default is used when the caller supplies none.
    if (!m_deps.isApplicationActive)
        m_deps.isApplicationActive = defaultIsApplicationActive;
    if (m_deps.alertPresenter) {
        QPointer<UpdateFlow> self(this);
        // The presenter may call this after the flow is gone, hence the QPointer. It downloads
        // only when the version still matches the known release, so a request for an older release
        // does nothing.
        m_deps.alertPresenter->onDownloadRequested = [self](const AppReleaseVersion& version) {
            if (self && self->m_availableAppUpdate && self->m_availableAppUpdate->version == version)
                self->downloadUpdate(*self->m_availableAppUpdate);
        };
    }
}

QString UpdateFlow::availableAppUpdateVersion() const
{
    return m_availableAppUpdate ? m_availableAppUpdate->version.version : QString();
}

QString UpdateFlow::appUpdateAvailabilityText() const
{
    return m_availableAppUpdate ? QStringLiteral("New version available: ") + m_availableAppUpdate->version.version
                                : QString();
}

QString UpdateFlow::downloadedMessage(const QString& appDisplayName)
{
    return QStringLiteral("Update downloaded. Open the downloaded file in your Downloads folder and replace ")
        + appDisplayName + QStringLiteral(" with the new version.");
}

void UpdateFlow::checkForUpdates()
{
    // The returned task is discarded; the button starts the check and returns at once.
    performUpdateCheck(true);
}

void UpdateFlow::downloadAvailableUpdate()
{
    if (m_availableAppUpdate)
        downloadUpdate(*m_availableAppUpdate);
}

QCoro::Task<> UpdateFlow::performUpdateCheck(bool userInitiated)
{
    // A check already running or a missing service makes this call do nothing.
    if (m_isCheckingForUpdates || !m_deps.service)
        co_return;
    setIsCheckingForUpdates(true);
    // Only a user-initiated check clears the old message; background checks leave it in place.
    if (userInitiated)
        setAppUpdateMessage(QString());

    QPointer<UpdateFlow> self(this);
    // Copied before the await, since this may be destroyed while the fetch runs.
    const auto service = m_deps.service;
    const QString appVersion = m_configuration.appVersion;
    std::optional<AppUpdateRelease> release;
    std::exception_ptr error;
    try {
        release = co_await service->fetchLatestRelease(m_configuration.updatesManifestURL);
    } catch (...) {
        error = std::current_exception();
    }
    if (!self)
        co_return;

    // Any exception sets the flag, and a fetch that returns clears it again.
    m_lastCheckFailed = bool(error);
    // With appVersion "1.2.0", a release "1.3.0" takes this branch; an equal or older one goes to
    // the next branch and clears the known release.
    if (release && release->version.isNewerThan(AppReleaseVersion(appVersion))) {
        setAvailableAppUpdate(release);
        setAppUpdateMessage(QString());
        AppLogger::info(kUpdates,
            QStringLiteral("App update available. current=") + appVersion + QStringLiteral(" latest=")
                + release->version.version);
        if (userInitiated) {
            // Asked for: shown even when this version was announced before.
            const AppUpdateAlertAction action = co_await m_deps.alertPresenter->presentUpdateAvailable(
                m_configuration.appDisplayName, release->version);
            if (!self)
                co_return;
            // Recorded so a later background check does not announce the same version again.
            m_presentedUpdateAlertVersion = release->version;
            if (action == AppUpdateAlertAction::download) {
                co_await downloadUpdate(*release);
                if (!self)
                    co_return;
            }
        } else {
            // Background checks go through the pending path, which waits for the application to be
            // active and alerts once per version.
            co_await presentPendingUpdateAlertIfNeeded();
            if (!self)
                co_return;
        }
    } else if (release) {
        setAvailableAppUpdate(std::nullopt);
        // Forgetting the announced version means a release that appears again later is announced
        // again.
        m_presentedUpdateAlertVersion.reset();
        if (userInitiated)
            setAppUpdateMessage(m_configuration.appDisplayName + QStringLiteral(" is up to date."));
        AppLogger::info(kUpdates, QStringLiteral("No newer app update found. current=") + appVersion);
    } else {
        const Failure failure = failureFrom(error);
        if (failure.serviceError) {
            // Only UpdatesUnavailable drops the known release; other service errors keep it, so it
            // can still be downloaded.
            if (failure.serviceError->kind() == AppUpdateServiceError::Kind::UpdatesUnavailable)
                setAvailableAppUpdate(std::nullopt);
            if (userInitiated)
                setAppUpdateMessage(failure.description);
            AppLogger::warn(kUpdates, QStringLiteral("Update check failed: ") + failure.description);
        } else {
            if (userInitiated)
                setAppUpdateMessage(QStringLiteral("Could not check for updates."));
            AppLogger::error(kUpdates, QStringLiteral("Update check failed with unexpected error: ") + failure.description);
        }
    }
    // Reached on every path where the flow survived the awaits, so the guard opens for the next
    // check.
    setIsCheckingForUpdates(false);
}

QCoro::Task<> UpdateFlow::presentPendingUpdateAlertIfNeeded()
{
    // Nothing is queued: if the application is not active, the alert appears only when this is
    // called again while it is.
    if (!m_availableAppUpdate || !m_deps.isApplicationActive())
        co_return;
    co_await presentAvailableUpdateAlert(*m_availableAppUpdate, false);
}

QCoro::Task<> UpdateFlow::presentAvailableUpdateAlert(AppUpdateRelease release, bool forcePresentation)
{
    // forcePresentation skips the once-per-version rule.
    if (!forcePresentation && m_presentedUpdateAlertVersion == release.version)
        co_return;
    // Marked before the answer comes back, so a second trigger while the
    // alert is up does not stack another one.
    m_presentedUpdateAlertVersion = release.version;
    QPointer<UpdateFlow> self(this);
    const auto presenter = m_deps.alertPresenter;
    const AppUpdateAlertAction action
        = co_await presenter->presentUpdateAvailable(m_configuration.appDisplayName, release.version);
    if (!self)
        co_return;
    // Set again after the await, because a check that finished meanwhile may have reset it.
    m_presentedUpdateAlertVersion = release.version;
    if (action == AppUpdateAlertAction::download)
        co_await downloadUpdate(release);
}

QCoro::Task<> UpdateFlow::downloadUpdate(AppUpdateRelease release)
{
    // A download already running or a missing service makes this call do nothing.
    if (m_isDownloadingAppUpdate || !m_deps.service)
        co_return;
    setIsDownloadingAppUpdate(true);
    setAppUpdateMessage(QString());

    QPointer<UpdateFlow> self(this);
    const auto service = m_deps.service;
    std::optional<QUrl> file;
    std::exception_ptr error;
    try {
        file = co_await service->downloadUpdate(release);
    } catch (...) {
        error = std::current_exception();
    }
    if (!self)
        co_return;

    if (file) {
        const QString path = file->toLocalFile();
        AppLogger::info(kUpdates, QStringLiteral("Downloaded app update to ") + path);
        setAppUpdateMessage(downloadedMessage(m_configuration.appDisplayName));
        // openFile falls back to showing the file in its folder when no application handles its
        // type.
        if (m_deps.filePresenter)
            m_deps.filePresenter->openFile(path);
    } else {
        const Failure failure = failureFrom(error);
        if (failure.serviceError) {
            setAppUpdateMessage(failure.description);
            AppLogger::warn(kUpdates, QStringLiteral("Update download failed: ") + failure.description);
        } else {
            setAppUpdateMessage(QStringLiteral("Could not download the update."));
            AppLogger::error(kUpdates,
                QStringLiteral("Update download failed with unexpected error: ") + failure.description);
        }
    }
    setIsDownloadingAppUpdate(false);
}

void UpdateFlow::setIsCheckingForUpdates(bool value)
{
    if (m_isCheckingForUpdates == value)
        return;
    m_isCheckingForUpdates = value;
    emit isCheckingForUpdatesChanged();
}

void UpdateFlow::setIsDownloadingAppUpdate(bool value)
{
    if (m_isDownloadingAppUpdate == value)
        return;
    // canDownloadAvailableUpdate depends on this flag, so its signal fires only when the value
    // flips. With a release known, starting a download turns it from true to false.
    const bool couldDownload = canDownloadAvailableUpdate();
    m_isDownloadingAppUpdate = value;
    emit isDownloadingAppUpdateChanged();
    if (couldDownload != canDownloadAvailableUpdate())
        emit canDownloadAvailableUpdateChanged();
}

void UpdateFlow::setAppUpdateMessage(const QString& value)
{
    if (m_appUpdateMessage == value)
        return;
    m_appUpdateMessage = value;
    emit appUpdateMessageChanged();
}

void UpdateFlow::setAvailableAppUpdate(std::optional<AppUpdateRelease> value)
{
    // Equal releases emit nothing; otherwise canDownloadAvailableUpdateChanged follows only when
    // the value flips, as with the downloading flag.
    if (m_availableAppUpdate == value)
        return;
    const bool couldDownload = canDownloadAvailableUpdate();
    m_availableAppUpdate = std::move(value);
    emit availableAppUpdateChanged();
    if (couldDownload != canDownloadAvailableUpdate())
        emit canDownloadAvailableUpdateChanged();
}

} // namespace kestrova
