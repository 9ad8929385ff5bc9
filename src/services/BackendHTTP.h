#pragma once

#include "foundation/AppLogger.h"
#include "services/HttpTransfer.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QUrl>
#include <chrono>
#include <optional>

namespace kestrova {

// What every backend request has in common.
namespace BackendHTTP {

inline constexpr std::chrono::milliseconds requestTimeout{60000};

// A response body as one line of text: line feeds become blanks, ends trimmed.
// Nothing for an empty, blank or non-UTF-8 body.
std::optional<QString> responseBodyText(const QByteArray& data);

// A failed response body fit for one log line: line feeds become blanks, ends
// trimmed, cut to 240 characters ("..." included). Nothing for an empty or
// non-UTF-8 body.
std::optional<QString> sanitizedResponseBody(const QByteArray& data);

// "uploads" for addresses under /transcriptions, "auth" otherwise.
AppLogger::Category diagnosticCategory(const QUrl& url);

// "Backend request failed. method=… url=… status=… body=…"
QString failureLogLine(const QByteArray& method, const QUrl& url, std::optional<int> statusCode,
                       const QByteArray& body);

// Returns for a 2xx answer, otherwise throws BackendError: invalidResponse
// without an HTTP status, unauthorized for 401/403, else server(...) from the
// body's {"error","code"} or "Request failed with status N". With
// `logFailure`, a refused answer is first logged as a WARN line.
void validate(const QUrl& requestURL, const QByteArray& method, const HttpResponse& response, bool logFailure);

// Compact JSON, keys as given.
QByteArray encode(const QJsonObject& object);

} // namespace BackendHTTP

} // namespace kestrova
