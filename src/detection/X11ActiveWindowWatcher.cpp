/*
 * Reports the process behind the window an X11 window manager marks active. The constructor
 * connects, resolves the two atoms and subscribes to root-window property changes. A socket
 * notifier then drives readEvents, which emits activeWindowChanged. activeWindowProcess asks the
 * server on demand with blocking round trips; when the constructor gives up, m_connection stays
 * null and every query returns nothing.
 */
#include "detection/X11ActiveWindowWatcher.h"

#include <QSocketNotifier>
#include <QtGlobal>
#include <cstdlib>
#include <xcb/xcb.h>

namespace kestrova {

namespace {

// Blocks for the server's reply; on failure the atom is XCB_ATOM_NONE, which no later property
// lookup will match.
uint32_t internAtom(xcb_connection_t* connection, const char* name)
{
    xcb_intern_atom_reply_t* reply =
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, uint16_t(strlen(name)), name), nullptr);
    const uint32_t atom = reply ? reply->atom : uint32_t(XCB_ATOM_NONE);
    free(reply);
    return atom;
}

// Asks for a single 32-bit item of the given type; a missing property, another format or a short
// value yields nothing.
std::optional<uint32_t> cardinalProperty(xcb_connection_t* connection, uint32_t window, uint32_t atom, uint32_t type)
{
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, window, atom, type, 0, 1), nullptr);
    std::optional<uint32_t> value;
    if (reply && reply->format == 32 && xcb_get_property_value_length(reply) >= 4)
        value = *static_cast<const uint32_t*>(xcb_get_property_value(reply));
    free(reply);
    return value;
}

} // namespace

bool X11ActiveWindowWatcher::isWaylandSession()
{
    return qEnvironmentVariable("XDG_SESSION_TYPE") == QLatin1String("wayland") || qEnvironmentVariableIsSet("WAYLAND_DISPLAY");
}

X11ActiveWindowWatcher::X11ActiveWindowWatcher(const QString& displayName, QObject* parent)
    : QObject(parent)
{
    // An explicit display name skips the Wayland and $DISPLAY checks, so tests can reach a chosen
    // X server even inside a Wayland session.
    if (displayName.isEmpty() && (isWaylandSession() || !qEnvironmentVariableIsSet("DISPLAY")))
        return;
    int screenNumber = 0;
    const QByteArray name = displayName.toLocal8Bit();
    xcb_connection_t* connection = xcb_connect(name.isEmpty() ? nullptr : name.constData(), &screenNumber);
    if (!connection || xcb_connection_has_error(connection)) {
        if (connection)
            xcb_disconnect(connection);
        return;
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    // Walks to the screen number xcb_connect picked; a number beyond the listed screens leaves the
    // watcher unavailable.
    for (int i = 0; i < screenNumber && screens.rem; ++i)
        xcb_screen_next(&screens);
    if (!screens.rem) {
        xcb_disconnect(connection);
        return;
    }
    m_connection = connection;
    m_root = screens.data->root;
    m_activeWindowAtom = internAtom(connection, "_NET_ACTIVE_WINDOW");
    m_pidAtom = internAtom(connection, "_NET_WM_PID");
    // Property changes on the root window carry the active-window mark.
    const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(connection, m_root, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(connection);
    // Only after the event mask has been flushed, so no change between subscribing and watching
    // the socket goes unseen.
    m_notifier = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(connection), QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &X11ActiveWindowWatcher::readEvents);
}

X11ActiveWindowWatcher::~X11ActiveWindowWatcher()
{
    // The notifier watches the connection's descriptor, so it goes first, before xcb_disconnect
    // closes it.
    m_notifier.reset();
    if (m_connection)
        xcb_disconnect(m_connection);
}

std::optional<pid_t> X11ActiveWindowWatcher::activeWindowProcess() const
{
    if (!m_connection)
        return std::nullopt;
    const auto window = cardinalProperty(m_connection, m_root, m_activeWindowAtom, XCB_ATOM_WINDOW);
    if (!window || *window == XCB_WINDOW_NONE)
        return std::nullopt;
    const auto pid = cardinalProperty(m_connection, *window, m_pidAtom, XCB_ATOM_CARDINAL);
    // The replies may have brought events along that the socket will not
    // announce again.
    QMetaObject::invokeMethod(const_cast<X11ActiveWindowWatcher*>(this), &X11ActiveWindowWatcher::readEvents,
                              Qt::QueuedConnection);
    // A pid of 0 is treated as no owner, like a missing _NET_WM_PID.
    if (!pid || *pid == 0)
        return std::nullopt;
    return pid_t(*pid);
}

void X11ActiveWindowWatcher::readEvents()
{
    bool changed = false;
    while (xcb_generic_event_t* event = xcb_poll_for_event(m_connection)) {
        // The high bit only marks events sent by another client, so it is masked off before
        // comparing the type.
        if ((event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY) {
            const auto* notify = reinterpret_cast<const xcb_property_notify_event_t*>(event);
            if (notify->window == m_root && notify->atom == m_activeWindowAtom)
                changed = true;
        }
        free(event);
    }
    // Checked after draining, so events that arrived before the failure are still reported.
    if (xcb_connection_has_error(m_connection)) {
        // The X server went away; nothing more will come.
        m_notifier->setEnabled(false);
        return;
    }
    if (changed)
        emit activeWindowChanged();
}

} // namespace kestrova
