#include "detection/SystemMeetingApplicationFinder.h"

#include "model/reminders/ReminderPolicy.h"
#include "detection/SoundServerStreamWatcher.h"
#include "detection/X11ActiveWindowWatcher.h"

#include <unistd.h>

namespace kestrova {

SystemMeetingApplicationFinder::SystemMeetingApplicationFinder(Options options, QObject* parent)
    : QObject(parent)
    , m_options(std::move(options))
    , m_processes(m_options.procRoot)
    , m_streams(std::make_unique<SoundServerStreamWatcher>())
{
    m_coalesce.setSingleShot(true);
    connect(&m_coalesce, &QTimer::timeout, this, [this] {
        emit otherApplicationActivated();
        if (onOtherApplicationActivated)
            onOtherApplicationActivated();
    });
    connect(m_streams.get(), &SoundServerStreamWatcher::streamsChanged, this, &SystemMeetingApplicationFinder::noteActivation);
}

SystemMeetingApplicationFinder::~SystemMeetingApplicationFinder() = default;

void SystemMeetingApplicationFinder::start()
{
    if (m_options.watchActiveWindow && !m_activeWindow) {
        m_activeWindow = std::make_unique<X11ActiveWindowWatcher>(m_options.displayName);
        connect(m_activeWindow.get(), &X11ActiveWindowWatcher::activeWindowChanged, this, [this] {
            // Our own windows coming forward are not another application.
            const auto pid = m_activeWindow->activeWindowProcess();
            if (pid && *pid == ::getpid())
                return;
            noteActivation();
        });
    }
    if (m_options.watchSoundServer)
        m_streams->start();
}

void SystemMeetingApplicationFinder::noteActivation()
{
    if (!m_coalesce.isActive())
        m_coalesce.start(coalesceMilliseconds);
}

std::optional<QString> SystemMeetingApplicationFinder::frontmostIdentity() const
{
    if (!m_activeWindow || !m_activeWindow->isAvailable())
        return std::nullopt;
    const auto pid = m_activeWindow->activeWindowProcess();
    if (!pid || *pid == ::getpid())
        return std::nullopt;
    return m_processes.identityOf(*pid);
}

QStringList SystemMeetingApplicationFinder::runningIdentities() const
{
    QStringList identities;
    for (const auto& application : m_processes.runningApplications(::getuid(), ::getpid(), m_options.processFilter))
        identities.append(application.identity);
    return identities;
}

QSet<QString> SystemMeetingApplicationFinder::browsersHoldingMicrophone() const
{
    QSet<QString> holding;
    for (const auto& stream : m_streams->captureStreams()) {
        QString identity;
        if (!stream.sandboxApplicationId.isEmpty()) {
            identity = stream.sandboxApplicationId;
        } else if (stream.pid > 0 && m_processes.executableNameOf(stream.pid) == stream.binary) {
            // The process is the one the server names (not a reused or
            // sandbox-local id): its full identity, Flatpak included.
            identity = m_processes.identityOf(stream.pid).value_or(stream.binary);
        } else {
            identity = stream.binary;
        }
        if (m_options.table.browsers.contains(identity))
            holding.insert(identity);
    }
    return holding;
}

std::optional<QString> SystemMeetingApplicationFinder::currentMeetingAppBundleID()
{
    const QSet<QString> known = m_options.table.meetingApplications | browsersHoldingMicrophone();
    return ReminderMeetingAppPolicy::detectMeetingAppBundleID(frontmostIdentity(), runningIdentities(), known);
}

} // namespace kestrova
