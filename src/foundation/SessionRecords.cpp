/*
 * Converts the two session records to and from compact JSON. Decoding goes through objectOf,
 * stringField and dateField, which each give nothing on bad input. So invalid JSON, a non-object
 * root, a missing or non-string required key, or an unparsable date makes fromJson return nullopt
 * rather than a partial record.
 */
#include "foundation/SessionRecords.h"

#include "foundation/DateFormatting.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace kestrova {

namespace {

std::optional<QJsonObject> objectOf(const QByteArray& json)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    // Valid JSON whose root is an array or a scalar is rejected too.
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object();
}

std::optional<QString> stringField(const QJsonObject& object, const char* key)
{
    const QJsonValue value = object.value(QLatin1String(key));
    if (!value.isString())
        return std::nullopt;
    return value.toString();
}

std::optional<QDateTime> dateField(const QJsonObject& object, const char* key)
{
    const auto text = stringField(object, key);
    // A string that parseISO8601 cannot read gives nothing, just like a missing key.
    return text ? parseISO8601(*text) : std::nullopt;
}

} // namespace

QByteArray SessionTokens::toJson() const
{
    QJsonObject object{
        {QStringLiteral("accessToken"), accessToken},
        {QStringLiteral("refreshToken"), refreshToken},
        {QStringLiteral("expiresAt"), formatISO8601(expiresAt)},
    };
    // With no email the key is left out rather than written as null.
    if (userEmail)
        object.insert(QStringLiteral("userEmail"), *userEmail);
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

std::optional<SessionTokens> SessionTokens::fromJson(const QByteArray& json)
{
    const auto object = objectOf(json);
    if (!object)
        return std::nullopt;
    auto access = stringField(*object, "accessToken");
    auto refresh = stringField(*object, "refreshToken");
    auto expires = dateField(*object, "expiresAt");
    if (!access || !refresh || !expires)
        return std::nullopt;
    SessionTokens tokens{*access, *refresh, *expires, std::nullopt};
    const QJsonValue email = object->value(QStringLiteral("userEmail"));
    // An absent or null userEmail reads as none and a string is kept; any other type, such as a
    // number, rejects the whole document.
    if (email.isString())
        tokens.userEmail = email.toString();
    else if (!email.isUndefined() && !email.isNull())
        return std::nullopt;
    return tokens;
}

QByteArray PendingAuthSessionExchange::toJson() const
{
    const QJsonObject object{
        {QStringLiteral("state"), state},
        {QStringLiteral("codeVerifier"), codeVerifier},
        {QStringLiteral("createdAt"), formatISO8601(createdAt)},
    };
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

std::optional<PendingAuthSessionExchange> PendingAuthSessionExchange::fromJson(const QByteArray& json)
{
    const auto object = objectOf(json);
    if (!object)
        return std::nullopt;
    auto state = stringField(*object, "state");
    auto verifier = stringField(*object, "codeVerifier");
    auto created = dateField(*object, "createdAt");
    if (!state || !verifier || !created)
        return std::nullopt;
    // Keys other than the three read here are ignored.
    return PendingAuthSessionExchange{*state, *verifier, *created};
}

} // namespace kestrova
