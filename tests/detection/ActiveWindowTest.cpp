// The frontmost application on X11, on a private X server of this test (no
// window manager, so only the test moves the active-window mark).

#include "common/Needs.h"
#include "common/TestSupport.h"
#include "detection/SystemMeetingApplicationFinder.h"
#include "detection/X11ActiveWindowWatcher.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>

namespace kestrova::test {
namespace {

// Runs an Xvfb server and holds an xcb connection to it; a null connection after construction
// means no server could be reached and the test skips.
class PrivateDisplay {
public:
    PrivateDisplay()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty())
            return;
        for (int attempt = 0; attempt < 5 && !connection; ++attempt) {
            // Display numbers fall between 300 and 899, spread by process id: pid 1000 gives 7000
            // % 600 = 400, so ":700", and ":713" on the second attempt.
            name = QStringLiteral(":%1").arg(300 + (::getpid() * 7 + attempt * 13) % 600);
            server.start(QStringLiteral("Xvfb"), {name, QStringLiteral("-nolisten"), QStringLiteral("tcp"),
                                                   QStringLiteral("-screen"), QStringLiteral("0"), QStringLiteral("64x64x24")});
            if (!server.waitForStarted())
                continue;
            // Retries connecting until it works; a server that exits (for instance because the
            // display number is taken) ends the wait early so the next attempt can start.
            processEventsUntil([&] {
                xcb_connection_t* c = xcb_connect(name.toLatin1().constData(), nullptr);
                if (c && !xcb_connection_has_error(c)) {
                    connection = c;
                    return true;
                }
                if (c)
                    xcb_disconnect(c);
                return server.state() != QProcess::Running;
            }, 5000);
            // Clears away a server that never accepted a connection before the next attempt reuses
            // the process object.
            if (!connection) {
                server.kill();
                server.waitForFinished();
            }
        }
        // Windows are created on, and the active-window mark is set on, the first screen's root.
        if (connection)
            root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    }
    ~PrivateDisplay()
    {
        if (connection)
            xcb_disconnect(connection);
        server.terminate();
        server.waitForFinished();
    }

    uint32_t atom(const char* atomName)
    {
        // Interns the atom, creating it on the server if it does not yet exist, and frees the
        // reply after copying its value.
        auto* reply = xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, uint16_t(strlen(atomName)), atomName), nullptr);
        const uint32_t value = reply->atom;
        free(reply);
        return value;
    }
    // An unmapped window whose owner says it is `pid`.
    uint32_t windowOf(pid_t pid)
    {
        const uint32_t window = xcb_generate_id(connection);
        xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, root, 0, 0, 10, 10, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
        const uint32_t value = uint32_t(pid);
        // The watcher maps a window to its process through _NET_WM_PID; flushing makes the window
        // and property reach the server before the id is returned.
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &value);
        xcb_flush(connection);
        return window;
    }
    void activate(uint32_t window)
    {
        // Sets the root's _NET_ACTIVE_WINDOW as a window manager would, which is what the watcher
        // observes.
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, root, atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 32, 1, &window);
        xcb_flush(connection);
    }

    QString name;
    QProcess server;
    xcb_connection_t* connection = nullptr;
    uint32_t root = 0;
};

// A copy of sleep under the given name, so the process is known by that name, running 60 seconds
// until the destructor kills it.
class Sleeper {
public:
    explicit Sleeper(const QString& name)
    {
        const QString path = m_dir.filePath(name);
        QFile::copy(QStandardPaths::findExecutable(QStringLiteral("sleep")), path);
        QFile::setPermissions(path, QFile::ReadOwner | QFile::ExeOwner);
        m_process.start(path, {QStringLiteral("60")});
        m_process.waitForStarted();
    }
    ~Sleeper()
    {
        m_process.kill();
        m_process.waitForFinished();
    }
    pid_t pid() const { return pid_t(m_process.processId()); }

private:
    QTemporaryDir m_dir;
    QProcess m_process;
};

TEST(X11ActiveWindow, FrontmostMeetingApplicationComesBeforeTheRunningList)
{
    PrivateDisplay display;
    if (!display.connection)
        KESTROVA_SKIP_MISSING() << "no X server";
    Sleeper slack(QStringLiteral("slack")); // started first: heads the running list
    Sleeper zoom(QStringLiteral("zoom"));
    Sleeper editor(QStringLiteral("gedit"));

    SystemMeetingApplicationFinder::Options options;
    // Only processes started by this test count, whatever else runs on the machine.
    options.processFilter = [](pid_t, pid_t parent) { return parent == ::getpid(); };
    options.displayName = display.name;
    options.watchSoundServer = false; // streams of tests running beside this one would count
    SystemMeetingApplicationFinder finder(options);
    finder.start();
    ASSERT_TRUE(finder.activeWindowWatcher() && finder.activeWindowWatcher()->isAvailable());
    int activations = 0;
    finder.onOtherApplicationActivated = [&] { ++activations; };
    EXPECT_EQ(finder.frontmostIdentity(), std::nullopt);
    EXPECT_EQ(finder.currentMeetingAppBundleID(), QStringLiteral("slack"));

    // Each activation of another process's window bumps the counter exactly once.
    display.activate(display.windowOf(zoom.pid()));
    ASSERT_TRUE(processEventsUntil([&] { return activations == 1; }));
    EXPECT_EQ(finder.frontmostIdentity(), QStringLiteral("zoom"));
    EXPECT_EQ(finder.currentMeetingAppBundleID(), QStringLiteral("zoom"));

    // Another application in front: not a meeting application, so the running list decides.
    display.activate(display.windowOf(editor.pid()));
    ASSERT_TRUE(processEventsUntil([&] { return activations == 2; }));
    EXPECT_EQ(finder.frontmostIdentity(), QStringLiteral("gedit"));
    EXPECT_EQ(finder.currentMeetingAppBundleID(), QStringLiteral("slack"));

    // Our own window coming forward is not another application's activation.
    display.activate(display.windowOf(::getpid()));
    // Created now, activated only after the check below, to show the watcher still reports after
    // ignoring our own window.
    const uint32_t marker = display.windowOf(zoom.pid());
    // Nothing to wait for: the loop just turns for 300 ms so a wrongly counted activation would
    // have time to appear.
    processEventsUntil([] { return false; }, 300);
    EXPECT_EQ(activations, 2);
    EXPECT_EQ(finder.frontmostIdentity(), std::nullopt);
    display.activate(marker);
    // The third count proves the watcher goes on reporting once a foreign window comes forward
    // again.
    ASSERT_TRUE(processEventsUntil([&] { return activations == 3; }));
}

} // namespace
} // namespace kestrova::test
