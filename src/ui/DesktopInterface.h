#pragma once

#include "foundation/AppConfiguration.h"
#include "model/AppModelDependencies.h"
#include "ui/OverlayPanels.h"

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QUrl>
#include <memory>

namespace kestrova {

class AppModel;
class DesktopNotifications;
class InterfaceBridge;
class ReminderNotifications;
class TrayIconController;

// Where the interface's QML files are: the installed folder beside the
// executable's prefix when there is one, else the copy built into the binary.
QUrl qmlBaseUrl();

// True when the desktop draws dark; KESTROVA_APPEARANCE=dark|light overrides.
bool desktopPrefersDark();

// The whole desktop interface: the tray icon and its panel (or the panel as a
// plain window where there is no tray), the settings window and the floating
// prompts. Created before the model so its presenters can be handed in, then
// attached to the model.
class DesktopInterface : public QObject {
    Q_OBJECT
public:
    explicit DesktopInterface(const AppConfiguration& configuration, QObject* parent = nullptr);
    ~DesktopInterface() override;

    // Chooses how the windows are drawn; call before the application object
    // exists. QT_QUICK_BACKEND, when set, still decides.
    static void chooseRenderer();
    // The Wayland platform in a Wayland session (unless QT_QPA_PLATFORM says
    // otherwise); call before the application object exists.
    static void choosePlatform();

    // The notification service the reminder is also sent through; the
    // session bus's when none is set before attach().
    void setNotifications(std::shared_ptr<DesktopNotifications> notifications) { m_notifications = std::move(notifications); }

    // Puts the interface's presenters and the panel dismisser into `deps`.
    void installInto(AppModelDependencies& deps);
    // Shows the tray icon, then loads the windows once it is up. `useTray`
    // false loads them at once, for the panel to be shown as a normal window
    // instead (desktops without a tray).
    void attach(AppModel* model, bool useTray);
    // How long the windows wait for the icon to show before they load anyway.
    static constexpr int windowLoadingFallbackMs = 1000;

    // The panel next to the tray icon, or as a normal window without a tray.
    void showPanel();
    void togglePanelAt(const QRect& iconGeometry);
    void hidePanel();
    void openSettings();

    // Created with the first window.
    QQmlEngine& engine()
    {
        if (!m_engine)
            m_engine = std::make_unique<QQmlEngine>();
        return *m_engine;
    }
    QQuickWindow* panelWindow() const { return m_panel; }
    QQuickWindow* settingsWindow() const { return m_settings; }
    FloatingPanel* actionOverlay() const { return m_actionOverlay; }
    FloatingPanel* authSuccessNotice() const { return m_authSuccessPanel; }
    TrayIconController* tray() const { return m_tray.get(); }
    InterfaceBridge* bridge() const { return m_bridge; }
    bool usesTray() const { return m_useTray; }

    // A QML window built from `file` (relative to qmlBaseUrl()) with the
    // interface's context objects; nullptr (and a log line) when it fails.
    QQuickWindow* createWindow(const QString& file, const QVariantMap& properties = {});

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void placePanelNear(const QRect& iconGeometry);
    void loadWindowsLater();
    void loadPanel();
    void loadFloatingPanels();
    void applyAppearance();

    AppConfiguration m_configuration;
    std::unique_ptr<QQmlEngine> m_engine;
    QPointer<AppModel> m_model;
    InterfaceBridge* m_bridge = nullptr;
    OverlayPromptView* m_promptView = nullptr;
    std::shared_ptr<ReminderPanelPresenter> m_reminderPresenter;
    std::shared_ptr<AuthSuccessPanelPresenter> m_authSuccessPresenter;
    std::shared_ptr<MenuBarWindowDismissing> m_dismisser;
    QPointer<QQuickWindow> m_panel;
    QPointer<QQuickWindow> m_settings;
    QPointer<FloatingPanel> m_actionOverlay;
    QPointer<FloatingPanel> m_authSuccessPanel;
    std::unique_ptr<TrayIconController> m_tray;
    std::shared_ptr<DesktopNotifications> m_notifications;
    ReminderNotifications* m_reminderNotifications = nullptr;
    bool m_useTray = false;
    bool m_windowsPending = false;
    bool m_panelFailed = false;
    QElapsedTimer m_hiddenByDeactivation;
};

} // namespace kestrova
