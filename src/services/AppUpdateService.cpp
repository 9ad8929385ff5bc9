/*
 * Checks a JSON manifest for the newest release and downloads it into the downloads folder.
 * fetchLatestRelease maps HTTP statuses to AppUpdateServiceError, and decodeManifest resolves the
 * download URL against the manifest. downloadUpdate streams the body into a temporary file in the
 * destination folder and derives a name from Content-Disposition, the URL path or the version. It
 * then renames the file to a name that is not already taken.
 */
#include "services/AppUpdateService.h"

#include "services/HttpTransfer.h"
#include "services/JsonFields.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QStringDecoder>
#include <QTemporaryFile>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace kestrova {

namespace {

QString errorDescription(AppUpdateServiceError::Kind kind)
{
    switch (kind) {
    case AppUpdateServiceError::Kind::UpdatesUnavailable:
        return QStringLiteral("Updates are unavailable right now.");
    case AppUpdateServiceError::Kind::InvalidResponse:
        return QStringLiteral("The update server returned an invalid response.");
    case AppUpdateServiceError::Kind::InvalidDownloadedFile:
        return QStringLiteral("The downloaded update could not be prepared.");
    }
    return {};
}

// Given to the download's HttpTransfer; the manifest request uses m_manifestTimeout instead.
constexpr std::chrono::milliseconds downloadTimeout{60000};

[[noreturn]] void throwFileSystemError(const QString& message)
{
    // Every file-system failure in this file shares this domain and code 1; only the message
    // differs.
    throw AppError(QStringLiteral("FileSystem"), 1, message);
}

// The last plain component of a name that came from a server; empty when
// nothing usable is left. Control characters and invisible formatting ones
// (bidirectional overrides that make "gmi.sh" show as "hs.img", zero-width
// marks) are dropped.
QString plainFileName(QString name)
{
    // Backslashes count as separators too, so "a\b\c.tar.gz" keeps only "c.tar.gz".
    name.replace(QLatin1Char('\\'), QLatin1Char('/'));
    const QStringList parts = name.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString last;
    const QString lastPart = parts.isEmpty() ? QString() : parts.last();
    // Works on whole code points, so a character outside the basic plane is kept or dropped whole,
    // never half a surrogate pair.
    for (const char32_t c : lastPart.toUcs4()) {
        const QChar::Category category = QChar::category(c);
        if (category == QChar::Other_Control || category == QChar::Other_Format || category == QChar::Other_Surrogate)
            continue;
        last += QString::fromUcs4(&c, 1);
    }
    last = last.trimmed();
    // Names that point at a directory give an empty result, and the caller tries its next source.
    if (last == QLatin1String(".") || last == QLatin1String(".."))
        return {};
    return last;
}

// "Kestrova-1.2.0.tar.gz" is "Kestrova-1.2.0" and ".tar.gz"; a long tail
// after the last dot is no extension.
std::pair<QString, QString> splitExtension(const QString& name)
{
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // No dot, a leading dot (".bashrc") or more than 15 characters after the dot leaves the whole
    // name as stem with no extension.
    if (dot <= 0 || name.size() - dot > 16)
        return {name, {}};
    qsizetype start = dot;
    const qsizetype previous = name.lastIndexOf(QLatin1Char('.'), dot - 1);
    // A ".tar" right before the last extension joins it, so ".tar.gz" stays together, while
    // "Kestrova-1.2.0.gz" splits at ".gz" only.
    if (previous > 0 && name.mid(previous, dot - previous).compare(QLatin1String(".tar"), Qt::CaseInsensitive) == 0)
        start = previous;
    return {name.left(start), name.mid(start)};
}

constexpr qsizetype maximumNameBytes = 255;

// `stem` + `tag` + `extension`, the stem shortened (whole characters only)
// until the name fits the file system's limit in bytes.
QString nameWithin(QString stem, const QString& tag, const QString& extension)
{
    // Measured in bytes of the file-system encoding, since the 255 limit counts bytes, not
    // characters.
    const qsizetype fixed = QFile::encodeName(tag + extension).size();
    while (!stem.isEmpty() && QFile::encodeName(stem).size() + fixed > maximumNameBytes) {
        // A trailing low surrogate means the last character takes two UTF-16 units; both go
        // together so no lone half is left.
        stem.chop(stem.size() >= 2 && stem.back().isLowSurrogate() ? 2 : 1);
    }
    stem = stem.trimmed();
    // A tag and extension that fill the limit by themselves can empty the stem; the fallback stem
    // is then used.
    if (stem.isEmpty())
        stem = QStringLiteral("Kestrova");
    return stem + tag + extension;
}

// Moves `from` into `directory` under `name`, or "name (1).ext", "name (2).ext"
// and so on: never over a file that is there. The free name taken.
QString moveToFreeName(const QString& from, const QString& directory, const QString& name)
{
    const auto [stem, extension] = splitExtension(name);
    const QByteArray source = QFile::encodeName(from);
    // Tries the bare name first, then " (1)", " (2)" and so on up to " (9999)"; each candidate is
    // shortened again because the tag adds bytes.
    for (int number = 0; number < 10000; ++number) {
        const QString tag = number == 0 ? QString() : QStringLiteral(" (%1)").arg(number);
        const QString destination = QDir(directory).filePath(nameWithin(stem, tag, extension));
        const QByteArray target = QFile::encodeName(destination);
        // RENAME_NOREPLACE makes the check and the move one step, so a file that appears between
        // attempts is not overwritten.
        int rc = ::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE);
        if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
            // A file system without that flag: a hard link fails on an
            // existing name just the same.
            rc = ::link(source.constData(), target.constData());
            // The link leaves the file under both names; removing the temporary name completes the
            // move.
            if (rc == 0)
                ::unlink(source.constData());
        }
        if (rc == 0)
            return destination;
        // Only an existing name moves on to the next number; any other failure stops with the
        // system's message.
        if (errno != EEXIST)
            throwFileSystemError(QStringLiteral("Cannot move the download to %1: %2")
                                     .arg(destination, QString::fromLocal8Bit(std::strerror(errno))));
    }
    // Reached only when all 10000 candidates already exist.
    throwFileSystemError(QStringLiteral("Cannot find a free name for the download in ") + directory);
}

