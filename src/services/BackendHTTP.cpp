/*
 * Turns a raw HttpResponse into success or a BackendError and formats the warning logged for a
 * refused request. validate checks the status first. For an answer that is not 2xx, it logs
 * through failureLogLine, which builds on sanitizedResponseBody and responseBodyText, then tries
 * to read the backend's error body through JsonFields and ErrorResponse.
 */
#include "services/BackendHTTP.h"

#include "services/BackendError.h"
#include "services/BackendRecords.h"
#include "services/JsonFields.h"

#include <QJsonDocument>
#include <QStringDecoder>

namespace kestrova::BackendHTTP {

namespace {

constexpr qsizetype maximumLoggedBodyLength = 240;

} // namespace

std::optional<QString> responseBodyText(const QByteArray& data)
{
    if (data.isEmpty())
        return std::nullopt;
    // Stateless decoding checks the whole body at once; any invalid UTF-8 sets hasError and the
    // body is dropped rather than shown partly decoded.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(data);
    if (decoder.hasError())
        return std::nullopt;
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    text = text.trimmed();
    if (text.isEmpty())
        return std::nullopt;
    return text;
}

std::optional<QString> sanitizedResponseBody(const QByteArray& data)
{
    std::optional<QString> text = responseBodyText(data);
    if (!text)
        return text;
    // Counted in code points, so a cut never splits a surrogate pair.
    const QList<uint> codePoints = text->toUcs4();
    if (codePoints.size() <= maximumLoggedBodyLength)
        return text;
    // Example: a 300-code-point body keeps its first 237 code points and gains "...", 240 in all.
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(codePoints.constData()), maximumLoggedBodyLength - 3)
        + QStringLiteral("...");
}

AppLogger::Category diagnosticCategory(const QUrl& url)
{
    // A case-insensitive substring test on the path, so "/v1/Transcriptions/abc" also lands in
    // Uploads.
    if (url.path().toLower().contains(QLatin1String("/transcriptions")))
        return AppLogger::Category::Uploads;
    return AppLogger::Category::Auth;
}

QString failureLogLine(const QByteArray& method, const QUrl& url, std::optional<int> statusCode, const QByteArray& body)
{
    // An empty method is logged as GET, the same as HttpTransfer's default; a missing status
    // leaves "status=" empty.
    const QString methodText = method.isEmpty() ? QStringLiteral("GET") : QString::fromLatin1(method);
    const QString urlText = url.isEmpty() ? QStringLiteral("<missing>") : url.toString(QUrl::FullyEncoded);
    const QString statusText = statusCode ? QString::number(*statusCode) : QString();
    return QStringLiteral("Backend request failed. method=%1 url=%2 status=%3 body=%4")
        .arg(methodText, urlText, statusText, sanitizedResponseBody(body).value_or(QStringLiteral("<empty>")));
}

void validate(const QUrl& requestURL, const QByteArray& method, const HttpResponse& response, bool logFailure)
{
    if (!response.statusCode)
        throw BackendError::invalidResponse();
    const int status = *response.statusCode;
    if (status >= 200 && status <= 299)
        return;

    // 401 and 403 are logged under Auth whatever the path, and their body is never parsed for an
    // error message.
    if (status == 401 || status == 403) {
        if (logFailure)
            AppLogger::warn(AppLogger::Category::Auth, failureLogLine(method, requestURL, status, response.body));
        throw BackendError::unauthorized();
    }

    if (logFailure)
        AppLogger::warn(diagnosticCategory(requestURL), failureLogLine(method, requestURL, status, response.body));
    std::optional<ErrorResponse> errorResponse;
    // parse throws DecodingError, an AppError, for a body that is not JSON or not an object, and
    // fromJson throws when "error" is missing or not a string. Both cases are swallowed so the
    // generic message is used.
    try {
        errorResponse = ErrorResponse::fromJson(JsonFields::parse(response.body));
    } catch (const AppError&) {
        // Not the backend's error shape (an HTML page from a proxy, say).
    }
    if (errorResponse)
        throw BackendError::server(errorResponse->error, errorResponse->code, status);
    // Example: a 502 with an HTML body becomes server("Request failed with status 502", no code,
    // 502).
    throw BackendError::server(QStringLiteral("Request failed with status ") + QString::number(status), std::nullopt,
                               status);
}

QByteArray encode(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

} // namespace kestrova::BackendHTTP
