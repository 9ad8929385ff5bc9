/*
 * Adapts the model for the QML side: the name and version come from the model's configuration, and
 * the model's microphone list and upload queue are turned into lists of maps. QML button presses
 * go to the model or to the callbacks set on the public fields. The model is held through a
 * QPointer, so once it is null or destroyed each getter falls back to a default and each action
 * does nothing. List change signals are relayed from the model, while the dark appearance is
 * pushed in through setDarkAppearance.
 */
#include "ui/InterfaceBridge.h"

#include "foundation/AppLogger.h"
#include "model/AppModel.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QTimer>

namespace kestrova {

InterfaceBridge::InterfaceBridge(AppModel* model, QObject* parent)
    : QObject(parent)
    , m_model(model)
{
    // Without a model nothing is connected, so both list properties never announce changes. The
    // model's signals are relayed as they are, and QML then rereads the whole list.
    if (model) {
        connect(model, &AppModel::availableMicrophonesChanged, this, &InterfaceBridge::microphoneOptionsChanged);
        connect(model->uploads(), &UploadPipeline::pendingUploadsChanged, this, &InterfaceBridge::pendingUploadRowsChanged);
    }
}

QString InterfaceBridge::appDisplayName() const
{
    return m_model ? m_model->configuration().appDisplayName : QStringLiteral("Kestrova");
}

QString InterfaceBridge::appVersion() const
{
    return m_model ? m_model->configuration().appVersion : QString();
}

QVariantList InterfaceBridge::microphoneOptions() const
{
    // The "default" entry is always first, even with no model; two detected devices give three
    // rows.
    QVariantList options{QVariantMap{{QStringLiteral("id"), QStringLiteral("default")}, {QStringLiteral("name"), QStringLiteral("System default")}}};
    if (m_model) {
        for (const MicrophoneDevice& device : m_model->availableMicrophones())
            options << QVariantMap{{QStringLiteral("id"), device.id}, {QStringLiteral("name"), device.name}};
    }
    return options;
}

QVariantList InterfaceBridge::pendingUploadRows() const
{
    QVariantList rows;
    if (!m_model)
        return rows;
    // One row per queued job. The session name is the last path component, so "/data/sessions/abc"
    // shows as "abc". A status outside the five cases leaves the label empty.
    for (const PendingUploadJob& job : m_model->pendingUploads()) {
        QString label;
        switch (job.status) {
        case PendingUploadStatus::PendingUpload: label = QStringLiteral("Waiting to upload"); break;
        case PendingUploadStatus::Processing: label = QStringLiteral("Processing"); break;
        case PendingUploadStatus::Blocked: label = QStringLiteral("Needs attention"); break;
        case PendingUploadStatus::Completed: label = QStringLiteral("Completed"); break;
        case PendingUploadStatus::Failed: label = QStringLiteral("Upload failed"); break;
        }
        rows << QVariantMap{{QStringLiteral("sessionName"), QFileInfo(job.sessionDirectoryPath).fileName()},
            {QStringLiteral("statusLabel"), label}, {QStringLiteral("durationText"), TrayStatus::formatDuration(job.audioDurationSeconds)}};
    }
    return rows;
}

void InterfaceBridge::setDarkAppearance(bool dark)
{
    // An unchanged value emits nothing, so bindings on darkAppearance are not re-evaluated
    // needlessly.
    if (m_darkAppearance == dark)
        return;
    m_darkAppearance = dark;
    emit darkAppearanceChanged();
}

void InterfaceBridge::dismissTrayAndRun(const QString& logLine, const QString& label, QJSValue action)
{
    if (!logLine.isEmpty())
        AppLogger::info(AppLogger::Category::Ui, logLine);
    AppLogger::info(AppLogger::Category::Ui,
        QStringLiteral("Dismissing menu bar panel presentation before follow-up: ") + label + QStringLiteral("."));
    dismissPanel();
    // The timer is owned by this bridge, so the follow-up is dropped if the bridge is destroyed
    // first. With the default of 100 ms, the action runs on a later event-loop turn after the
    // panel was asked to hide.
    QTimer::singleShot(followUpDelayMs, this, [label, action]() mutable {
        AppLogger::info(AppLogger::Category::Ui, QStringLiteral("Running tray follow-up action after dismiss: ") + label + QStringLiteral("."));
        // A non-callable value only produces the log line.
        if (action.isCallable())
            action.call();
    });
}

void InterfaceBridge::dismissPanel()
{
    // Does nothing until the desktop interface installs the callback.
    if (onDismissPanel)
        onDismissPanel();
}

void InterfaceBridge::openSettings()
{
    if (onOpenSettings)
        onOpenSettings();
}

void InterfaceBridge::quit()
{
    QCoreApplication::quit();
}

void InterfaceBridge::toggleRecording()
{
    if (m_model)
        m_model->toggleRecording();
}

void InterfaceBridge::retryPendingUploads()
{
    if (m_model)
        m_model->uploads()->retryNow();
}

void InterfaceBridge::openContactSupport()
{
    if (m_model)
        m_model->support()->openContactSupport(QStringLiteral("tray"));
}

} // namespace kestrova