// filename*= (RFC 5987) wins over filename=.
QString suggestedFileName(const QByteArray& contentDisposition)
{
    const QString header = QString::fromLatin1(contentDisposition);
    static const QRegularExpression extended(
        QStringLiteral("(?:^|;)\\s*filename\\*\\s*=\\s*([A-Za-z0-9!#$%&+^_`{}~-]*)'[^']*'([^;\\s]+)"),
        QRegularExpression::CaseInsensitiveOption);
    if (const auto match = extended.match(header); match.hasMatch()) {
        // Capture 1 is the charset and capture 2 the percent-encoded value; the language tag
        // between the quotes is ignored.
        const QByteArray bytes = QByteArray::fromPercentEncoding(match.captured(2).toLatin1());
        if (match.captured(1).compare(QLatin1String("UTF-8"), Qt::CaseInsensitive) == 0) {
            QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
            const QString text = decoder.decode(bytes);
            // Bytes that are not valid UTF-8 skip this form and fall through to the plain
            // filename= below.
            if (!decoder.hasError())
                return text;
        } else {
            // Any other charset, an empty one included, is read as Latin-1.
            return QString::fromLatin1(bytes);
        }
    }
    static const QRegularExpression plain(
        QStringLiteral("(?:^|;)\\s*filename\\s*=\\s*(?:\"((?:[^\"\\\\]|\\\\.)*)\"|([^;]+))"),
        QRegularExpression::CaseInsensitiveOption);
    if (const auto match = plain.match(header); match.hasMatch()) {
        if (match.capturedLength(1) > 0) {
            QString quoted = match.captured(1);
            static const QRegularExpression escape(QStringLiteral("\\\\(.)"));
            // Each backslash escape becomes the character after it, so an escaped quote stays in
            // the name.
            return quoted.replace(escape, QStringLiteral("\\1"));
        }
        // An unquoted value runs to the next semicolon and is trimmed.
        return match.captured(2).trimmed();
    }
    return {};
}

} // namespace

AppUpdateServiceError::AppUpdateServiceError(Kind kind)
    : AppError(QStringLiteral("AppUpdateServiceError"), static_cast<int>(kind), errorDescription(kind))
    , m_kind(kind)
{
}

AppUpdateService::AppUpdateService(QNetworkAccessManager* session)
    : m_session(session)
{
}

QString AppUpdateService::downloadsDirectory() const
{
    // A directory set on the service wins; next comes the platform's downloads location, then
    // ~/Downloads when the platform reports none.
    if (!m_downloadsDirectory.isEmpty())
        return m_downloadsDirectory;
    const QString reported = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    if (!reported.isEmpty())
        return reported;
    return QDir::homePath() + QStringLiteral("/Downloads");
}

QCoro::Task<AppUpdateRelease> AppUpdateService::fetchLatestRelease(QUrl manifestURL, TaskHandle cancellation)
{
    HttpTransfer transfer;
    transfer.request = QNetworkRequest(manifestURL);
    // Always goes to the network, so a cached manifest cannot hide a new release.
    transfer.request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    // No credentials travel here, and mirrors commonly redirect.
    transfer.redirectPolicy = QNetworkRequest::NoLessSafeRedirectPolicy;
    transfer.timeout = m_manifestTimeout;
    transfer.cancellation = cancellation;
    const HttpResponse response = co_await sendHttpRequest(m_session, std::move(transfer));

    if (!response.statusCode)
        throw AppUpdateServiceError(AppUpdateServiceError::Kind::InvalidResponse);
    const int status = *response.statusCode;
    // 204 and 404 mean no release is offered, which callers can tell apart from a broken server.
    if (status == 204 || status == 404)
        throw AppUpdateServiceError(AppUpdateServiceError::Kind::UpdatesUnavailable);
    if (status != 200)
        throw AppUpdateServiceError(AppUpdateServiceError::Kind::InvalidResponse);

    co_return decodeManifest(response.body, manifestURL);
}

