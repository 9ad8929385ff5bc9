#include "ui/DesktopInterface.h"

#include "foundation/AppLogger.h"
#include "foundation/StartupTrace.h"
#include "model/AppModel.h"
#include "platform/linux/DesktopNotifications.h"
#include "ui/InterfaceBridge.h"
#include "ui/MeetingNoteDialog.h"
#include "ui/ReminderNotifications.h"
#include "ui/TrayIconController.h"
#include "ui/WaylandWindows.h"

#include <QCoreApplication>
#include <cstdio>
#include <QCursor>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QPalette>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QQuickStyle>
#include <QScreen>
#include <QTimer>

namespace kestrova {

namespace {

// Hides the panel before a modal notice or dialog, at once and on the next turn.
class PanelDismisser : public MenuBarWindowDismissing {
public:
    explicit PanelDismisser(DesktopInterface* ui) : m_ui(ui) { }
    void dismiss() override
    {
        requestClose();
        QPointer<DesktopInterface> ui = m_ui;
        QTimer::singleShot(0, [this, ui] {
            if (ui)
                requestClose();
        });
    }

private:
    void requestClose()
    {
        QQuickWindow* window = m_ui ? m_ui->panelWindow() : nullptr;
        if (!window || !window->isVisible())
            return;
        window->hide();
        AppLogger::info(AppLogger::Category::Ui,
            QStringLiteral("Requested hide for tray window titled '%1' class=%2 level=%3.")
                .arg(window->title(), QString::fromLatin1(window->metaObject()->className()))
                .arg(window->flags().testFlag(Qt::WindowStaysOnTopHint) ? 3 : 0));
    }
    QPointer<DesktopInterface> m_ui;
};

} // namespace

QUrl qmlBaseUrl()
{
    const QString installed = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("../share/kestrova/qml"));
    if (QFileInfo::exists(installed + QStringLiteral("/Panel.qml")))
        return QUrl::fromLocalFile(QDir::cleanPath(installed) + QLatin1Char('/'));
    return QUrl(QStringLiteral("qrc:/kestrova/qml/"));
}

bool desktopPrefersDark()
{
    const QByteArray forced = qgetenv("KESTROVA_APPEARANCE");
    if (forced == "dark")
        return true;
    if (forced == "light")
        return false;
    return QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
}

DesktopInterface::DesktopInterface(const AppConfiguration& configuration, QObject* parent)
    : QObject(parent)
    , m_configuration(configuration)
    , m_reminderPresenter(std::make_shared<ReminderPanelPresenter>())
    , m_authSuccessPresenter(std::make_shared<AuthSuccessPanelPresenter>())
    , m_dismisser(std::make_shared<PanelDismisser>(this))
{
    // The style can only be chosen before the first window loads.
    static bool styleChosen = false;
    if (!styleChosen && qEnvironmentVariableIsEmpty("QT_QUICK_CONTROLS_STYLE"))
        QQuickStyle::setStyle(QStringLiteral("Fusion"));
    styleChosen = true;
    qApp->installEventFilter(this);
}

DesktopInterface::~DesktopInterface()
{
    qApp->removeEventFilter(this);
    m_tray.reset();
    if (m_panel) {
        disconnect(m_panel, nullptr, this, nullptr);
        if (m_panel->isVisible() && m_model)
            m_model->watchElapsedTime(false);
    }
    for (QQuickWindow* window : {m_panel.data(), m_settings.data()})
        delete window;
    if (m_actionOverlay)
        delete m_actionOverlay->window();
    if (m_authSuccessPanel)
        delete m_authSuccessPanel->window();
}

void DesktopInterface::chooseRenderer()
{
    // A few small, mostly hidden windows: the software renderer draws them in a
    // few milliseconds and keeps the graphics driver (with a software OpenGL,
    // its compiler alone is tens of megabytes) out of an app that runs all day.
    if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND") && qEnvironmentVariableIsEmpty("QSG_RHI_BACKEND"))
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
}

void DesktopInterface::choosePlatform()
{
    // Under XWayland the tray hosts of KDE and wlroots desktops are not always
    // seen, and floating windows are placed differently.
    const QByteArray platform = preferredPlatform(
        qgetenv("QT_QPA_PLATFORM"), qgetenv("WAYLAND_DISPLAY"), qgetenv("XDG_SESSION_TYPE"));
    if (!platform.isEmpty())
        qputenv("QT_QPA_PLATFORM", platform);
}

void DesktopInterface::installInto(AppModelDependencies& deps)
{
    deps.reminderPresenter = m_reminderPresenter;
    deps.authSuccessPresenter = m_authSuccessPresenter;
    deps.menuBarWindowDismisser = m_dismisser;
    deps.meetingNotePrompter = std::make_shared<QmlMeetingNotePrompter>(this);
}

