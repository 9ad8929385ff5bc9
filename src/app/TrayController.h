#pragma once

#include <QAction>
#include <QMenu>
#include <QPointer>
#include <QSystemTrayIcon>

namespace kestrova {

class AppModel;

// A small tray icon for desktops that have a tray: start or stop recording,
// the status line, the recordings folder, quit.
class TrayController : public QObject {
    Q_OBJECT
public:
    explicit TrayController(AppModel* model, QObject* parent = nullptr);

private:
    void refresh();

    QPointer<AppModel> m_model;
    QSystemTrayIcon m_icon;
    QMenu m_menu;
    QAction* m_status = nullptr;
    QAction* m_toggle = nullptr;
};

} // namespace kestrova
