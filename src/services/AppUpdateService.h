#pragma once

#include "services/AppUpdateServing.h"

#include <QString>
#include <chrono>

class QNetworkAccessManager;

namespace kestrova {

// Reads the update manifest ({"version","download_url"}) and downloads the file
// it points to into the user's Downloads folder. The manager is the
// application's shared one and must outlive the service.
class AppUpdateService : public AppUpdateServing {
public:
    explicit AppUpdateService(QNetworkAccessManager* session);

    QCoro::Task<AppUpdateRelease> fetchLatestRelease(QUrl manifestURL, TaskHandle cancellation = TaskHandle()) override;
    QCoro::Task<QUrl> downloadUpdate(AppUpdateRelease release, TaskHandle cancellation = TaskHandle()) override;

    // The folder downloads land in: the user's Downloads folder (XDG), else
    // "Downloads" in the home folder. Tests point it elsewhere.
    void setDownloadsDirectory(QString path) { m_downloadsDirectory = std::move(path); }
    QString downloadsDirectory() const;
    void setManifestTimeout(std::chrono::milliseconds timeout) { m_manifestTimeout = timeout; }

    // The file name a download is saved under: the server's suggested name
    // (Content-Disposition), else the URL's last path component, else
    // "Kestrova-<version>.tar.gz". Each candidate is cut to its last plain
    // component, since it comes from a server; one with nothing usable left
    // ("..", "/") falls through to the next.
    // The release a manifest body names, its download address resolved against
    // the manifest's; throws DecodingError or AppUpdateServiceError.
    static AppUpdateRelease decodeManifest(const QByteArray& body, const QUrl& manifestURL);
    static QString downloadFileName(const QByteArray& contentDisposition, const QUrl& downloadURL,
                                    const AppReleaseVersion& version);

private:
    QNetworkAccessManager* m_session;
    QString m_downloadsDirectory;
    std::chrono::milliseconds m_manifestTimeout{15000};
};

} // namespace kestrova
