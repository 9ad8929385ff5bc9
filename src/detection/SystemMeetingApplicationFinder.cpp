#include "detection/SystemMeetingApplicationFinder.h"

#include "model/reminders/ReminderPolicy.h"
#include "detection/SoundServerStreamWatcher.h"
#include "detection/X11ActiveWindowWatcher.h"

#include "foundation/AppLogger.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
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

namespace {

using CaptureStreams = QList<SoundServerStreamWatcher::CaptureStream>;

QStringList runningIn(const ProcessIdentity& processes, const std::function<bool(pid_t, pid_t)>& filter, uid_t uid,
                      pid_t self)
{
    QStringList identities;
    for (const auto& application : processes.runningApplications(uid, self, filter))
        identities.append(application.identity);
    return identities;
}

QSet<QString> browsersIn(const ProcessIdentity& processes, const MeetingApplicationTable& table,
                         const CaptureStreams& streams)
{
    QSet<QString> holding;
    for (const auto& stream : streams) {
        QString identity;
        if (!stream.sandboxApplicationId.isEmpty()) {
            identity = stream.sandboxApplicationId;
        } else if (stream.pid > 0 && processes.executableNameOf(stream.pid) == stream.binary) {
            // The process is the one the server names (not a reused or
            // sandbox-local id): its full identity, Flatpak included.
            identity = processes.identityOf(stream.pid).value_or(stream.binary);
        } else {
            identity = stream.binary;
        }
        if (table.browsers.contains(identity))
            holding.insert(identity);
    }
    return holding;
}

// One decision, from what the display and the sound server told the main
// thread; runs wherever it is given, touching nothing of the finder.
struct Scan {
    ProcessIdentity processes;
    MeetingApplicationTable table;
    std::function<bool(pid_t, pid_t)> filter;
    std::optional<pid_t> frontmostPid;
    CaptureStreams streams;
    uid_t uid = 0;
    pid_t self = 0;

    std::optional<QString> decide() const
    {
        const QSet<QString> known = table.meetingApplications | browsersIn(processes, table, streams);
        const std::optional<QString> frontmost = frontmostPid ? processes.identityOf(*frontmostPid) : std::nullopt;
        return ReminderMeetingAppPolicy::detectMeetingAppBundleID(frontmost, runningIn(processes, filter, uid, self), known);
    }
};

} // namespace

// What a scan on its own thread hands back.
struct SystemMeetingApplicationFinder::PendingScan {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::optional<QString> answer;
};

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
    return runningIn(m_processes, m_options.processFilter, ::getuid(), ::getpid());
}

QSet<QString> SystemMeetingApplicationFinder::browsersHoldingMicrophone() const
{
    return browsersIn(m_processes, m_options.table, m_streams->captureStreams());
}

std::optional<QString> SystemMeetingApplicationFinder::currentMeetingAppBundleID()
{
    // The scan reads files other processes control (a root folder of their
    // own, a file system of theirs that never answers): it runs on a thread
    // of its own. This thread waits for it a little; past that it keeps the
    // last answer, and starts no other scan until that one has returned.
    if (m_pending) {
        const std::lock_guard lock(m_pending->mutex);
        if (!m_pending->done)
            return m_lastAnswer;
    }
    m_pending.reset();

    Scan scan{m_processes, m_options.table, m_options.processFilter, std::nullopt, m_streams->captureStreams(),
              ::getuid(), ::getpid()};
    if (m_activeWindow && m_activeWindow->isAvailable()) {
        const auto pid = m_activeWindow->activeWindowProcess();
        if (pid && *pid != ::getpid())
            scan.frontmostPid = pid;
    }
    auto pending = std::make_shared<PendingScan>();
    // Detached: a scan stuck in the kernel must not hold up quitting either.
    std::thread([pending, scan = std::move(scan)] {
        std::optional<QString> answer = scan.decide();
        const std::lock_guard lock(pending->mutex);
        pending->answer = std::move(answer);
        pending->done = true;
        pending->finished.notify_all();
    }).detach();

    std::unique_lock lock(pending->mutex);
    if (!pending->finished.wait_for(lock, std::chrono::milliseconds(scanWaitMilliseconds), [&] { return pending->done; })) {
        m_pending = pending;
        AppLogger::warn(AppLogger::Category::Ui,
            QStringLiteral("The meeting-application scan did not finish in time; keeping its last answer."));
        return m_lastAnswer;
    }
    m_lastAnswer = pending->answer;
    return m_lastAnswer;
}

} // namespace kestrova
