/*
 * Links the model's overlay prompt and two panel presenters to QML windows shown as small,
 * always-on-top tool panels at the top right of the screen. OverlayPromptView reads each field of
 * the model's current prompt, re-announces them all through one signal, and forwards the two
 * button presses back to the model. FloatingPanel sizes a window from its first QML item, places
 * it with floatingPanelFrame and shows it without activating it, with separate steps for Wayland
 * and X11. The presenters remember whether their panel should be visible, so a show requested
 * before attach takes effect when the panel arrives.
 */
#include "ui/OverlayPanels.h"

#include "foundation/AppLogger.h"
#include "model/AppModel.h"
#include "ui/WaylandWindows.h"

#include <QGuiApplication>
#include <QQuickItem>
#include <QScreen>
#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>

namespace kestrova {

namespace {

QString rectDescription(const QRect& r)
{
    // The same notation as the frame log lines: {{x, y}, {w, h}}.
    return QStringLiteral("{{%1, %2}, {%3, %4}}").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

xcb_atom_t internAtom(xcb_connection_t* connection, const char* name)
{
    // This blocks on a round trip to the server. A failed request gives a null reply and
    // XCB_ATOM_NONE, which makes the caller give up. free accepts the null reply.
    xcb_intern_atom_reply_t* reply
        = xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, uint16_t(strlen(name)), name), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    free(reply);
    return atom;
}

// On X11, asks the window manager to show a window on every workspace: the
// sticky state and the "all desktops" number, read when the window is mapped.
// Qt keeps states it finds on the window when it adds its own (stay on top).
void markStickyBeforeMapping(QWindow* window)
{
    // Without the X11 native interface or a connection, for example on Wayland, the window is left
    // untouched.
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
    if (!connection)
        return;
    // winId creates the native window if there is none yet, so the properties can be written
    // before it is shown.
    const auto id = xcb_window_t(window->winId());
    const xcb_atom_t state = internAtom(connection, "_NET_WM_STATE");
    const xcb_atom_t sticky = internAtom(connection, "_NET_WM_STATE_STICKY");
    const xcb_atom_t desktop = internAtom(connection, "_NET_WM_DESKTOP");
    if (state == XCB_ATOM_NONE || sticky == XCB_ATOM_NONE || desktop == XCB_ATOM_NONE)
        return;
    QList<xcb_atom_t> states;
    xcb_get_property_reply_t* reply = xcb_get_property_reply(connection,
        xcb_get_property(connection, 0, id, state, XCB_ATOM_ATOM, 0, 64), nullptr);
    if (reply && reply->format == 32 && reply->type == XCB_ATOM_ATOM) {
        const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply));
        // The value length is counted in bytes, hence the division by 4 to get the number of
        // atoms.
        states = QList<xcb_atom_t>(atoms, atoms + xcb_get_property_value_length(reply) / 4);
    }
    free(reply);
    // Sticky is appended only if absent, so repeated calls leave a single entry.
    if (!states.contains(sticky))
        states << sticky;
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, state, XCB_ATOM_ATOM, 32, uint32_t(states.size()),
        states.constData());
    const uint32_t allDesktops = 0xFFFFFFFF;
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, desktop, XCB_ATOM_CARDINAL, 32, 1, &allDesktops);
    // The flush sends the requests before the following show maps the window.
    xcb_flush(connection);
}

} // namespace

// MARK: - Prompt view

OverlayPromptView::OverlayPromptView(AppModel* model, QObject* parent)
    : QObject(parent)
    , m_model(model)
{
    // With a null model the view stays absent, and every getter returns its empty default.
    if (model)
        connect(model, &AppModel::actionOverlayPromptChanged, this, &OverlayPromptView::changed);
}

bool OverlayPromptView::present() const { return m_model && m_model->actionOverlayPrompt().has_value(); }

QString OverlayPromptView::kind() const
{
    if (!present())
        return {};
    // present has checked that the optional holds a value before it is dereferenced here.
    switch (m_model->actionOverlayPrompt()->kind) {
    case ActionOverlayPrompt::Kind::StartRecording:
        return QStringLiteral("startRecording");
    case ActionOverlayPrompt::Kind::RecordingSaved:
        return QStringLiteral("recordingSaved");
    case ActionOverlayPrompt::Kind::RecordingStoppedByDurationLimit:
        return QStringLiteral("recordingStoppedByDurationLimit");
    case ActionOverlayPrompt::Kind::RecordingInterrupted:
        return QStringLiteral("recordingInterrupted");
    }
    // This is reached only by a kind value outside the listed cases, which gives QML an empty
    // kind.
    return {};
}

QString OverlayPromptView::title() const { return present() ? m_model->actionOverlayPrompt()->title() : QString(); }
QString OverlayPromptView::detail() const { return present() ? m_model->actionOverlayPrompt()->detail() : QString(); }
QString OverlayPromptView::primaryActionTitle() const
{
    return present() ? m_model->actionOverlayPrompt()->primaryActionTitle() : QString();
}
QString OverlayPromptView::secondaryActionTitle() const
{
    return present() ? m_model->actionOverlayPrompt()->secondaryActionTitle() : QString();
}

