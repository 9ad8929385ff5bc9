#pragma once

#include <QByteArray>
#include <QString>

class QQuickWindow;
class QSize;
class QWindow;

namespace kestrova {

// The platform the interface asks Qt for: "wayland;xcb" in a Wayland session
// (xcb only when the Wayland plugin is missing), nothing where the user chose
// one (`forced`, QT_QPA_PLATFORM) or where there is no Wayland display.
QByteArray preferredPlatform(const QByteArray& forced, const QByteArray& waylandDisplay, const QByteArray& sessionType);

// True when the windows are Wayland surfaces.
bool isWaylandPlatform();

// Gives the window exactly `size` as its size, minimum and maximum. Compositors
// that tile (sway, other wlroots desktops) float such a window at its own size
// instead of stretching it over the screen.
void setFixedSize(QWindow* window, const QSize& size);

// Keeps a QML window fixed at its width and its content's height, following
// the content as it grows and shrinks (the first item in the window).
void holdFixedSizeOfContent(QQuickWindow* window);

// On sway, asks the compositor (through its IPC socket, SWAYSOCK) never to
// give the keyboard to this process's windows titled `title`: a Wayland client
// cannot refuse the focus a compositor hands to a new window, and a prompt
// that pops up must not take the keyboard from a call. False (and nothing
// asked) elsewhere, or when sway did not accept the rule.
bool askSwayNotToFocus(const QString& title);

} // namespace kestrova
