/*
 * Keeps a system tray icon in step with the model. Whenever recording starts or stops, the status
 * line changes, or the appearance flips, it recomposes the icon at several pixel scales and
 * rewrites the tooltip. A click on the icon is forwarded as a request for the panel at the icon's
 * geometry.
 */
#include "ui/TrayIconController.h"

#include "model/AppModel.h"
#include "ui/MenuBarIconComposer.h"

#include <QGuiApplication>
#include <QIcon>
#include <QPixmap>
#include <QScreen>

namespace kestrova {

TrayIconController::TrayIconController(AppModel* model, QObject* parent)
    : QObject(parent)
    , m_model(model)
{
    connect(model, &AppModel::isRecordingChanged, this, &TrayIconController::refresh);
    connect(model, &AppModel::statusLineChanged, this, &TrayIconController::refresh);
    connect(&m_icon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // Single, double and context clicks all request the same panel; other activation reasons
        // do nothing.
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick
            || reason == QSystemTrayIcon::Context)
            emit panelRequested(m_icon.geometry());
    });
    refresh();
    m_icon.show();
}

void TrayIconController::setDarkAppearance(bool dark)
{
    if (m_dark == dark)
        return;
    m_dark = dark;
    refresh();
}

void TrayIconController::refresh()
{
    // Once the model is gone, the icon keeps its last image and tooltip.
    if (!m_model)
        return;
    // One pixmap per scale of the attached screens, so the tray picks a sharp one.
    QIcon icon;
    // The scales are 1, each screen's ratio, then 2 and 4, without duplicates. Screens at 1 and
    // 1.5 give 1, 1.5, 2 and 4.
    QList<qreal> scales{1.0};
    for (QScreen* screen : QGuiApplication::screens()) {
        if (!scales.contains(screen->devicePixelRatio()))
            scales << screen->devicePixelRatio();
    }
    for (const qreal scale : {2.0, 4.0}) {
        if (!scales.contains(scale))
            scales << scale;
    }
    for (const qreal scale : scales) {
        // The template is read from the resources again for each scale on each refresh.
        const QImage base = MenuBarIconComposer::loadTemplateIcon(scale);
        QImage composed = MenuBarIconComposer::image(base, m_model->isRecording(), m_dark, scale);
        // With ratio 1, each pixmap enters the icon at its pixel size, for example 36 x 36 at
        // scale 2.
        composed.setDevicePixelRatio(1);
        icon.addPixmap(QPixmap::fromImage(composed));
    }
    m_icon.setIcon(icon);
    const QString name = m_model->configuration().appDisplayName;
    m_icon.setToolTip(name + QStringLiteral(" \u2014 ") + (m_model->isRecording() ? QStringLiteral("Recording active") : QStringLiteral("Ready")));
}

} // namespace kestrova
