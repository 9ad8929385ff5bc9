#include "services/HttpTransfer.h"

#include "foundation/AppError.h"
#include "foundation/AppLogger.h"
#include "services/LocalServiceAddresses.h"
#include "services/URLError.h"

#include <QCoro/QCoroNetworkReply>
#include <QIODevice>
#include <QNetworkAccessManager>
#include <QTimer>
#include <memory>

namespace kestrova {

namespace {

// How often a running transfer looks at its TaskHandle.
constexpr int cancellationPollMs = 50;

// Qt turns an error status into an error code of its own (400 into a
// "protocol" error, 404 into a "content" one, 5xx into "server" ones). When a
// status line arrived, those are answers for the callers to validate; only the
// connection-level codes (below 200: network and proxy) mean there was none.
bool isHttpStatusError(QNetworkReply::NetworkError error)
{
    return error == QNetworkReply::NoError || static_cast<int>(error) >= 200;
}

struct ReplyDeleter {
    void operator()(QNetworkReply* reply) const
    {
        if (reply)
            reply->deleteLater();
    }
};

} // namespace

QByteArray HttpResponse::header(const QByteArray& name) const
{
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

QCoro::Task<HttpResponse> sendHttpRequest(QNetworkAccessManager* manager, HttpTransfer transfer)
{
    if (transfer.cancellation.isCancelled())
        throw URLError::cancelled();

    QNetworkRequest request = transfer.request;
    // Every request passes here, so no token or recording reaches another
    // user's program on a loopback port, whichever client sends it.
    request.setUrl(LocalServiceAddresses::resolved(request.url()));
    if (const std::optional<QString> foreign = LocalServiceAddresses::foreignListener(request.url())) {
        AppLogger::warn(AppLogger::Category::Lifecycle, *foreign);
        throw URLError(QNetworkReply::ConnectionRefusedError, *foreign);
    }
    // Time-outs are ours, so a time-out and a cancellation stay distinguishable.
    request.setTransferTimeout(0);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, transfer.redirectPolicy);

    std::unique_ptr<QNetworkReply, ReplyDeleter> reply;
    if (transfer.bodyDevice)
        reply.reset(manager->sendCustomRequest(request, transfer.method, transfer.bodyDevice.data()));
    else if (transfer.body)
        reply.reset(manager->sendCustomRequest(request, transfer.method, *transfer.body));
    else if (transfer.method == "GET")
        reply.reset(manager->get(request));
    else {
        // An explicit zero length: without it a server waits for a body until
        // the connection closes.
        request.setHeader(QNetworkRequest::ContentLengthHeader, 0);
        reply.reset(manager->sendCustomRequest(request, transfer.method, QByteArray()));
    }

    bool cancelledByCaller = false;
    bool timedOut = false;
    std::optional<QString> sinkError;
    QNetworkReply* raw = reply.get();

    QTimer idleTimer;
    idleTimer.setSingleShot(true);
    QObject::connect(&idleTimer, &QTimer::timeout, raw, [&timedOut, raw] {
        timedOut = true;
        raw->abort();
    });
    const auto progressed = [&idleTimer] { idleTimer.start(); };
    QObject::connect(raw, &QNetworkReply::uploadProgress, &idleTimer, progressed);
    QObject::connect(raw, &QNetworkReply::downloadProgress, &idleTimer, progressed);
    QObject::connect(raw, &QNetworkReply::metaDataChanged, &idleTimer, progressed);
    if (transfer.timeout.count() > 0)
        idleTimer.start(transfer.timeout);

    QTimer cancellationPoll;
    TaskHandle cancellation = transfer.cancellation;
    QObject::connect(&cancellationPoll, &QTimer::timeout, raw, [&cancelledByCaller, cancellation, raw] {
        if (cancellation.isCancelled() && raw->isRunning()) {
            cancelledByCaller = true;
            raw->abort();
        }
    });
    cancellationPoll.start(cancellationPollMs);

    QPointer<QIODevice> sink = transfer.responseSink;
    const auto drainToSink = [raw, sink, &sinkError] {
        if (!sink || sinkError)
            return;
        const QByteArray chunk = raw->readAll();
        if (!chunk.isEmpty() && sink->write(chunk) != chunk.size()) {
            sinkError = sink->errorString();
            raw->abort();
        }
    };
    if (sink)
        QObject::connect(raw, &QIODevice::readyRead, &idleTimer, drainToSink);

    co_await raw;

    idleTimer.stop();
    cancellationPoll.stop();
    if (sink)
        drainToSink();

    if (sinkError)
        throw AppError(QStringLiteral("FileSystem"), 1, QStringLiteral("Cannot write the response: ") + *sinkError);

    const QNetworkReply::NetworkError error = raw->error();
    if (cancelledByCaller || (cancellation.isCancelled() && error == QNetworkReply::OperationCanceledError))
        throw URLError::cancelled();
    if (timedOut)
        throw URLError::timedOut();

    // Qt's file: replies can report a status too; only an HTTP peer gives an HTTP answer.
    const QString scheme = raw->url().scheme().toLower();
    const bool isHttp = scheme == QLatin1String("http") || scheme == QLatin1String("https");
    const QVariant status = isHttp ? raw->attribute(QNetworkRequest::HttpStatusCodeAttribute) : QVariant();
    if (error != QNetworkReply::NoError && !(status.isValid() && isHttpStatusError(error)))
        throw URLError(error, raw->errorString());

    HttpResponse response;
    response.url = raw->url();
    if (status.isValid())
        response.statusCode = status.toInt();
    if (!sink)
        response.body = raw->readAll();
    response.headers = raw->rawHeaderPairs();
    co_return response;
}

QUrl appendingPath(const QUrl& base, const QString& relativePath)
{
    QString path = base.path(QUrl::FullyEncoded);
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    QString relative = relativePath;
    while (relative.startsWith(QLatin1Char('/')))
        relative.remove(0, 1);
    QUrl url = base;
    url.setPath(path + QLatin1Char('/') + relative, QUrl::TolerantMode);
    return url;
}

QByteArray checkedHeaderValue(const QByteArray& name, const QString& value)
{
    for (const QChar c : value) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            throw AppError(QStringLiteral("HttpRequest"), 1,
                           QStringLiteral("Refusing a control character in header %1").arg(QString::fromLatin1(name)));
    }
    return value.toUtf8();
}

} // namespace kestrova
