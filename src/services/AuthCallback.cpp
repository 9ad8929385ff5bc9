#include "services/AuthCallback.h"

#include <QList>
#include <algorithm>
#include <utility>
#include <QStringList>

namespace kestrova {

namespace {

struct QueryItem {
    QString name; // as written (percent-encoded)
    std::optional<QString> value; // decoded; absent for an item without "="
};

// Items in order, values percent-decoded, "+" left as it is. An item without
// "=" has no value, which differs from an empty value.
QList<QueryItem> queryItems(const QUrl& url)
{
    QList<QueryItem> items;
    if (!url.hasQuery())
        return items;
    const QString query = url.query(QUrl::FullyEncoded);
    if (query.isEmpty())
        return items;
    for (const QString& part : query.split(QLatin1Char('&'))) {
        const qsizetype equals = part.indexOf(QLatin1Char('='));
        QueryItem item;
        item.name = equals < 0 ? part : part.left(equals);
        if (equals >= 0)
            item.value = QString::fromUtf8(QByteArray::fromPercentEncoding(part.mid(equals + 1).toUtf8()));
        items.append(item);
    }
    return items;
}

const QueryItem* firstItem(const QList<QueryItem>& items, const QString& name)
{
    for (const QueryItem& item : items) {
        if (QString::fromUtf8(QByteArray::fromPercentEncoding(item.name.toUtf8())) == name)
            return &item;
    }
    return nullptr;
}

// The host part of an address exactly as its sender wrote it (still
// percent-encoded), or nothing when the address has no authority.
std::optional<QString> rawHost(const QString& address)
{
    const qsizetype colon = address.indexOf(QLatin1Char(':'));
    if (colon < 0 || address.mid(colon + 1, 2) != QLatin1String("//"))
        return std::nullopt;
    const qsizetype start = colon + 3;
    qsizetype end = address.size();
    for (const QChar separator : {QLatin1Char('/'), QLatin1Char('?'), QLatin1Char('#')}) {
        const qsizetype at = address.indexOf(separator, start);
        if (at >= 0)
            end = std::min(end, at);
    }
    QString host = address.mid(start, end - start);
    host = host.mid(host.lastIndexOf(QLatin1Char('@')) + 1);
    const qsizetype port = host.lastIndexOf(QLatin1Char(':'));
    if (port >= 0 && !host.endsWith(QLatin1Char(']')))
        host.truncate(port);
    return host;
}

std::optional<QString> hostAsWritten(const QString& address)
{
    const std::optional<QString> host = rawHost(address);
    if (!host)
        return std::nullopt;
    return QString::fromUtf8(QByteArray::fromPercentEncoding(host->toUtf8()));
}

// Values any web page can put in an address reach the log: a line break in
// one must not start a line of its own.
QString withoutControlCharacters(const QString& value)
{
    QString safe;
    safe.reserve(value.size());
    for (const QChar ch : value) {
        if (ch.category() == QChar::Other_Control)
            safe += QStringLiteral("%%1").arg(ch.unicode(), 2, 16, QLatin1Char('0')).toUpper();
        else
            safe += ch;
    }
    return safe;
}

} // namespace

QString AuthCallbackPayload::fingerprint() const
{
    if (callbackID)
        return *callbackID;
    return code + QStringLiteral("::") + state;
}

QString AuthCallbackPayload::logIdentifier() const
{
    if (callbackID && !callbackID->isEmpty())
        return QStringLiteral("callback_id=") + *callbackID;
    return QStringLiteral("callback_id=<missing>");
}

namespace AuthCallbackParser {

std::optional<AuthCallbackPayload> parse(const QString& address, const QUrl& expectedCallbackURL)
{
    const QUrl url(address);
    if (!url.isValid())
        return std::nullopt;
    if (url.scheme().compare(expectedCallbackURL.scheme(), Qt::CaseInsensitive) != 0)
        return std::nullopt;
    if (hostAsWritten(address).value_or(QString()) != expectedCallbackURL.host(QUrl::FullyDecoded))
        return std::nullopt;
    if (url.path(QUrl::FullyDecoded) != expectedCallbackURL.path(QUrl::FullyDecoded))
        return std::nullopt;

    const QList<QueryItem> items = queryItems(url);
    // Only the first item of a name counts: a later "code" cannot stand in
    // for an empty first one.
    const QueryItem* code = firstItem(items, QStringLiteral("code"));
    const QueryItem* state = firstItem(items, QStringLiteral("state"));
    if (!code || !code->value || !state || !state->value)
        return std::nullopt;

    AuthCallbackPayload payload{*code->value, *state->value, std::nullopt, std::nullopt};
    if (const QueryItem* email = firstItem(items, QStringLiteral("email")))
        payload.email = email->value;
    if (const QueryItem* callbackID = firstItem(items, QStringLiteral("callback_id")))
        payload.callbackID = callbackID->value;
    return payload;
}

QString redactedDescription(const QString& address)
{
    const QUrl url(address);
    const QString scheme = url.scheme().isEmpty() ? QStringLiteral("<missing-scheme>") : url.scheme();
    QString host = url.host(QUrl::FullyEncoded);
    // A parsed address has its host in lower case; the log shows the host the
    // sender wrote, which may be why the address was refused. Only the case
    // may differ from the parsed host, so nothing unchecked reaches the log.
    if (const std::optional<QString> written = rawHost(address);
        written && written->compare(host, Qt::CaseInsensitive) == 0)
        host = *written;
    if (host.isEmpty())
        host = QStringLiteral("<missing-host>");
    const QString path = url.path(QUrl::FullyEncoded).isEmpty() ? QStringLiteral("/") : url.path(QUrl::FullyEncoded);
    QString description = scheme + QStringLiteral("://") + host + path;
    const QList<QueryItem> items = queryItems(url);
    if (!items.isEmpty()) {
        QStringList names;
        for (const QueryItem& item : items)
            names.append(item.name);
        description += QStringLiteral("?<redacted:") + names.join(QLatin1Char(',')) + QLatin1Char('>');
    }
    return description;
}

} // namespace AuthCallbackParser

namespace AuthCallbackLogging {

std::optional<QString> metadata(const QUrl& url)
{
    const QList<QueryItem> items = queryItems(url);
    QStringList parts;
    for (const auto& [name, label] : {std::pair{"callback_source", "source="}, std::pair{"callback_flow", "flow="},
             std::pair{"callback_id", "id="}}) {
        const QueryItem* item = firstItem(items, QString::fromLatin1(name));
        if (item && item->value)
            parts.append(QLatin1String(label) + withoutControlCharacters(*item->value));
    }
    if (parts.isEmpty())
        return std::nullopt;
    return parts.join(QLatin1Char(' '));
}

} // namespace AuthCallbackLogging

} // namespace kestrova
