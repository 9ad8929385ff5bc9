#pragma once

#include "model/ModelCollaborators.h"

#include <QObject>
#include <QPointer>
#include <QQuickWindow>
#include <functional>

namespace kestrova {

class AppModel;

// The floating prompt as the action overlay shows it, read from the model
// whenever its prompt changes. Exposed to QML as `prompt`.
class OverlayPromptView : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool present READ present NOTIFY changed)
    Q_PROPERTY(QString kind READ kind NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString detail READ detail NOTIFY changed)
    Q_PROPERTY(QString primaryActionTitle READ primaryActionTitle NOTIFY changed)
    Q_PROPERTY(QString secondaryActionTitle READ secondaryActionTitle NOTIFY changed)
    Q_PROPERTY(QString glyph READ glyph NOTIFY changed)
    Q_PROPERTY(QString tone READ tone NOTIFY changed)
public:
    explicit OverlayPromptView(AppModel* model, QObject* parent = nullptr);

    bool present() const;
    // "startRecording", "recordingSaved", "recordingStoppedByDurationLimit", "recordingInterrupted".
    QString kind() const;
    QString title() const;
    QString detail() const;
    QString primaryActionTitle() const;
    QString secondaryActionTitle() const;
    QString glyph() const;
    // The palette colour of the glyph: "accent", "success" or "warning".
    QString tone() const;

    Q_INVOKABLE void primaryAction();
    Q_INVOKABLE void secondaryAction();

signals:
    void changed();

private:
    QPointer<AppModel> m_model;
};

// Places a floating panel: its right edge 16 points left of the screen's
// usable area, its top 12 points below it.
QRect floatingPanelFrame(const QRect& availableGeometry, const QSize& size);

// Shows a QML window as an always-on-top, focus-neutral tool window at the
// top right of the screen. `logPrefix` names it in the log ("Action overlay").
class FloatingPanel : public QObject {
    Q_OBJECT
public:
    FloatingPanel(QQuickWindow* window, QString logPrefix, QSize minimumSize, QObject* parent = nullptr);
    void show();
    void hide();
    bool isVisible() const { return m_window && m_window->isVisible(); }
    QQuickWindow* window() const { return m_window; }

private:
    QPointer<QQuickWindow> m_window;
    QString m_logPrefix;
    QSize m_minimumSize;
};

// The model's seams to the two floating panels. Created before the model
// exists; they act once the desktop interface has built the windows.
class ReminderPanelPresenter : public ReminderPresenting {
public:
    void attach(FloatingPanel* panel);
    void update(bool isVisible) override;

private:
    QPointer<FloatingPanel> m_panel;
    bool m_wantsVisible = false;
};

class AuthSuccessPanelPresenter : public QObject, public AuthSuccessPresenting {
    Q_OBJECT
    Q_PROPERTY(QString message READ message NOTIFY messageChanged)
public:
    void attach(FloatingPanel* panel);
    void show(const QString& message) override;
    void hide() override;
    QString message() const { return m_message; }
    // The notice's close control; the desktop interface points it at the model.
    Q_INVOKABLE void dismiss()
    {
        if (onDismiss)
            onDismiss();
    }
    std::function<void()> onDismiss;

signals:
    void messageChanged();

private:
    QPointer<FloatingPanel> m_panel;
    QString m_message;
    bool m_wantsVisible = false;
};

} // namespace kestrova
