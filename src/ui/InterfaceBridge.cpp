#include "ui/InterfaceBridge.h"

#include "foundation/AppLogger.h"
#include "model/AppModel.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QMetaMethod>
#include <QMetaObject>

namespace kestrova {

namespace {

// Calls `method` on the first of `objects` that has it: operations move from
// the model to its concern objects without the interface changing.
bool invokeOnFirst(const QList<QObject*>& objects, const char* method, QGenericArgument argument = QGenericArgument())
{
    for (QObject* object : objects) {
        if (!object)
            continue;
        const QMetaObject* meta = object->metaObject();
        for (int i = 0; i < meta->methodCount(); ++i) {
            if (meta->method(i).name() == method)
                return QMetaObject::invokeMethod(object, method, argument);
        }
    }
    return false;
}

QObject* concern(AppModel* model, const char* name)
{
    return model ? model->property(name).value<QObject*>() : nullptr;
}

} // namespace

InterfaceBridge::InterfaceBridge(AppModel* model, QObject* parent)
    : QObject(parent)
    , m_model(model)
{
    m_elapsedTimer.setInterval(1000);
    connect(&m_elapsedTimer, &QTimer::timeout, this, &InterfaceBridge::refreshElapsed);
    if (model) {
        connect(model, &AppModel::isRecordingChanged, this, &InterfaceBridge::refreshElapsed);
        connect(model, &AppModel::recordingStartedAtChanged, this, &InterfaceBridge::refreshElapsed);
        connect(model, &AppModel::availableMicrophonesChanged, this, &InterfaceBridge::microphoneOptionsChanged);
        connect(model->uploads(), &UploadPipeline::pendingUploadsChanged, this, &InterfaceBridge::pendingUploadRowsChanged);
    }
    refreshElapsed();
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
            {QStringLiteral("statusLabel"), label}, {QStringLiteral("durationSeconds"), job.audioDurationSeconds}};
    }
    return rows;
}

void InterfaceBridge::setDarkAppearance(bool dark)
{
    if (m_darkAppearance == dark)
        return;
    m_darkAppearance = dark;
    emit darkAppearanceChanged();
}

void InterfaceBridge::refreshElapsed()
{
    const auto elapsed = m_model ? m_model->recordingElapsedSeconds() : std::nullopt;
    const double value = elapsed ? *elapsed : -1;
    if (elapsed && !m_elapsedTimer.isActive())
        m_elapsedTimer.start();
    else if (!elapsed)
        m_elapsedTimer.stop();
    if (value != m_elapsed) {
        m_elapsed = value;
        emit recordingElapsedSecondsChanged();
    }
}

void InterfaceBridge::dismissTrayAndRun(const QString& logLine, const QString& label, QJSValue action)
{
    if (!logLine.isEmpty())
        AppLogger::info(AppLogger::Category::Ui, logLine);
    AppLogger::info(AppLogger::Category::Ui,
        QStringLiteral("Dismissing menu bar panel presentation before follow-up: ") + label + QStringLiteral("."));
    dismissPanel();
    QTimer::singleShot(followUpDelayMs, this, [label, action]() mutable {
        AppLogger::info(AppLogger::Category::Ui, QStringLiteral("Running tray follow-up action after dismiss: ") + label + QStringLiteral("."));
        if (action.isCallable())
            action.call();
    });
}

void InterfaceBridge::dismissPanel()
{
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
    invokeOnFirst({concern(m_model, "support"), m_model}, "openContactSupport", Q_ARG(QString, QStringLiteral("tray")));
}

} // namespace kestrova
