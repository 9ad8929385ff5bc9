/*
 * Opens a file with the desktop's default handler for its MIME type, or shows it in its folder
 * when xdg-mime names no handler. Showing in the folder asks the session bus's FileManager1
 * service to select the item. It falls back to opening the parent folder through the shared opener
 * when the bus is down or the call ends in an error.
 */
#include "model/updates/SystemFilePresenter.h"

#include "foundation/AppLogger.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QProcess>
#include <QStandardPaths>

namespace kestrova {

namespace {

// Bounds both the blocking xdg-mime query and the asynchronous ShowItems call.
constexpr int kQueryTimeoutMs = 5000;

} // namespace

SystemFilePresenter::SystemFilePresenter(std::shared_ptr<WorkspaceOpening> opener, QDBusConnection bus)
    : m_opener(std::move(opener))
    , m_bus(std::move(bus))
{
}

QString SystemFilePresenter::defaultHandlerForType(const QString& mimeType)
{
    const QString tool = QStandardPaths::findExecutable(QStringLiteral("xdg-mime"));
    if (tool.isEmpty() || mimeType.isEmpty())
        return {};
    QProcess process;
    process.start(tool, {QStringLiteral("query"), QStringLiteral("default"), mimeType});
    if (!process.waitForFinished(kQueryTimeoutMs)) {
        // On timeout the query is killed and reaped before returning, so no child process outlives
        // the local QProcess.
        process.kill();
        process.waitForFinished();
        return {};
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return {};
    // The trailing newline is trimmed; empty output means no handler, which sends openFile to
    // showInFolder.
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

void SystemFilePresenter::openFile(const QString& path)
{
    const QString type = QMimeDatabase().mimeTypeForFile(path).name();
    const QString handler = defaultHandlerForType(type);
    if (handler.isEmpty()) {
        AppLogger::info(AppLogger::Category::Updates,
            QStringLiteral("No application opens ") + type + QStringLiteral("; showing ") + path + QStringLiteral(" in its folder."));
        showInFolder(path);
        return;
    }
    // The handler name is only tested for presence: the file is opened by URL through the opener,
    // not by launching that handler.
    if (m_opener)
        m_opener->open(QUrl::fromLocalFile(path));
}

void SystemFilePresenter::showInFolder(const QString& path)
{
    const QString folder = QFileInfo(path).absolutePath();
    // The lambda holds its own copy of the shared opener, not this, so the fallback can still run
    // after the presenter is gone.
    auto opener = m_opener;
    auto openFolder = [opener, folder] {
        if (opener)
            opener->open(QUrl::fromLocalFile(folder));
    };
    if (!m_bus.isConnected()) {
        openFolder();
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.FileManager1"),
        QStringLiteral("/org/freedesktop/FileManager1"), QStringLiteral("org.freedesktop.FileManager1"),
        QStringLiteral("ShowItems"));
    // ShowItems takes a list of item URIs and a startup id, left empty here.
    call.setArguments({QStringList{QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded)}, QString()});
    // Asynchronous, so a slow or missing file manager never holds up the interface.
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call, kQueryTimeoutMs));
    // The watcher is its own context object and deletes itself after the reply, whether it
    // succeeded or failed.
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [openFolder](QDBusPendingCallWatcher* w) {
        if (w->isError())
            openFolder();
        w->deleteLater();
    });
}

} // namespace kestrova