QString OverlayPromptView::glyph() const { return present() ? m_model->actionOverlayPrompt()->glyph() : QString(); }
// With no prompt the tone falls back to "accent" instead of an empty string.
QString OverlayPromptView::tone() const { return present() ? m_model->actionOverlayPrompt()->tone() : QStringLiteral("accent"); }

void OverlayPromptView::primaryAction()
{
    if (m_model)
        m_model->handleActionOverlayPrimaryAction();
}

void OverlayPromptView::secondaryAction()
{
    if (m_model)
        m_model->handleActionOverlaySecondaryAction();
}

// MARK: - Floating panel

QRect floatingPanelFrame(const QRect& availableGeometry, const QSize& size)
{
    // An invalid geometry, as when there is no screen, falls back to a 1440 x 900 area at the
    // origin.
    const QRect area = availableGeometry.isValid() ? availableGeometry : QRect(0, 0, 1440, 900);
    // right() is one less than the right edge, hence the + 1. With that fallback area and a 320 x
    // 100 panel, x = 1440 - 16 - 320 = 1104 and y = 12.
    return QRect(QPoint(area.right() + 1 - 16 - size.width(), area.top() + 12), size);
}

FloatingPanel::FloatingPanel(QQuickWindow* window, QString logPrefix, QSize minimumSize, QObject* parent)
    : QObject(parent)
    , m_window(window)
    , m_logPrefix(std::move(logPrefix))
    , m_minimumSize(minimumSize)
{
    // A null window leaves the panel inert: show returns at once and isVisible is false.
    if (!window)
        return;
    // It may take the focus when clicked (so its buttons work from the keyboard),
    // but showing it never takes the focus from the window in use.
    window->setFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::NoDropShadowWindowHint);
    // This Qt property shows the window without activating it, so the application in use keeps the
    // keyboard.
    window->setProperty("_q_showWithoutActivating", true);
    // The window's clear colour is transparent, so only what the QML content paints is visible.
    window->setColor(Qt::transparent);
    // Wayland has no "do not focus" for a window of its own; sway can be asked.
    if (isWaylandPlatform())
        askSwayNotToFocus(window->title());
}

void FloatingPanel::show()
{
    if (!m_window)
        return;
    // The content item's first child is taken as the panel's root. Its implicit size, truncated to
    // whole points, can grow the window past the minimum but never below it.
    QQuickItem* content = m_window->contentItem()->childItems().value(0);
    QSize size = m_minimumSize;
    if (content)
        size = size.expandedTo(QSize(int(content->implicitWidth()), int(content->implicitHeight())));
    QScreen* screen = QGuiApplication::primaryScreen();
    const QRect frame = floatingPanelFrame(screen ? screen->availableGeometry() : QRect(), size);
    // On Wayland the compositor decides where a window goes; one of fixed
    // size it floats instead of tiling.
    if (isWaylandPlatform()) {
        // On Wayland only the size is applied. The computed position is not used here and appears
        // only in the log line.
        setFixedSize(m_window, frame.size());
    } else {
        m_window->resize(frame.size());
        m_window->setPosition(frame.topLeft());
        if (!m_window->isVisible())
            markStickyBeforeMapping(m_window);
    }
    m_window->show();
    // raise brings an already visible panel back above other windows.
    m_window->raise();
    AppLogger::info(AppLogger::Category::Ui,
        m_logPrefix + QStringLiteral(" shown at frame=") + rectDescription(frame) + QStringLiteral("."));
}

void FloatingPanel::hide()
{
    // isVisible is false when the window is gone, so m_window is non-null past this check.
    if (!isVisible())
        return;
    m_window->hide();
    AppLogger::info(AppLogger::Category::Ui, m_logPrefix + QStringLiteral(" hidden."));
}

// MARK: - Presenters

void ReminderPanelPresenter::attach(FloatingPanel* panel)
{
    // Passing a null panel detaches it; later updates then only record the requested state.
    m_panel = panel;
    // This replays a show that was requested before the panel existed.
    if (m_wantsVisible)
        update(true);
}

void ReminderPanelPresenter::update(bool isVisible)
{
    m_wantsVisible = isVisible;
    if (!m_panel)
        return;
    if (isVisible)
        m_panel->show();
    else
        m_panel->hide();
}

void AuthSuccessPanelPresenter::attach(FloatingPanel* panel)
{
    m_panel = panel;
    if (m_wantsVisible && m_panel)
        m_panel->show();
}

void AuthSuccessPanelPresenter::show(const QString& message)
{
    // messageChanged fires only on a real change, so an identical message does not re-evaluate QML
    // bindings.
    if (m_message != message) {
        m_message = message;
        emit messageChanged();
    }
    // The wish is kept even without a panel, so attach can honour it.
    m_wantsVisible = true;
    if (m_panel)
        m_panel->show();
}

void AuthSuccessPanelPresenter::hide()
{
    m_wantsVisible = false;
    if (m_panel)
        m_panel->hide();
}

} // namespace kestrova
