#pragma once

#include "services/SummaryMode.h"

#include <QByteArray>
#include <QNetworkRequest>
#include <QString>
#include <QUuid>
#include <QUrl>

namespace kestrova {

// The audio type sent for a file, by its lower-cased extension: m4a/mp4
// "audio/mp4", wav/wave "audio/wav", aac "audio/aac", else
// "application/octet-stream".
QString audioContentType(const QUrl& fileURL);

// The duration header's text: rounded up to whole seconds, never negative.
// Throws AppError for a non-finite duration.
QString audioDurationHeaderValue(double audioDurationSeconds);

// POST <backendBaseURL>/transcriptions with, in this order, "content-type",
// "authorization", "x-kestrova-source-type", "x-kestrova-audio-duration-seconds",
// "x-kestrova-summary-mode", "x-kestrova-summary-enabled" and, unless the key
// is null, "idempotency-key" (upper-case UUID). The body (the
// file) is attached when sending. Throws AppError, before anything is sent,
// for a non-finite duration or a header value with a control character.
QNetworkRequest makeCreateTranscriptionRequest(const QUrl& backendBaseURL, const QString& accessToken,
                                               const QUrl& fileURL, double audioDurationSeconds,
                                               const QString& sourceType, SummaryMode summaryMode,
                                               bool summaryEnabled, const QUuid& idempotencyKey = QUuid());

} // namespace kestrova
