#pragma once

#include <QObject>
#include <QString>
#include <memory>
#include <optional>
#include <sys/types.h>

struct xcb_connection_t;
class QSocketNotifier;

namespace kestrova {

// The frontmost application on an X11 desktop: the process of the window the
// window manager marks active (_NET_ACTIVE_WINDOW, _NET_WM_PID), and a signal
// whenever that mark moves. Wayland offers ordinary clients neither, so there
// the watcher stays unavailable and the running applications alone count.
class X11ActiveWindowWatcher : public QObject {
    Q_OBJECT
public:
    // `displayName` empty: $DISPLAY. Not available in a Wayland session (where an
    // X server, if any, only sees the few X clients) or without a display.
    explicit X11ActiveWindowWatcher(const QString& displayName = QString(), QObject* parent = nullptr);
    ~X11ActiveWindowWatcher() override;

    bool isAvailable() const { return m_connection != nullptr; }
    // The process of the active window; nothing when none is marked or its
    // owner did not say.
    std::optional<pid_t> activeWindowProcess() const;

    static bool isWaylandSession();

signals:
    void activeWindowChanged();

private:
    void readEvents();

    xcb_connection_t* m_connection = nullptr;
    uint32_t m_root = 0;
    uint32_t m_activeWindowAtom = 0;
    uint32_t m_pidAtom = 0;
    std::unique_ptr<QSocketNotifier> m_notifier;
};

} // namespace kestrova
