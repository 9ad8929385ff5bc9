/*
 * Mirrors the application model in a system tray icon: the constructor builds a fixed menu once
 * and connects five model change signals to refresh(), which rewrites the icon, tooltip and menu
 * texts from the model's current state. Menu actions reach the model through a QPointer, so they
 * do nothing once the model is gone.
 */
#include "app/TrayController.h"

#include "model/AppModel.h"

#include <QApplication>
#include <QIcon>
#include <QPainter>
#include <QPixmap>

namespace kestrova {

namespace {

QIcon trayIcon(bool recording)
{
    // A 32-pixel disc, red while recording and grey otherwise, with a white outline on a
    // transparent background.
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(Qt::white, 3));
    painter.setBrush(recording ? QColor(220, 40, 40) : QColor(90, 90, 90));
    painter.drawEllipse(4, 4, 24, 24);
    return QIcon(pixmap);
}

} // namespace

TrayController::TrayController(AppModel* model, QObject* parent)
    : QObject(parent)
    , m_model(model)
{
    m_status = m_menu.addAction(QString());
    // A disabled action serves as a read-only line showing the status text.
    m_status->setEnabled(false);
    m_toggle = m_menu.addAction(QString(), this, [this] {
        if (m_model)
            m_model->toggleRecording();
    });
    m_menu.addAction(QStringLiteral("Open Recordings Folder"), this, [this] {
        if (m_model)
            m_model->openOutputDirectoryFromMenuBar();
    });
    m_menu.addSeparator();
    m_menu.addAction(QStringLiteral("Quit ") + model->configuration().appDisplayName, qApp, &QCoreApplication::quit);
    m_icon.setContextMenu(&m_menu);
    for (auto signal : {&AppModel::isRecordingChanged, &AppModel::isProcessingChanged,
             &AppModel::isStartingRecordingChanged, &AppModel::statusLineChanged, &AppModel::canStartRecordingChanged})
        connect(model, signal, this, &TrayController::refresh);
    refresh();
    m_icon.show();
}

void TrayController::refresh()
{
    if (!m_model)
        return;
    const bool recording = m_model->isRecording();
    m_icon.setIcon(trayIcon(recording));
    m_icon.setToolTip(m_model->configuration().appDisplayName + QStringLiteral(": ") + m_model->statusLine());
    m_status->setText(m_model->statusLine());
    m_toggle->setText(recording ? QStringLiteral("Stop recording") : QStringLiteral("Start recording"));
    // Stopping stays possible while recording even when canStartRecording() is false.
    m_toggle->setEnabled(recording || m_model->canStartRecording());
}

} // namespace kestrova
