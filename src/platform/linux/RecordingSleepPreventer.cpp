/*
 * Keeps the machine awake during a recording by sending two D-Bus requests at once: logind's
 * Inhibit, whose reply is a file descriptor kept as the lock, and the session screensaver's
 * Inhibit, whose reply is a cookie that must be handed back. setPreventingSleep starts or ends one
 * Activity. Each activity carries an id, so replies that arrive after it ended or was replaced are
 * recognised as stale. replyArrived counts both replies down and logs missing services once.
 * Ending sends UnInhibit for the cookie and drops the descriptor by resetting the activity.
 */
#include "platform/linux/RecordingSleepPreventer.h"

#include "foundation/AppLogger.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

namespace kestrova {

namespace {
const QString kLogindService = QStringLiteral("org.freedesktop.login1");
const QString kScreenSaverService = QStringLiteral("org.freedesktop.ScreenSaver");
const QString kScreenSaverPath = QStringLiteral("/org/freedesktop/ScreenSaver");
} // namespace

// By default logind is looked for on the system bus and the screensaver on the session bus.
ProcessInfoRecordingSleepPreventer::ProcessInfoRecordingSleepPreventer(QObject* parent)
    : ProcessInfoRecordingSleepPreventer(QDBusConnection::systemBus(), QDBusConnection::sessionBus(), parent)
{
}

ProcessInfoRecordingSleepPreventer::ProcessInfoRecordingSleepPreventer(QDBusConnection logindBus,
                                                                       QDBusConnection screenSaverBus,
                                                                       QObject* parent)
    : QObject(parent)
    , m_logindBus(std::move(logindBus))
    , m_screenSaverBus(std::move(screenSaverBus))
{
}

ProcessInfoRecordingSleepPreventer::~ProcessInfoRecordingSleepPreventer()
{
    // Closing the lock's descriptor releases it; the cookie must be handed back.
    if (m_activity && m_activity->screenSaverCookie)
        releaseScreenSaver(*m_activity->screenSaverCookie);
}

void ProcessInfoRecordingSleepPreventer::setPreventingSleep(bool enabled, const QString& reason)
{
    // Calls that would not change the state are ignored. Repeating true keeps the current activity
    // and its first reason instead of taking a second lock.
    if (enabled && !m_activity)
        begin(reason);
    else if (!enabled && m_activity)
        end();
}

bool ProcessInfoRecordingSleepPreventer::holdsLogindLock() const
{
    return m_activity && m_activity->logindLock.has_value();
}

bool ProcessInfoRecordingSleepPreventer::holdsScreenSaverCookie() const
{
    return m_activity && m_activity->screenSaverCookie.has_value();
}

void ProcessInfoRecordingSleepPreventer::whenFinished(const QDBusPendingCall& call,
                                                      std::function<void(QDBusPendingCallWatcher*)> handler)
{
    // The watcher is parented to this object, so pending watchers die with it. Because this object
    // is also the context of both paths, no handler runs after destruction; each handler deletes
    // its own watcher.
    auto* watcher = new QDBusPendingCallWatcher(call, this);
    // A call that failed at once (no bus at all) is already finished and never
    // signals; handle it from the event loop like any other reply.
    if (watcher->isFinished())
        QMetaObject::invokeMethod(this, [watcher, handler] { handler(watcher); }, Qt::QueuedConnection);
    else
        connect(watcher, &QDBusPendingCallWatcher::finished, this, handler);
}

void ProcessInfoRecordingSleepPreventer::begin(const QString& reason)
{
    // Ids only grow, so a reply carrying an old id never matches a later activity.
    const quint64 id = m_nextActivityId++;
    m_activity = Activity{};
    m_activity->id = id;
    // There is one pending reply for each of the two calls below, and replyArrived counts them
    // down.
    m_activity->pendingReplies = 2;

    QDBusMessage inhibit = QDBusMessage::createMethodCall(kLogindService, QStringLiteral("/org/freedesktop/login1"),
                                                          QStringLiteral("org.freedesktop.login1.Manager"),
                                                          QStringLiteral("Inhibit"));
    // The arguments are what, who, why and mode; with block, sleep and idle actions wait until the
    // descriptor is closed.
    inhibit << QStringLiteral("sleep:idle") << applicationName << reason << QStringLiteral("block");
    whenFinished(m_logindBus.asyncCall(inhibit), [this, id](QDBusPendingCallWatcher* watcher) {
        watcher->deleteLater();
        QDBusPendingReply<QDBusUnixFileDescriptor> reply = *watcher;
        // An error reply and an invalid descriptor both count as logind being unavailable.
        const bool ok = !reply.isError() && reply.value().isValid();
        // A lock that arrives after the activity ended is dropped here, which
        // closes the descriptor and so releases it.
        if (ok && m_activity && m_activity->id == id)
            m_activity->logindLock = reply.value();
        replyArrived(id, ok ? QString() : QStringLiteral("logind"));
    });

    QDBusMessage screenSaver = QDBusMessage::createMethodCall(kScreenSaverService, kScreenSaverPath,
                                                              kScreenSaverService, QStringLiteral("Inhibit"));
    screenSaver << applicationName << reason;
    whenFinished(m_screenSaverBus.asyncCall(screenSaver), [this, id](QDBusPendingCallWatcher* watcher) {
        watcher->deleteLater();
        QDBusPendingReply<uint> reply = *watcher;
        const bool ok = !reply.isError();
        if (ok) {
            // A cookie whose activity has already ended or been replaced is handed straight back,
            // because nothing else would release it.
            if (m_activity && m_activity->id == id)
                m_activity->screenSaverCookie = reply.value();
            else
                releaseScreenSaver(reply.value());
        }
        replyArrived(id, ok ? QString() : QStringLiteral("screensaver"));
    });

    // This is logged when the requests go out; whether they succeeded is known only later, from
    // the replies.
    AppLogger::info(AppLogger::Category::Recording, QStringLiteral("Enabled sleep prevention for the active recording."));
}

void ProcessInfoRecordingSleepPreventer::replyArrived(quint64 activityId, const QString& unavailableService)
{
    // Stale replies are ignored and leave the current activity's count untouched.
    if (!m_activity || m_activity->id != activityId)
        return;
    if (!unavailableService.isEmpty())
        m_activity->unavailable.append(unavailableService);
    // The warning comes only after the last reply, and only if something failed. For example, if
    // logind fails and the screensaver answers, the second reply logs "no logind service".
    if (--m_activity->pendingReplies == 0 && !m_activity->unavailable.isEmpty())
        AppLogger::warn(AppLogger::Category::Recording,
                        QStringLiteral("Sleep prevention is not fully available (no %1 service); recording continues.")
                            .arg(m_activity->unavailable.join(QStringLiteral(", "))));
}

void ProcessInfoRecordingSleepPreventer::end()
{
    // This runs only while an activity exists. A cookie that has not arrived yet is released
    // instead by the screensaver handler when it comes, because the ids will no longer match.
    if (m_activity->screenSaverCookie)
        releaseScreenSaver(*m_activity->screenSaverCookie);
    m_activity.reset(); // drops the logind descriptor
    AppLogger::info(AppLogger::Category::Recording, QStringLiteral("Released sleep prevention for the active recording."));
}

void ProcessInfoRecordingSleepPreventer::releaseScreenSaver(uint cookie)
{
    QDBusMessage release = QDBusMessage::createMethodCall(kScreenSaverService, kScreenSaverPath, kScreenSaverService,
                                                          QStringLiteral("UnInhibit"));
    release << cookie;
    // The UnInhibit reply is not watched.
    m_screenSaverBus.asyncCall(release);
}

} // namespace kestrova