QQuickWindow* DesktopInterface::createWindow(const QString& file, const QVariantMap& properties)
{
    QQmlComponent component(&engine(), qmlBaseUrl().resolved(QUrl(file)));
    if (!component.isReady()) {
        // Creating from a component with errors crashes in this Qt version.
        fprintf(stderr, "Cannot load %s: %s\n", qPrintable(file), qPrintable(component.errorString()));
        AppLogger::error(AppLogger::Category::Ui,
            QStringLiteral("Cannot load interface file ") + file + QStringLiteral(": ") + component.errorString().trimmed());
        return nullptr;
    }
    QVariantMap initial = properties;
    initial.insert(QStringLiteral("model"), QVariant::fromValue<QObject*>(m_model));
    initial.insert(QStringLiteral("ui"), QVariant::fromValue<QObject*>(m_bridge));
    QObject* object = component.createWithInitialProperties(initial);
    auto* window = qobject_cast<QQuickWindow*>(object);
    if (!window) {
        fprintf(stderr, "Cannot load %s: %s\n", qPrintable(file), qPrintable(component.errorString()));
        AppLogger::error(AppLogger::Category::Ui,
            QStringLiteral("Cannot load interface file ") + file + QStringLiteral(": ") + component.errorString().trimmed());
        delete object;
        return nullptr;
    }
    return window;
}

void DesktopInterface::attach(AppModel* model, bool useTray)
{
    m_model = model;
    m_useTray = useTray;
    m_bridge = new InterfaceBridge(model, this);
    m_promptView = new OverlayPromptView(model, this);
    m_bridge->onDismissPanel = [this] { hidePanel(); };
    m_bridge->onOpenSettings = [this] { openSettings(); };
    m_authSuccessPresenter->onDismiss = [this] {
        // The account sync owns the notice's message; the close control always takes the panel away.
        if (m_model)
            m_model->accountSync()->dismissAuthSuccessNotice();
        m_authSuccessPresenter->hide();
    };
    applyAppearance();

    if (!useTray) {
        loadPanel();
        loadFloatingPanels();
        AppLogger::info(AppLogger::Category::Ui,
            QStringLiteral("No system tray is available; the panel opens as a window when ") + m_configuration.appDisplayName
                + QStringLiteral(" is started again."));
        return;
    }
    // The icon first: compiling the windows takes longer than everything
    // before it. They follow once the icon is up (or after a while, where the
    // icon is no window of ours), each in a turn of its own. A click sooner
    // loads the panel at once; a prompt sooner shows once its window is there.
    m_tray = std::make_unique<TrayIconController>(model);
    m_tray->setDarkAppearance(m_bridge->darkAppearance());
    connect(m_tray.get(), &TrayIconController::panelRequested, this, &DesktopInterface::togglePanelAt);
    StartupTrace::mark("tray icon requested");
    m_windowsPending = true;
    QTimer::singleShot(windowLoadingFallbackMs, this, [this] { loadWindowsLater(); });
}

void DesktopInterface::loadWindowsLater()
{
    if (!m_windowsPending)
        return;
    m_windowsPending = false;
    QTimer::singleShot(0, this, [this] {
        loadPanel();
        QTimer::singleShot(0, this, [this] { loadFloatingPanels(); });
    });
}

void DesktopInterface::loadPanel()
{
    if (m_panel || m_panelFailed)
        return;
    m_panel = createWindow(QStringLiteral("Panel.qml"));
    if (!m_panel) {
        m_panelFailed = true;
        return;
    }
    StartupTrace::mark("panel loaded");
    if (m_useTray)
        m_panel->setFlags(Qt::Tool | Qt::FramelessWindowHint);
    // A tiling compositor would stretch the panel over the screen; one of
    // fixed size it floats at the panel's own size.
    if (isWaylandPlatform())
        holdFixedSizeOfContent(m_panel);
    // The open panel is the live reader of the elapsed time; closed, nothing ticks.
    connect(m_panel, &QWindow::visibleChanged, this, [this](bool visible) {
        if (m_model)
            m_model->watchElapsedTime(visible);
    });
    connect(m_panel, &QWindow::activeChanged, this, [this] {
        // A click anywhere else takes the focus away: the panel goes, like a menu.
        if (m_useTray && m_panel && !m_panel->isActive() && m_panel->isVisible()) {
            m_panel->hide();
            m_hiddenByDeactivation.start();
        }
    });
}

void DesktopInterface::loadFloatingPanels()
{
    if (m_actionOverlay)
        return;
    QQuickWindow* overlay = createWindow(QStringLiteral("ActionOverlay.qml"),
        {{QStringLiteral("prompt"), QVariant::fromValue<QObject*>(m_promptView)}});
    m_actionOverlay = new FloatingPanel(overlay, QStringLiteral("Action overlay"), QSize(388, 136), this);
    QQuickWindow* notice = createWindow(QStringLiteral("AuthSuccessNotice.qml"),
        {{QStringLiteral("presenter"), QVariant::fromValue<QObject*>(m_authSuccessPresenter.get())}});
    m_authSuccessPanel = new FloatingPanel(notice, QStringLiteral("Auth success panel"), QSize(388, 94), this);
    if (!m_notifications) {
        m_notifications = std::make_shared<DesktopNotifications>();
        m_notifications->setApplicationName(m_configuration.appDisplayName);
        m_notifications->setApplicationIcon(QStringLiteral("kestrova"));
    }
    if (m_notifications->isAvailable())
        m_reminderNotifications = new ReminderNotifications(m_model, m_notifications, this);
    // A prompt or notice asked for before now shows as these attach.
    m_reminderPresenter->attach(m_actionOverlay);
    m_authSuccessPresenter->attach(m_authSuccessPanel);
    StartupTrace::mark("floating panels loaded");
}

