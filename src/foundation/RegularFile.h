#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

namespace kestrova {

// What reading a file the app keeps (queue, settings, session records) found.
// Anyone who can write the folder can put a named pipe, a device or a link in
// a file's place, so such a file is refused rather than waited on or followed.
struct RegularFileRead {
    enum class Outcome {
        read, // `data` holds the whole file
        missing, // nothing at the path
        refused, // something is there but not readable as the file: see `reason`
    };
    Outcome outcome = Outcome::missing;
    QByteArray data;
    QString reason; // plain words for a log line ("it is a named pipe")

    bool isRead() const { return outcome == Outcome::read; }
    bool isRefused() const { return outcome == Outcome::refused; }
};

// Reads the file at `path` whole if it is a regular file of at most `limit`
// bytes. The open neither waits (a pipe) nor follows a link in the last place
// of the path; a link there, whatever it points to, is refused.
RegularFileRead readRegularFile(const QString& path, qsizetype limit);

// Whether anything is at `path`, a link counted whatever it points to (or
// whether it points anywhere).
bool entryExists(const QString& path);

// Renames what is at `path` (the entry itself, never a link's target) to
// "<path>.corrupt-<now, UTC>", adding "-2", "-3", … when that name is taken.
// Returns the new path, or an empty string with `error` set.
QString moveFileAside(const QString& path, const QDateTime& now, QString* error = nullptr);

} // namespace kestrova
