/*
 * Opens a support email. contactSupport reads the default mail app, makes sure the log file
 * exists, logs and reports the request, then tries the injected email opener with the log
 * attached. When that is absent or declines, it opens a mailto: draft without the attachment line
 * and shows the log in its folder. The body carries the signed-in email, a reference id and the
 * app version, read from the identity callback and configuration at call time.
 */
#include "model/updates/SupportFlow.h"

#include "foundation/AppLogger.h"
#include "foundation/UsageReporting.h"

#include <QDir>
#include <QFile>
#include <QPointer>
#include <QUrlQuery>

namespace kestrova {

namespace {

constexpr auto kUi = AppLogger::Category::Ui;

QString valueOr(const QString& value, const QString& fallback)
{
    return value.isEmpty() ? fallback : value;
}

} // namespace

SupportFlow::SupportFlow(AppConfiguration configuration, Dependencies dependencies, QObject* parent)
    : QObject(parent)
    , m_configuration(std::move(configuration))
    , m_deps(std::move(dependencies))
{
}

SupportFlow::Identity SupportFlow::identity() const
{
    // Without an identity provider every field is empty, which the body and reference id turn into
    // their fallback texts.
    return m_deps.identity ? m_deps.identity() : Identity();
}

QString SupportFlow::logFilePath() const
{
    return QDir(m_configuration.appSupportDirectory()).filePath(QStringLiteral("logs/app.log"));
}

QList<QUrl> SupportFlow::supportLogAttachmentURLs() const
{
    const QString path = logFilePath();
    const QString folder = QFileInfo(path).absolutePath();
    // An empty list when the folder or file cannot be prepared; the rest of contactSupport then
    // treats the mail as having no attachments.
    if (!QDir().mkpath(folder)) {
        AppLogger::warn(kUi, QStringLiteral("Failed to prepare support log attachment: Cannot create the folder ") + folder);
        return {};
    }
    if (!QFileInfo::exists(path)) {
        QFile file(path);
        // NewOnly never truncates an existing log: if the file appeared after the exists check,
        // open fails and the recheck below accepts it.
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)
            || file.write("Support request created before any app logs were recorded.\n") < 0 || !file.flush()) {
            // Another writer (the logger) may have created it in between.
            if (!QFileInfo::exists(path)) {
                AppLogger::warn(kUi, QStringLiteral("Failed to prepare support log attachment: ") + file.errorString());
                return {};
            }
        }
    }
    return {QUrl::fromLocalFile(path)};
}

QString SupportFlow::supportReferenceID() const
{
    const Identity who = identity();
    // Preference order: auth user id, then app user id, then "unavailable".
    if (!who.authUserID.isEmpty())
        return who.authUserID;
    if (!who.appUserID.isEmpty())
        return who.appUserID;
    return QStringLiteral("unavailable");
}

QString SupportFlow::supportEmailBody(bool includeAttachmentLine) const
{
    QStringList lines{
        QStringLiteral("How can we help?"),
        QStringLiteral("Please describe your request, question, or issue. If something went wrong, include what you "
                       "expected and what happened instead."),
        QString(),
        QStringLiteral("Signed-in email: ") + valueOr(identity().signedInEmail, QStringLiteral("not signed in")),
        QStringLiteral("Support reference ID: ") + supportReferenceID(),
        QStringLiteral("App version: ") + m_configuration.appVersion,
    };
    // Only the compose path passes true; the mailto: fallback rebuilds the body without this line.
    if (includeAttachmentLine)
        lines << QStringLiteral("Attached app log: app.log");
    return lines.join(QLatin1Char('\n'));
}

QString SupportFlow::supportAttachmentDiagnostics(const QList<QUrl>& attachments)
{
    // E.g. one file gives "count=1 " followed by its entry; an empty list gives just "count=0".
    if (attachments.isEmpty())
        return QStringLiteral("count=0");
    return QStringLiteral("count=") + QString::number(attachments.size()) + QLatin1Char(' ')
        + supportAttachmentEntries(attachments);
}

