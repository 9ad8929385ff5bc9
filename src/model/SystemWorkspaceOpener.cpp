/*
 * Opens addresses on the desktop and asks for a folder through the platform's widgets. The route
 * depends on the kind of application object that exists: a GUI application opens URLs through
 * QDesktopServices, any other process launches xdg-open detached, and the folder chooser runs only
 * under a widgets application.
 */
#include "model/SystemWorkspaceOpener.h"

#include "foundation/AppLogger.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QProcess>

namespace kestrova {

void SystemWorkspaceOpener::open(const QUrl& url)
{
    if (!url.isValid())
        return;
    // qobject_cast gives null for a plain QCoreApplication, and that case falls through to
    // xdg-open.
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        if (!QDesktopServices::openUrl(url))
            AppLogger::warn(AppLogger::Category::Ui, QStringLiteral("Could not open ") + url.toString());
        return;
    }
    // The URL is one argument of xdg-open; QUrl's encoded form never starts with '-'.
    const QString target = url.toString(QUrl::FullyEncoded);
    // startDetached runs the program directly with an argument list, so the address is never
    // parsed by a shell.
    if (!QProcess::startDetached(QStringLiteral("xdg-open"), {target}))
        AppLogger::warn(AppLogger::Category::Ui, QStringLiteral("Could not open ") + target);
}

std::optional<QString> SystemOutputDirectoryChooser::chooseDirectory(const QString& startDirectory)
{
    // QFileDialog needs a QApplication, not only a QGuiApplication. Any other process returns
    // nothing instead of creating the dialog.
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
        return std::nullopt;
    QFileDialog dialog(nullptr, QString(), startDirectory);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    dialog.setLabelText(QFileDialog::Accept, QStringLiteral("Use Folder"));
    // exec blocks in a modal loop until the user accepts or cancels. An accepted dialog with no
    // selection is treated like a cancel.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    return dialog.selectedFiles().constFirst();
}

} // namespace kestrova