void DesktopInterface::applyAppearance()
{
    const bool dark = desktopPrefersDark();
    if (m_bridge)
        m_bridge->setDarkAppearance(dark);
    if (m_tray)
        m_tray->setDarkAppearance(dark);
}

bool DesktopInterface::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange)
        applyAppearance();
    // The tray host shows the icon by embedding the icon's own small window; its first paint is the moment it shows.
    if (m_windowsPending && event->type() == QEvent::Paint
        && qstrcmp(watched->metaObject()->className(), "QSystemTrayIconSys") == 0) {
        StartupTrace::mark("tray icon shown");
        loadWindowsLater();
    }
    return QObject::eventFilter(watched, event);
}

void DesktopInterface::togglePanelAt(const QRect& iconGeometry)
{
    loadPanel();
    if (!m_panel)
        return;
    // The click that took the focus away already closed it: leave it closed.
    if (m_panel->isVisible() || (m_hiddenByDeactivation.isValid() && m_hiddenByDeactivation.elapsed() < 300)) {
        m_hiddenByDeactivation.invalidate();
        hidePanel();
        return;
    }
    // A Wayland client cannot place its windows: the compositor does.
    if (!isWaylandPlatform())
        placePanelNear(iconGeometry);
    // How long a click takes to show something; the bench reads this line.
    auto clicked = std::make_shared<QElapsedTimer>();
    clicked->start();
    auto once = std::make_shared<QMetaObject::Connection>();
    // Signalled from the render thread, so a second frame may already be queued: log the first only.
    *once = connect(m_panel, &QQuickWindow::afterFrameEnd, this, [clicked, once] {
        if (!clicked->isValid())
            return;
        disconnect(*once);
        AppLogger::info(AppLogger::Category::Ui,
            QStringLiteral("Tray panel drawn %1 ms after the click.").arg(clicked->nsecsElapsed() / 1e6, 0, 'f', 1));
        clicked->invalidate();
    });
    m_panel->show();
    m_panel->raise();
    m_panel->requestActivate();
}

void DesktopInterface::showPanel()
{
    loadPanel();
    if (!m_panel)
        return;
    if (m_useTray && m_tray) {
        if (!m_panel->isVisible())
            togglePanelAt(m_tray->iconGeometry());
        return;
    }
    m_panel->show();
    m_panel->raise();
    m_panel->requestActivate();
}

void DesktopInterface::hidePanel()
{
    if (m_panel && m_panel->isVisible())
        m_panel->hide();
}

void DesktopInterface::placePanelNear(const QRect& iconGeometry)
{
    const QPoint anchor = iconGeometry.isValid() ? iconGeometry.center() : QCursor::pos();
    QScreen* screen = QGuiApplication::screenAt(anchor);
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 1440, 900);
    const QSize size(m_panel->width(), m_panel->height());
    const QRect icon = iconGeometry.isValid() ? iconGeometry : QRect(anchor, QSize(1, 1));
    // Below an icon in the top half of the screen, above one in the bottom half.
    int y = icon.center().y() < area.center().y() ? icon.bottom() + 6 : icon.top() - 6 - size.height();
    int x = icon.center().x() - size.width() / 2;
    x = std::clamp(x, area.left() + 8, std::max(area.left() + 8, area.right() - 8 - size.width()));
    y = std::clamp(y, area.top() + 8, std::max(area.top() + 8, area.bottom() - 8 - size.height()));
    m_panel->setPosition(x, y);
}

void DesktopInterface::openSettings()
{
    AppLogger::info(AppLogger::Category::Ui, QStringLiteral("Preparing settings presentation from tray."));
    // Also when the window is already open, so it never shows a stale microphone list.
    if (m_model) {
        m_model->refreshMicrophones();
        m_model->settingsDidAppear();
    }
    if (!m_settings)
        m_settings = createWindow(QStringLiteral("SettingsWindow.qml"));
    if (!m_settings)
        return;
    m_settings->show();
    m_settings->raise();
    m_settings->requestActivate();
    QPointer<QQuickWindow> settings = m_settings;
    QTimer::singleShot(150, this, [settings] {
        if (settings && settings->isVisible()) {
            settings->raise();
            settings->requestActivate();
            AppLogger::info(AppLogger::Category::Ui, QStringLiteral("Settings window brought to front."));
        } else {
            AppLogger::warn(AppLogger::Category::Ui,
                QStringLiteral("Settings button clicked, but no visible settings-capable window was found."));
        }
    });
}

} // namespace kestrova
