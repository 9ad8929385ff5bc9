/*
 * Loads the meeting-application identities and the browser identities from a JSON object, and
 * keeps the built-in table as a lazily loaded singleton. A failure to read or parse ends in an
 * empty table and an error log line.
 */
#include "detection/MeetingApplicationTable.h"

#include "foundation/AppLogger.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace kestrova {

namespace {

QSet<QString> identities(const QJsonValue& groups)
{
    QSet<QString> found;
    // Each group is an object with an `identities` array; a value that is not an array, or a group
    // that is not an object, yields nothing, and non-string or empty entries are skipped.
    // Duplicates across groups merge in the set.
    for (const QJsonValue& group : groups.toArray()) {
        for (const QJsonValue& identity : group.toObject().value(QStringLiteral("identities")).toArray()) {
            if (identity.isString() && !identity.toString().isEmpty())
                found.insert(identity.toString());
        }
    }
    return found;
}

} // namespace

MeetingApplicationTable MeetingApplicationTable::fromJson(const QByteArray& json, const QString& origin)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        AppLogger::error(AppLogger::Category::Ui,
            QStringLiteral("Cannot read the meeting application table %1: %2").arg(origin, error.errorString()));
        return {};
    }
    MeetingApplicationTable table;
    table.meetingApplications = identities(document.object().value(QStringLiteral("meetingApplications")));
    table.browsers = identities(document.object().value(QStringLiteral("browsers")));
    return table;
}

MeetingApplicationTable MeetingApplicationTable::load(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        AppLogger::error(AppLogger::Category::Ui,
            QStringLiteral("Cannot read the meeting application table %1: %2").arg(path, file.errorString()));
        return {};
    }
    return fromJson(file.readAll(), path);
}

const MeetingApplicationTable& MeetingApplicationTable::builtIn()
{
    // Loaded from the Qt resource on the first call only; C++ initializes the static once even
    // with concurrent callers.
    static const MeetingApplicationTable table = load(QStringLiteral(":/kestrova/meeting-applications.json"));
    return table;
}

} // namespace kestrova
