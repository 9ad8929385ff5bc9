#pragma once

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QString>
#include <functional>
#include <optional>

class QDBusPendingCall;
class QDBusPendingCallWatcher;

namespace kestrova {

class RecordingSleepPreventing {
public:
    virtual ~RecordingSleepPreventing() = default;
    // Idempotent; main thread.
    virtual void setPreventingSleep(bool enabled, const QString& reason) = 0;
};

// Keeps the machine and its display awake while a recording runs: a logind
// inhibitor lock ("sleep:idle", mode "block") held as a file descriptor, plus
// the desktop's screensaver inhibition. Either service may be missing (no
// logind in containers, no screensaver without a desktop); that is logged once
// per activity as a warning and the recording goes on.
class ProcessInfoRecordingSleepPreventer : public QObject, public RecordingSleepPreventing {
    Q_OBJECT
public:
    explicit ProcessInfoRecordingSleepPreventer(QObject* parent = nullptr);
    // For tests: the buses on which logind and the screensaver are looked for.
    ProcessInfoRecordingSleepPreventer(QDBusConnection logindBus, QDBusConnection screenSaverBus,
                                       QObject* parent = nullptr);
    ~ProcessInfoRecordingSleepPreventer() override;

    void setPreventingSleep(bool enabled, const QString& reason) override;

    bool isActive() const { return m_activity.has_value(); }
    // Whether each inhibition is actually held (its reply has arrived).
    bool holdsLogindLock() const;
    bool holdsScreenSaverCookie() const;

    QString applicationName = QStringLiteral("Kestrova");

private:
    struct Activity {
        quint64 id = 0;
        std::optional<QDBusUnixFileDescriptor> logindLock;
        std::optional<uint> screenSaverCookie;
        int pendingReplies = 0;
        QStringList unavailable;
    };

    void whenFinished(const QDBusPendingCall& call, std::function<void(QDBusPendingCallWatcher*)> handler);
    void begin(const QString& reason);
    void end();
    void replyArrived(quint64 activityId, const QString& unavailableService);
    void releaseScreenSaver(uint cookie);

    QDBusConnection m_logindBus;
    QDBusConnection m_screenSaverBus;
    std::optional<Activity> m_activity;
    quint64 m_nextActivityId = 1;
};

} // namespace kestrova
