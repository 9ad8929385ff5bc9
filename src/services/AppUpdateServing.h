#pragma once

#include "foundation/AppError.h"
#include "foundation/TaskHandle.h"
#include "services/AppReleaseVersion.h"

#include <QCoro/QCoroTask>
#include <QUrl>

namespace kestrova {

// A published release: its version and the absolute address of its file.
struct AppUpdateRelease {
    AppReleaseVersion version;
    QUrl downloadURL;

    bool operator==(const AppUpdateRelease&) const = default;
};

// The protocol outcomes of the update service.
class AppUpdateServiceError : public AppError {
public:
    enum class Kind { UpdatesUnavailable, InvalidResponse, InvalidDownloadedFile };

    explicit AppUpdateServiceError(Kind kind);

    Kind kind() const { return m_kind; }

private:
    Kind m_kind;
};

// Reads the update manifest and downloads the file it points to. Failures:
// AppUpdateServiceError, DecodingError (a manifest of the wrong shape), URLError
// (no HTTP answer), AppError with domain "FileSystem" (the Downloads folder).
class AppUpdateServing {
public:
    virtual ~AppUpdateServing() = default;

    virtual QCoro::Task<AppUpdateRelease> fetchLatestRelease(QUrl manifestURL,
                                                             TaskHandle cancellation = TaskHandle()) = 0;
    // Returns the local file URL of the downloaded file in the Downloads folder.
    virtual QCoro::Task<QUrl> downloadUpdate(AppUpdateRelease release, TaskHandle cancellation = TaskHandle()) = 0;
};

} // namespace kestrova
