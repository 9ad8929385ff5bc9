/*
 * Composes the support e-mail through xdg-email and logs each step with the default mail
 * application and a description of every attachment. currentDefaultMailApp asks xdg-mime for the
 * mailto handler and locates its desktop file, and supportAttachmentEntries builds the
 * per-attachment text. open checks the recipient and the attachments before launching xdg-email,
 * then waits up to answerTimeoutMs. A process that has finished reports its exit status. One still
 * running counts as opened and logs its outcome only when it ends.
 */
#include "model/updates/SystemSupportEmailOpener.h"

#include "foundation/AppLogger.h"

#include <QCoro/QCoroProcess>
#include <QCoreApplication>
#include <QFileInfo>
#include <QPointer>
#include <QProcess>
#include <QStandardPaths>

namespace kestrova {

namespace {

constexpr auto kUi = AppLogger::Category::Ui;
constexpr int kQueryTimeoutMs = 5000;

QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// Logs how a draft handed to xdg-email ended; the mail application may keep
// it running long after open() has answered.
void logComposeOutcome(QProcess& process, const QString& mailApp, int items)
{
    // Success means a normal exit with code 0; the same test decides the value open returns.
    if (process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0) {
        AppLogger::info(kUi,
            QStringLiteral("Support compose finished successfully. defaultMailApp=%1 items=%2 attachedByService=0")
                .arg(mailApp, QString::number(items)));
        return;
    }
    // Standard error carries xdg-email's own reason; when it is empty, QProcess's errorString
    // stands in. A crash or a failed start reports code -1.
    QString message = QString::fromLocal8Bit(process.readAllStandardError()).trimmed();
    if (message.isEmpty())
        message = process.errorString();
    AppLogger::error(kUi,
        QStringLiteral("Support compose failed. defaultMailApp=%1 items=%2 attachedByService=0 domain=xdg-email code=%3 "
                       "message=%4")
            .arg(mailApp, QString::number(items),
                QString::number(process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1), message));
}

} // namespace

QString SupportMailApplicationContext::description() const
{
    // Missing fields become placeholders; an empty context gives "unknown-bundle-id
    // path=unknown-path".
    return bundleIdentifier.value_or(QStringLiteral("unknown-bundle-id")) + QStringLiteral(" path=")
        + path.value_or(QStringLiteral("unknown-path"));
}

SupportMailApplicationContext SupportMailApplicationContext::currentDefaultMailApp()
{
    // Every failure returns this empty context rather than an error, so callers always get
    // something they can describe.
    SupportMailApplicationContext context;
    const QString tool = QStandardPaths::findExecutable(QStringLiteral("xdg-mime"));
    if (tool.isEmpty())
        return context;
    QProcess process;
    process.start(tool, {QStringLiteral("query"), QStringLiteral("default"), QStringLiteral("x-scheme-handler/mailto")});
    // One branch covers timeout, crash and a nonzero exit. The kill and wait reap a query that is
    // still running before the QProcess goes out of scope.
    if (!process.waitForFinished(kQueryTimeoutMs) || process.exitStatus() != QProcess::NormalExit
        || process.exitCode() != 0) {
        process.kill();
        process.waitForFinished();
        return context;
    }
    const QString id = QString::fromUtf8(process.readAllStandardOutput()).trimmed();
    if (id.isEmpty())
        return context;
    context.bundleIdentifier = id;
    // The answer is a desktop entry name, looked up among the application directories; path stays
    // unset when no such file is found.
    const QString file = QStandardPaths::locate(QStandardPaths::ApplicationsLocation, id);
    if (!file.isEmpty())
        context.path = file;
    return context;
}

QString supportAttachmentEntries(const QList<QUrl>& attachments)
{
    QStringList entries;
    for (const QUrl& url : attachments) {
        const QString path = url.toLocalFile();
        const QFileInfo info(path);
        const bool exists = info.exists();
        // Each attachment becomes name{exists=…,size=…,path=…}. A missing file or a directory
        // gives size=unknown, and the entries are joined by commas.
        entries << info.fileName() + QStringLiteral("{exists=") + boolText(exists) + QStringLiteral(",size=")
                + (exists && info.isFile() ? QString::number(info.size()) : QStringLiteral("unknown"))
                + QStringLiteral(",path=") + path + QLatin1Char('}');
    }
    return entries.join(QLatin1Char(','));
}

SystemSupportEmailOpener::SystemSupportEmailOpener(std::function<SupportMailApplicationContext()> defaultMailApplication)
    : m_defaultMailApplication(std::move(defaultMailApplication))
{
}

QCoro::Task<bool> SystemSupportEmailOpener::open(QString recipient, QString subject, QString body, QList<QUrl> attachments)
{
    // Without a provider the empty context's placeholder text is logged.
    const QString mailApp = m_defaultMailApplication ? m_defaultMailApplication().description()
                                                     : SupportMailApplicationContext().description();
    const QString diagnostics = supportAttachmentEntries(attachments);
    // Counts the message itself plus each attachment; two attachments give items=3.
    const int items = 1 + int(attachments.size());

    const QString tool = QStandardPaths::findExecutable(QStringLiteral("xdg-email"));
    if (tool.isEmpty()) {
        AppLogger::warn(kUi, QStringLiteral("Support compose service unavailable. defaultMailApp=") + mailApp
                + QStringLiteral(" attachments=") + diagnostics);
        co_return false;
    }

    // xdg-email refuses a missing or unreadable attachment; the address must
    // not read as an option.
    bool canPerform = !recipient.isEmpty() && !recipient.startsWith(QLatin1Char('-'));
    // Subject, body and each path are separate arguments; the recipient goes last, after every
    // option.
    QStringList arguments{QStringLiteral("--subject"), subject, QStringLiteral("--body"), body};
    for (const QUrl& url : attachments) {
        const QFileInfo info(url.toLocalFile());
        // canPerform accumulates over all attachments, so one missing, unreadable or non-local
        // file rejects the whole draft. Every file is still added to the arguments and logged.
        canPerform = canPerform && url.isLocalFile() && info.isFile() && info.isReadable();
        arguments << QStringLiteral("--attach") << info.absoluteFilePath();
    }
    arguments << recipient;
    AppLogger::info(kUi,
        QStringLiteral("Support compose service resolved. defaultMailApp=%1 canPerform=%2 requestedAttachments=%3 "
                       "attachments=%4")
            .arg(mailApp, boolText(canPerform), QString::number(attachments.size()), diagnostics));
    if (!canPerform) {
        AppLogger::warn(kUi, QStringLiteral("Support compose service rejected support draft items. defaultMailApp=") + mailApp);
        co_return false;
    }

    // Parented to the application so it outlives this call when the mail
    // application keeps it waiting; it goes once it ends.
    QPointer<QProcess> process = new QProcess(QCoreApplication::instance());
    process->setProgram(tool);
    process->setArguments(arguments);
    process->setStandardInputFile(QProcess::nullDevice());
    process->start();
    // A process that never starts goes through the same outcome logging, where errorString carries
    // the reason, and the draft counts as not opened.
    if (!process->waitForStarted()) {
        logComposeOutcome(*process, mailApp, items);
        process->deleteLater();
        co_return false;
    }
    AppLogger::info(kUi,
        QStringLiteral("Support compose will share items. defaultMailApp=%1 items=%2 requestedAttachments=%3 "
                       "attachedByService=0")
            .arg(mailApp, QString::number(items), QString::number(attachments.size())));
    // The wait suspends the coroutine, not the event loop. The QPointer turns null if the process
    // was deleted meanwhile, and the draft then counts as not opened.
    const bool finished = co_await qCoro(process.data()).waitForFinished(answerTimeoutMs);
    if (!process)
        co_return false;
    if (!finished) {
        // Still running after answerTimeoutMs counts as opened. The finished connection logs the
        // real outcome later and frees the process; the process is the context object, so the
        // connection goes with it.
        QObject::connect(process.data(), &QProcess::finished, process.data(), [process, mailApp, items] {
            logComposeOutcome(*process, mailApp, items);
            process->deleteLater();
        });
        co_return true;
    }
    logComposeOutcome(*process, mailApp, items);
    // Opened only on a normal exit with code 0, the same test logComposeOutcome uses for its
    // success line.
    const bool opened = process->exitStatus() == QProcess::NormalExit && process->exitCode() == 0;
    process->deleteLater();
    co_return opened;
}

} // namespace kestrova
