/*
 * Adapts Qt's process-wide QNetworkInformation singleton to the NetworkPathMonitoring interface.
 * start loads the networkmanager backend once, then forwards each reachability change to the
 * caller's callback as usable or not. It also posts one initial report to the next event-loop
 * turn. All connections use the private m_context object as receiver, so cancel can drop exactly
 * them. isPathSatisfied reads the singleton live, and counts the network as usable when the
 * monitor is not started, no backend is loaded, or reachability is Unknown.
 */
#include "model/uploads/NetworkInformationMonitor.h"

#include "foundation/AppLogger.h"

#include <QNetworkInformation>
#include <QTimer>

namespace kestrova {

namespace {

QNetworkInformation* loadedInformation()
{
    // NetworkManager on the system bus is the one source we trust; the glib
    // backend only watches local interfaces.
    if (!QNetworkInformation::instance())
        QNetworkInformation::loadBackendByName(QStringLiteral("networkmanager"));
    return QNetworkInformation::instance();
}

bool isUsable(QNetworkInformation::Reachability reachability)
{
    // Disconnected and Unknown fall to the default branch. isPathSatisfied handles Unknown before
    // calling here, but the reachabilityChanged callback does not, so an Unknown change is
    // reported as unusable.
    switch (reachability) {
    case QNetworkInformation::Reachability::Online:
    case QNetworkInformation::Reachability::Site:
    case QNetworkInformation::Reachability::Local:
        return true;
    default:
        return false;
    }
}

} // namespace

NetworkInformationMonitor::NetworkInformationMonitor() = default;

NetworkInformationMonitor::~NetworkInformationMonitor()
{
    cancel();
}

QString NetworkInformationMonitor::backendName() const
{
    const QNetworkInformation* information = QNetworkInformation::instance();
    return information ? information->backendName() : QString();
}

bool NetworkInformationMonitor::isPathSatisfied() const
{
    // Before start, the singleton is ignored even if something else in the process already loaded
    // it.
    const QNetworkInformation* information = m_started ? QNetworkInformation::instance() : nullptr;
    // Nothing to ask, or nothing known yet: assume the network can be used.
    if (!information || information->reachability() == QNetworkInformation::Reachability::Unknown)
        return true;
    return isUsable(information->reachability());
}

void NetworkInformationMonitor::start(std::function<void(bool)> onPathUpdate)
{
    if (m_started)
        return;
    QNetworkInformation* information = loadedInformation();
    // Set before the backend check, so a failed load is not tried again on a later start.
    m_started = true;
    if (!information) {
        AppLogger::info(AppLogger::Category::Uploads,
            QStringLiteral("No network information backend is available; the network counts as available."));
        return;
    }
    AppLogger::info(AppLogger::Category::Uploads,
        QStringLiteral("Watching network reachability through ") + information->backendName() + QStringLiteral("."));
    // Using m_context as receiver ties these connections to this monitor's lifetime. The callback
    // is captured by value in both lambdas, so the caller's function outlives start.
    QObject::connect(information, &QNetworkInformation::reachabilityChanged, &m_context,
        [onPathUpdate](QNetworkInformation::Reachability reachability) { onPathUpdate(isUsable(reachability)); });
    // The first report, as after a start, on the next turn.
    QTimer::singleShot(0, &m_context, [onPathUpdate, information] { onPathUpdate(isUsable(information->reachability())); });
}

void NetworkInformationMonitor::cancel()
{
    // Removes every connection from the singleton to m_context. m_started stays true, so a later
    // start returns early.
    if (QNetworkInformation* information = QNetworkInformation::instance())
        QObject::disconnect(information, nullptr, &m_context, nullptr);
}

} // namespace kestrova