AppUpdateRelease AppUpdateService::decodeManifest(const QByteArray& body, const QUrl& manifestURL)
{
    const JsonFields manifest = JsonFields::parse(body);
    const QString version = manifest.requireString(QStringLiteral("version"));
    const QString downloadURL = manifest.requireString(QStringLiteral("download_url"));

    // A relative reference (a bare file name) lives next to the manifest.
    const QUrl reference(downloadURL, QUrl::StrictMode);
    // StrictMode refuses malformed text instead of guessing; an empty string would resolve to the
    // manifest itself.
    if (downloadURL.isEmpty() || !reference.isValid())
        throw AppUpdateServiceError(AppUpdateServiceError::Kind::InvalidResponse);
    const QUrl resolved = manifestURL.resolved(reference);
    // Example: a manifest at .../a/latest.json naming "Kestrova-1.3.tar.gz" resolves to
    // .../a/Kestrova-1.3.tar.gz; a still-relative result means the manifest URL itself was
    // relative.
    if (!resolved.isValid() || resolved.isRelative())
        throw AppUpdateServiceError(AppUpdateServiceError::Kind::InvalidResponse);
    return AppUpdateRelease{AppReleaseVersion(version), resolved};
}

QCoro::Task<QUrl> AppUpdateService::downloadUpdate(AppUpdateRelease release, TaskHandle cancellation)
{
    const QString directory = downloadsDirectory();
    // mkpath also succeeds when the folder already exists.
    if (!QDir().mkpath(directory))
        throwFileSystemError(QStringLiteral("Cannot create the folder ") + directory);

    // Written in the destination folder so the final move is a rename, and
    // streamed there, so the file never has to fit in memory.
    QTemporaryFile temporary(directory + QStringLiteral("/.kestrova-download-XXXXXX"));
    if (!temporary.open())
        throwFileSystemError(QStringLiteral("Cannot create a file in ") + directory + QStringLiteral(": ")
                             + temporary.errorString());

    HttpTransfer transfer;
    transfer.request = QNetworkRequest(release.downloadURL);
    transfer.responseSink = &temporary;
    transfer.redirectPolicy = QNetworkRequest::NoLessSafeRedirectPolicy;
    transfer.timeout = downloadTimeout;
    transfer.cancellation = cancellation;
    const HttpResponse response = co_await sendHttpRequest(m_session, std::move(transfer));

    // Any 2xx is accepted, unlike the manifest's 200 only. On each throw the temporary file still
    // auto-removes when it goes out of scope.
    if (!response.statusCode || *response.statusCode < 200 || *response.statusCode > 299)
        throw AppUpdateServiceError(AppUpdateServiceError::Kind::InvalidResponse);
    if (!temporary.flush())
        throwFileSystemError(QStringLiteral("Cannot write the download: ") + temporary.errorString());
    temporary.close();
    // QTemporaryFile creates the file for its owner only; the download is made readable by group
    // and others like an ordinary file.
    temporary.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                             | QFileDevice::ReadOther);

    const QString name = downloadFileName(response.header("Content-Disposition"), release.downloadURL, release.version);
    // A file of that name may be the user's own (a server can suggest any
    // name): the download takes a free name beside it instead.
    const QString destination = moveToFreeName(temporary.fileName(), directory, name);
    // The file now lives under the destination name, so auto-removal is turned off and the
    // temporary's destructor leaves the old path alone.
    temporary.setAutoRemove(false);

    // Anything other than a regular file at the destination is reported as a download that could
    // not be prepared.
    if (!QFileInfo(destination).isFile())
        throw AppUpdateServiceError(AppUpdateServiceError::Kind::InvalidDownloadedFile);
    co_return QUrl::fromLocalFile(destination);
}

QString AppUpdateService::downloadFileName(const QByteArray& contentDisposition, const QUrl& downloadURL,
                                           const AppReleaseVersion& version)
{
    // Sources in order: the server's suggested name, the last segment of the URL path, then a name
    // built from the version; each passes through plainFileName.
    QString name = plainFileName(suggestedFileName(contentDisposition));
    if (name.isEmpty())
        name = plainFileName(downloadURL.path(QUrl::FullyDecoded));
    if (name.isEmpty())
        name = plainFileName(QStringLiteral("Kestrova-") + version.version + QStringLiteral(".tar.gz"));
    if (name.isEmpty())
        name = QStringLiteral("Kestrova.tar.gz");
    const auto [stem, extension] = splitExtension(name);
    // Even a name taken from the header is cut to the 255-byte limit here, keeping its extension.
    return nameWithin(stem, QString(), extension);
}

} // namespace kestrova