QCoro::Task<> SupportFlow::contactSupport(QString source)
{
    // With no provider the context is empty, so its description shows the unknown placeholders.
    const SupportMailApplicationContext mailContext
        = m_deps.defaultMailApplicationProvider ? m_deps.defaultMailApplicationProvider() : SupportMailApplicationContext();
    const QList<QUrl> attachments = supportLogAttachmentURLs();
    const QString subject = m_configuration.appDisplayName + QStringLiteral(" support request");
    const QString body = supportEmailBody(true);
    const QString hasAttachments = attachments.isEmpty() ? QStringLiteral("false") : QStringLiteral("true");
    AppLogger::info(kUi,
        QStringLiteral("Opening contact support from ") + source + QStringLiteral(". defaultMailApp=")
            + mailContext.description() + QStringLiteral(" attachments=") + supportAttachmentDiagnostics(attachments)
            + QStringLiteral(" attachmentComposeSupported=") + hasAttachments);
    const Identity who = identity();
    UsageReporting::shared()->event(QStringLiteral("support_request_started"),
        {{QStringLiteral("source"), source}, {QStringLiteral("default_mail_app"), mailContext.description()},
            {QStringLiteral("support_reference_id"), supportReferenceID()},
            {QStringLiteral("auth_user_id"), who.authUserID}, {QStringLiteral("app_user_id"), who.appUserID},
            {QStringLiteral("signed_in_email"), who.signedInEmail},
            {QStringLiteral("app_version"), m_configuration.appVersion},
            {QStringLiteral("has_attachments"), !attachments.isEmpty()}});

    // Checked after the opener's await, because the flow may be destroyed while the compose window
    // is opening.
    QPointer<SupportFlow> self(this);
    bool opened = false;
    // No opener counts as a declined open and takes the mailto: path.
    if (const auto opener = m_deps.emailOpener)
        opened = co_await opener->open(m_configuration.supportEmailAddress, subject, body, attachments);
    if (!self)
        co_return;
    if (opened) {
        m_deps.setStatusLine(QStringLiteral("Support email draft opened"));
        co_return;
    }
    AppLogger::warn(kUi, QStringLiteral("Support compose service unavailable; falling back to mailto."));
    // A mailto: address carries no attachment, so the draft does not claim one;
    // the log's folder opens for attaching it by hand.
    openSupportMailtoDraft(subject, supportEmailBody(false), false);
    // Only the first attachment is shown, and only when a file presenter exists.
    if (!attachments.isEmpty() && m_deps.filePresenter) {
        AppLogger::info(kUi, QStringLiteral("Showing the app log for attaching by hand: ") + attachments.first().toLocalFile());
        m_deps.filePresenter->showInFolder(attachments.first().toLocalFile());
    }
}

void SupportFlow::openSupportMailtoDraft(const QString& subject, const QString& body, bool attachedLogs)
{
    // attachedLogs only chooses between the two status texts; the fallback in contactSupport
    // passes false.
    m_deps.setStatusLine(attachedLogs ? QStringLiteral("Support email draft opened")
                                      : QStringLiteral("Support email draft opened without attached logs"));
    QUrl url(QStringLiteral("mailto:") + m_configuration.supportEmailAddress, QUrl::StrictMode);
    // An address that fails strict parsing opens nothing.
    if (!url.isValid())
        return;
    // Encoded by hand: QUrlQuery would leave "+" and "&" in a form mail
    // applications read as a space and a new field.
    const auto encode = [](const QString& text) { return QString::fromLatin1(QUrl::toPercentEncoding(text)); };
    QUrl withQuery = url;
    withQuery.setQuery(QStringLiteral("subject=") + encode(subject) + QStringLiteral("&body=") + encode(body),
        QUrl::StrictMode);
    // If the query makes the URL invalid, the bare address is opened instead.
    if (withQuery.isValid())
        url = withQuery;
    // Without a workspace opener no draft is launched.
    if (m_deps.workspaceOpener)
        m_deps.workspaceOpener->open(url);
}

} // namespace kestrova
