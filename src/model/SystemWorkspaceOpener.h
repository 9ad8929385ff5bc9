#pragma once

#include "model/ModelCollaborators.h"

namespace kestrova {

// QDesktopServices when a GUI application object exists; otherwise (headless
// service) "xdg-open" with the address as its only argument, never through a shell.
class SystemWorkspaceOpener : public WorkspaceOpening {
public:
    void open(const QUrl& url) override;
};

// A native folder chooser; nothing when cancelled or when there is no display.
class SystemOutputDirectoryChooser : public OutputDirectoryChoosing {
public:
    std::optional<QString> chooseDirectory(const QString& startDirectory) override;
};

} // namespace kestrova
