#pragma once

#include "foundation/TaskHandle.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QList>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPair>
#include <QPointer>
#include <QUrl>
#include <chrono>
#include <optional>

class QIODevice;
class QNetworkAccessManager;

namespace kestrova {

// What came back from one transfer. An answer without an HTTP status (a file:
// or data: address) has no statusCode.
struct HttpResponse {
    QUrl url;
    std::optional<int> statusCode;
    QByteArray body; // empty when the body went to a sink
    QList<QPair<QByteArray, QByteArray>> headers;

    QByteArray header(const QByteArray& name) const; // case-insensitive, first match
};

struct HttpTransfer {
    QNetworkRequest request;
    QByteArray method = "GET";
    // At most one of the two bodies. The device must stay open until the transfer ends.
    std::optional<QByteArray> body;
    QPointer<QIODevice> bodyDevice;
    // When set, the response body is written here as it arrives instead of kept.
    QPointer<QIODevice> responseSink;
    // Requests that carry credentials follow redirects only within their origin,
    // so a redirect cannot hand a bearer token to another host.
    QNetworkRequest::RedirectPolicy redirectPolicy = QNetworkRequest::SameOriginRedirectPolicy;
    // Idle time-out: the transfer fails when no byte moves for this long.
    std::chrono::milliseconds timeout{60000};
    TaskHandle cancellation;
};

// Sends one request through the shared manager on the calling (main) thread.
// Any HTTP status, error statuses included, is returned as a response; a
// transfer without an HTTP answer throws URLError (cancelled when
// `cancellation` fired, timed out when the idle time-out passed). A failing
// sink throws AppError "FileSystem".
QCoro::Task<HttpResponse> sendHttpRequest(QNetworkAccessManager* manager, HttpTransfer transfer);

// `base` with `relativePath` appended as path components, one slash between them.
QUrl appendingPath(const QUrl& base, const QString& relativePath);

// Header values come partly from outside (queue file entries, tokens); a line
// break in one would forge further headers. Throws AppError when `value` holds
// a control character.
QByteArray checkedHeaderValue(const QByteArray& name, const QString& value);

} // namespace kestrova
