/*
 * Builds the request that creates a transcription job: content type from the file's extension,
 * duration rounded up to whole seconds, and authorization, source type, summary settings and an
 * optional idempotency key as headers. The duration is turned into text first, so a non-finite
 * value throws before any header is built. The body is not set here.
 */
#include "services/TranscriptionUpload.h"

#include "foundation/AppError.h"
#include "foundation/DateFormatting.h"
#include "services/BackendHTTP.h"
#include "services/HttpTransfer.h"

#include <QFileInfo>
#include <cmath>

namespace kestrova {

QString audioContentType(const QUrl& fileURL)
{
    // Only the text after the path's last dot counts: "Talk.M4A" gives m4a and so audio/mp4, while
    // "a.tar.gz" gives gz and so application/octet-stream.
    const QString extension = QFileInfo(fileURL.path()).suffix().toLower();
    if (extension == QLatin1String("m4a") || extension == QLatin1String("mp4"))
        return QStringLiteral("audio/mp4");
    if (extension == QLatin1String("wav") || extension == QLatin1String("wave"))
        return QStringLiteral("audio/wav");
    if (extension == QLatin1String("aac"))
        return QStringLiteral("audio/aac");
    return QStringLiteral("application/octet-stream");
}

QString audioDurationHeaderValue(double audioDurationSeconds)
{
    if (!std::isfinite(audioDurationSeconds))
        throw AppError(QStringLiteral("BackendClient"), 1,
                       QStringLiteral("Audio duration is not a finite number of seconds"));
    // Examples: 12.1 becomes 13 and 12.0 stays 12; -0.4 becomes -0, and -3 becomes -3, both
    // sending "0".
    const double rounded = std::ceil(audioDurationSeconds);
    // Also catches -0, which ceil gives for small negative durations.
    if (!(rounded > 0))
        return QStringLiteral("0");
    // Fixed notation with no decimals gives plain digits, e.g. "3600", never an exponent form.
    return QString::number(rounded, 'f', 0);
}

QNetworkRequest makeCreateTranscriptionRequest(const QUrl& backendBaseURL, const QString& accessToken,
                                               const QUrl& fileURL, double audioDurationSeconds,
                                               const QString& sourceType, SummaryMode summaryMode, bool summaryEnabled,
                                               const QUuid& idempotencyKey)
{
    const QString duration = audioDurationHeaderValue(audioDurationSeconds);
    QNetworkRequest request(appendingPath(backendBaseURL, QStringLiteral("transcriptions")));
    request.setTransferTimeout(static_cast<int>(BackendHTTP::requestTimeout.count()));
    // The content types are fixed ASCII literals, so they skip checkedHeaderValue.
    request.setRawHeader("content-type", audioContentType(fileURL).toLatin1());
    request.setRawHeader("authorization", checkedHeaderValue("authorization", QStringLiteral("Bearer ") + accessToken));
    request.setRawHeader("x-kestrova-source-type", checkedHeaderValue("x-kestrova-source-type", sourceType));
    request.setRawHeader("x-kestrova-audio-duration-seconds", duration.toLatin1());
    request.setRawHeader("x-kestrova-summary-mode", summaryModeName(summaryMode).toLatin1());
    request.setRawHeader("x-kestrova-summary-enabled", summaryEnabled ? "true" : "false");
    // A null key leaves the header out entirely.
    if (!idempotencyKey.isNull())
        request.setRawHeader("idempotency-key", uuidString(idempotencyKey).toLatin1());
    return request;
}

} // namespace kestrova
