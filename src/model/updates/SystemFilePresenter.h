#pragma once

#include "model/ModelCollaborators.h"
#include "model/updates/AppUpdateAlertPresenting.h"

#include <QDBusConnection>
#include <memory>

namespace kestrova {

// Opens a file with the handler the desktop has for its type (asked of
// `xdg-mime query default <type>`); a type without one, like an AppImage,
// is shown in its folder instead. Showing in the folder asks the file manager
// (org.freedesktop.FileManager1.ShowItems) to select the file and, when no
// file manager answers, opens the folder itself.
class SystemFilePresenter : public FilePresenting {
public:
    explicit SystemFilePresenter(std::shared_ptr<WorkspaceOpening> opener,
        QDBusConnection bus = QDBusConnection::sessionBus());

    void openFile(const QString& path) override;
    void showInFolder(const QString& path) override;

    // The desktop entry that opens `mimeType`, empty when none (or no xdg-mime).
    static QString defaultHandlerForType(const QString& mimeType);

private:
    std::shared_ptr<WorkspaceOpening> m_opener;
    QDBusConnection m_bus;
};

} // namespace kestrova
