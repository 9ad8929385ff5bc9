#pragma once

#include <QString>
#include <QUrl>
#include <functional>
#include <optional>

namespace kestrova {

// Opens a file or web address with the desktop's default handler.
class WorkspaceOpening {
public:
    virtual ~WorkspaceOpening() = default;
    virtual void open(const QUrl& url) = 0;
};

// Hides the tray panel window if one is shown (before a modal notice).
class MenuBarWindowDismissing {
public:
    virtual ~MenuBarWindowDismissing() = default;
    virtual void dismiss() = 0;
};

// The modal folder chooser behind chooseOutputDirectory(); nothing when cancelled.
class OutputDirectoryChoosing {
public:
    virtual ~OutputDirectoryChoosing() = default;
    virtual std::optional<QString> chooseDirectory(const QString& startDirectory) = 0;
};

// Speech detection on the system audio, used by the call reminder.
class AudioActivityMonitoring {
public:
    virtual ~AudioActivityMonitoring() = default;
    std::function<void(bool)> onSpeechActivityChanged;
    virtual void start() = 0;
    virtual void stop() = 0;
};

// Shows or hides the floating prompt panel.
class ReminderPresenting {
public:
    virtual ~ReminderPresenting() = default;
    virtual void update(bool isVisible) = 0;
};

// Shows the sign-in success notice.
class AuthSuccessPresenting {
public:
    virtual ~AuthSuccessPresenting() = default;
    virtual void show(const QString& message) = 0;
    virtual void hide() = 0;
};

// Inert implementations for desktops or builds without the real component.
class NoopMenuBarWindowDismisser : public MenuBarWindowDismissing {
public:
    void dismiss() override { }
};

class NoopAudioActivityMonitor : public AudioActivityMonitoring {
public:
    void start() override { }
    void stop() override { }
};

class NoopReminderPresenter : public ReminderPresenting {
public:
    void update(bool) override { }
};

class NoopAuthSuccessPresenter : public AuthSuccessPresenting {
public:
    void show(const QString&) override { }
    void hide() override { }
};

} // namespace kestrova
