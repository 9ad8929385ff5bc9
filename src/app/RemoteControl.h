#pragma once

#include "app/CommandLine.h"

#include <QDBusConnection>
#include <QDBusVirtualObject>
#include <QPointer>
#include <QTextStream>
#include <functional>

namespace kestrova {

class AppModel;

// Where the running instance listens on the user's session bus; all three
// are derived from the bundle identifier.
struct RemoteControlNames {
    QString service;   // "com.corvanlab.kestrova"
    QString path;      // "/com/corvanlab/kestrova"
    QString interface; // "com.corvanlab.kestrova.RemoteControl"

    static RemoteControlNames forBundleIdentifier(const QString& bundleIdentifier);
};

// The state, status line and queue summary, as `kestrova status` prints them.
QString remoteStatusReport(const AppModel& model);

// The running instance's side: answers ToggleRecording, StartRecording,
// StopRecording (each replying once the flow has finished, with whether it
// succeeded and the status line), Status and OpenURL. The session bus only
// lets the same user's processes talk to it.
class RemoteControlServer : public QDBusVirtualObject {
    Q_OBJECT
public:
    RemoteControlServer(AppModel* model, RemoteControlNames names, QObject* parent = nullptr);
    ~RemoteControlServer() override;

    // Registers the object, then claims the service name. False (with the
    // reason) when another instance already holds the name or there is no bus.
    bool registerOn(QDBusConnection bus, QString* error);

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;
    QString introspect(const QString& path) const override;

    // ShowPanel: the executable started again while this instance runs.
    std::function<void()> onShowPanel;

private:
    QPointer<AppModel> m_model;
    RemoteControlNames m_names;
    std::optional<QDBusConnection> m_bus;
};

// True when an instance already holds the service name on `bus`.
bool isRemoteInstanceRunning(const QDBusConnection& bus, const RemoteControlNames& names);

// The invoking side: sends `request` to the running instance, prints its
// answer to `out` (problems to `err`) and returns the process exit code.
int runRemoteCommand(const CommandLineRequest& request, const QDBusConnection& bus, const RemoteControlNames& names,
    QTextStream& out, QTextStream& err);

} // namespace kestrova
