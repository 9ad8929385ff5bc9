#pragma once

#include "model/reminders/MeetingApplicationFinding.h"
#include "detection/MeetingApplicationTable.h"
#include "detection/ProcessIdentity.h"

#include <QObject>
#include <QSet>
#include <QStringList>
#include <QTimer>
#include <functional>
#include <memory>

namespace kestrova {

class SoundServerStreamWatcher;
class X11ActiveWindowWatcher;

// Finds meeting applications on this desktop: the frontmost window's process
// (X11 only), the user's running processes oldest first, and browsers while
// they hold a microphone stream. Reports another application coming forward
// when the active window moves (X11) and when any application opens or
// closes a microphone stream or a sound server connection (everywhere).
class SystemMeetingApplicationFinder : public QObject, public MeetingApplicationFinding {
    Q_OBJECT
public:
    struct Options {
        MeetingApplicationTable table = MeetingApplicationTable::builtIn();
        QString procRoot = QStringLiteral("/proc");
        // Picks the processes that may count (by id and parent id); all of the
        // user's when empty. Tests keep to their own children with it.
        std::function<bool(pid_t pid, pid_t parentPid)> processFilter;
        // Whether to look at the X11 active window ($DISPLAY, not on Wayland).
        bool watchActiveWindow = true;
        // Whether stream changes on the sound server count as activations.
        // Tests of the window alone turn it off: other programs' streams
        // would report too.
        bool watchSoundServer = true;
        // An X display other than $DISPLAY.
        QString displayName;
    };

    explicit SystemMeetingApplicationFinder(Options options, QObject* parent = nullptr);
    ~SystemMeetingApplicationFinder() override;

    // Connects to the sound server and the display; reports start after that.
    void start();

    std::optional<QString> currentMeetingAppBundleID() override;

    // The pieces of one decision, for the status report and tests.
    std::optional<QString> frontmostIdentity() const;
    QStringList runningIdentities() const;
    // Browser identities that hold a microphone stream right now.
    QSet<QString> browsersHoldingMicrophone() const;

    SoundServerStreamWatcher* streamWatcher() const { return m_streams.get(); }
    X11ActiveWindowWatcher* activeWindowWatcher() const { return m_activeWindow.get(); }

    // Activation reports closer together than this are merged into one.
    int coalesceMilliseconds = 50;
    // How long the main thread waits for a process scan before it keeps the
    // last answer.
    int scanWaitMilliseconds = 2000;

signals:
    void otherApplicationActivated();

private:
    struct PendingScan;
    void noteActivation();

    Options m_options;
    ProcessIdentity m_processes;
    std::unique_ptr<SoundServerStreamWatcher> m_streams;
    std::unique_ptr<X11ActiveWindowWatcher> m_activeWindow;
    QTimer m_coalesce;
    std::shared_ptr<PendingScan> m_pending;
    std::optional<QString> m_lastAnswer;
};

} // namespace kestrova
