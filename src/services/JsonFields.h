#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QUuid>
#include <optional>

namespace kestrova {

// Typed reads from one JSON object. Every failure throws DecodingError naming
// the key. Optional reads treat an absent key and JSON null alike; a present
// value of the wrong type still fails, so a record never half-decodes.
class JsonFields {
public:
    explicit JsonFields(QJsonObject object);

    // Throws when the data is not a JSON object.
    static JsonFields parse(const QByteArray& data);

    QString requireString(const QString& key) const;
    std::optional<QString> optionalString(const QString& key) const;
    double requireDouble(const QString& key) const;
    qint64 requireInteger(const QString& key) const;
    std::optional<qint64> optionalInteger(const QString& key) const;
    QUuid requireUUID(const QString& key) const;
    // The four forms of APIDateDecoding.
    QDateTime requireDate(const QString& key) const;
    JsonFields requireObject(const QString& key) const;
    QJsonArray requireArray(const QString& key) const;

    const QJsonObject& object() const { return m_object; }

private:
    QJsonValue require(const QString& key) const;
    [[noreturn]] void typeMismatch(const QString& key, const char* expected) const;

    QJsonObject m_object;
};

// Canonical UUID text as the services accept it: 8-4-4-4-12 hex digits, either case.
std::optional<QUuid> parseUUIDString(const QString& text);

} // namespace kestrova
