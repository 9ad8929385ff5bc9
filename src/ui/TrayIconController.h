#pragma once

#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>

namespace kestrova {

class AppModel;

// The tray icon: the composed template icon (badge while recording), the
// display name as tooltip; a click asks for the panel next to the icon.
class TrayIconController : public QObject {
    Q_OBJECT
public:
    TrayIconController(AppModel* model, QObject* parent = nullptr);

    void setDarkAppearance(bool dark);
    QRect iconGeometry() const { return m_icon.geometry(); }
    QSystemTrayIcon& icon() { return m_icon; }

signals:
    void panelRequested(QRect iconGeometry);

private:
    void refresh();

    QPointer<AppModel> m_model;
    QSystemTrayIcon m_icon;
    bool m_dark = false;
};

} // namespace kestrova
