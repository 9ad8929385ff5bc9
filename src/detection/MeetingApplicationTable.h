#pragma once

#include <QSet>
#include <QString>

namespace kestrova {

// The identities that count as meeting applications, and the browsers that
// count while they hold a microphone stream. Read from the table shipped with
// the application (resources/meeting-applications.json).
class MeetingApplicationTable {
public:
    QSet<QString> meetingApplications;
    QSet<QString> browsers;

    // The table built into the application.
    static const MeetingApplicationTable& builtIn();
    // Parses a table; an unreadable or malformed one gives an empty table and a
    // log line, so detection stays off rather than guessing.
    static MeetingApplicationTable fromJson(const QByteArray& json, const QString& origin);
    static MeetingApplicationTable load(const QString& path);
};

} // namespace kestrova
