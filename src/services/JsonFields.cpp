/*
 * Wraps one JSON object and reads typed fields from it, throwing DecodingError whenever a value
 * does not fit. parse is the entry point for raw bytes. The require readers all go through
 * require, which rejects both a missing key and an explicit null, then call typeMismatch for a
 * wrong type. The optional readers treat an absent or null value as nothing but still reject a
 * present value of the wrong type.
 */
#include "services/JsonFields.h"

#include "services/APIDateDecoding.h"
#include "services/DecodingError.h"

#include <QJsonDocument>
#include <QRegularExpression>
#include <cmath>

namespace kestrova {

JsonFields::JsonFields(QJsonObject object)
    : m_object(std::move(object))
{
}

JsonFields JsonFields::parse(const QByteArray& data)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(data, &error);
    // Malformed bytes are DataCorrupted; valid JSON that is an array or a scalar is TypeMismatch
    // instead.
    if (error.error != QJsonParseError::NoError)
        throw DecodingError(DecodingError::Kind::DataCorrupted,
                            QStringLiteral("The given data was not valid JSON: ") + error.errorString());
    if (!document.isObject())
        throw DecodingError(DecodingError::Kind::TypeMismatch, QStringLiteral("Expected a JSON object."));
    return JsonFields(document.object());
}

QJsonValue JsonFields::require(const QString& key) const
{
    const auto it = m_object.constFind(key);
    if (it == m_object.constEnd())
        throw DecodingError(DecodingError::Kind::KeyNotFound,
                            QStringLiteral("No value associated with key \"%1\".").arg(key));
    // A present null is a type mismatch rather than a missing key, so {"id": null} and {} give
    // different kinds.
    if (it->isNull())
        throw DecodingError(DecodingError::Kind::TypeMismatch,
                            QStringLiteral("Expected a value for key \"%1\" but found null.").arg(key));
    return *it;
}

// Always throws, so the conversion after each call is reached only for a value of the expected
// type.
void JsonFields::typeMismatch(const QString& key, const char* expected) const
{
    throw DecodingError(DecodingError::Kind::TypeMismatch,
                        QStringLiteral("Expected %1 value for key \"%2\".").arg(QLatin1String(expected), key));
}

QString JsonFields::requireString(const QString& key) const
{
    const QJsonValue value = require(key);
    if (!value.isString())
        typeMismatch(key, "a string");
    return value.toString();
}

std::optional<QString> JsonFields::optionalString(const QString& key) const
{
    const QJsonValue value = m_object.value(key);
    if (value.isUndefined() || value.isNull())
        return std::nullopt;
    if (!value.isString())
        typeMismatch(key, "a string");
    return value.toString();
}

double JsonFields::requireDouble(const QString& key) const
{
    const QJsonValue value = require(key);
    if (!value.isDouble())
        typeMismatch(key, "a number");
    // Any JSON number passes, fractions included; integers go through integralValue instead.
    return value.toDouble();
}

namespace {

std::optional<qint64> integralValue(const QJsonValue& value)
{
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    // Beyond 2^53 a double no longer holds every integer; refuse rather than guess.
    if (!std::isfinite(number) || std::trunc(number) != number || std::fabs(number) > 9007199254740992.0)
        return std::nullopt;
    return static_cast<qint64>(number);
}

} // namespace

qint64 JsonFields::requireInteger(const QString& key) const
{
    const auto number = integralValue(require(key));
    if (!number)
        typeMismatch(key, "an integer");
    return *number;
}

std::optional<qint64> JsonFields::optionalInteger(const QString& key) const
{
    const QJsonValue value = m_object.value(key);
    // As in optionalString, absent or null is nothing, but a present non-integral number such as
    // 1.5 still throws.
    if (value.isUndefined() || value.isNull())
        return std::nullopt;
    const auto number = integralValue(value);
    if (!number)
        typeMismatch(key, "an integer");
    return number;
}

QUuid JsonFields::requireUUID(const QString& key) const
{
    const QString text = requireString(key);
    // The pattern demands the bare 36-character hyphenated form, so braces or a missing hyphen
    // fail even where QUuid::fromString would accept them.
    const auto uuid = parseUUIDString(text);
    if (!uuid)
        throw DecodingError(DecodingError::Kind::DataCorrupted,
                            QStringLiteral("Invalid UUID string for key \"%1\": %2").arg(key, text));
    return *uuid;
}

QDateTime JsonFields::requireDate(const QString& key) const
{
    // Only the string check happens here; the text's format is left to APIDateDecoding::decode.
    return APIDateDecoding::decode(requireString(key));
}

JsonFields JsonFields::requireObject(const QString& key) const
{
    const QJsonValue value = require(key);
    if (!value.isObject())
        typeMismatch(key, "an object");
    return JsonFields(value.toObject());
}

QJsonArray JsonFields::requireArray(const QString& key) const
{
    const QJsonValue value = require(key);
    if (!value.isArray())
        typeMismatch(key, "an array");
    return value.toArray();
}

std::optional<QUuid> parseUUIDString(const QString& text)
{
    // Compiled once as a function-local static; it is anchored at both ends, so surrounding
    // whitespace fails.
    static const QRegularExpression form(
        QStringLiteral("^[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}$"));
    if (!form.match(text).hasMatch())
        return std::nullopt;
    return QUuid::fromString(text);
}

} // namespace kestrova
