#pragma once

#include <QJSValue>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QVariantList>
#include <functional>

namespace kestrova {

class AppModel;

// What the QML reads besides the model: the display name, the appearance, the
// model's lists as rows, and the window-level operations (dismiss the panel,
// open settings, quit). Exposed to QML as `ui`.
class InterfaceBridge : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString appDisplayName READ appDisplayName CONSTANT)
    Q_PROPERTY(QString appVersion READ appVersion CONSTANT)
    Q_PROPERTY(bool darkAppearance READ darkAppearance NOTIFY darkAppearanceChanged)
    // The model's lists as QML-readable rows: {id, name} for the microphone
    // picker (first "System default"), {sessionName, statusLabel,
    // durationText} for the settings window's queue.
    Q_PROPERTY(QVariantList microphoneOptions READ microphoneOptions NOTIFY microphoneOptionsChanged)
    Q_PROPERTY(QVariantList pendingUploadRows READ pendingUploadRows NOTIFY pendingUploadRowsChanged)

public:
    explicit InterfaceBridge(AppModel* model, QObject* parent = nullptr);

    QString appDisplayName() const;
    QString appVersion() const;
    bool darkAppearance() const { return m_darkAppearance; }
    void setDarkAppearance(bool dark);
    QVariantList microphoneOptions() const;
    QVariantList pendingUploadRows() const;

    // Logs `logLine` (when given), hides the panel, and after 0.1 s runs `action`.
    Q_INVOKABLE void dismissTrayAndRun(const QString& logLine, const QString& label, QJSValue action);
    Q_INVOKABLE void dismissPanel();
    Q_INVOKABLE void openSettings();
    Q_INVOKABLE void quit();
    Q_INVOKABLE void toggleRecording();
    Q_INVOKABLE void retryPendingUploads();
    Q_INVOKABLE void openContactSupport();

    // Installed by the desktop interface.
    std::function<void()> onDismissPanel;
    std::function<void()> onOpenSettings;
    int followUpDelayMs = 100;

signals:
    void darkAppearanceChanged();
    void microphoneOptionsChanged();
    void pendingUploadRowsChanged();

private:
    QPointer<AppModel> m_model;
    bool m_darkAppearance = false;
};

} // namespace kestrova
