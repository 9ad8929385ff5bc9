#pragma once

#include "notes/MeetingNoteDraft.h"

#include <QLocale>
#include <QTimeZone>

namespace kestrova {

// Builds the session note (title, description, summary, speakers, transcript
// with speaker names) and writes it atomically.
namespace MeetingNoteWriter {

// Returns the file written. Without a preferred file, a new name is chosen in
// the session folder. Creates no folders; throws AppError when writing fails.
QString write(const MeetingNoteDraft& draft, const MeetingNoteInput& input,
    const std::optional<QString>& summaryText = std::nullopt,
    const std::optional<QString>& preferredFilePath = std::nullopt,
    const QLocale& locale = QLocale::system(), const QTimeZone& timeZone = QTimeZone::systemTimeZone());

// The note's text exactly as written.
QString render(const MeetingNoteDraft& draft, const MeetingNoteInput& input, const std::optional<QString>& summaryText,
    const QLocale& locale = QLocale::system(), const QTimeZone& timeZone = QTimeZone::systemTimeZone());

// "Meeting recording yyyy-MM-dd HH:mm" in the given locale and time zone.
QString defaultTitle(const QDateTime& startedAt, const QLocale& locale = QLocale::system(),
    const QTimeZone& timeZone = QTimeZone::systemTimeZone());

// "<yyyy-MM-dd>_recording_<slug>.txt", or with "_2", "_3", … when taken.
QString makeFileURL(const QString& folder, const QDateTime& startedAt, const QString& title,
    const QLocale& locale = QLocale::system(), const QTimeZone& timeZone = QTimeZone::systemTimeZone());

// Latin, lower-case, runs of anything but letters and digits as one "-",
// "meeting" when nothing is left, at most 80 characters.
QString slugify(const QString& title);

} // namespace MeetingNoteWriter

} // namespace kestrova
