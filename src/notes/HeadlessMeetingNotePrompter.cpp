/*
 * Answers the call-details request at once with empty input after logging the session's folder
 * name, so no dialog is shown and the note uses its default title and no description.
 */
#include "notes/HeadlessMeetingNotePrompter.h"

#include "foundation/AppLogger.h"

#include <QDir>
#include <QFileInfo>

namespace kestrova {

QCoro::Task<MeetingNoteInput> HeadlessMeetingNotePrompter::collectInput(MeetingNoteDraft draft)
{
    AppLogger::info(AppLogger::Category::Ui,
        QStringLiteral("Meeting note dialog skipped for session=%1 because there is no display; saving without details.")
            .arg(QFileInfo(QDir::cleanPath(draft.sessionDirectory)).fileName()));
    co_return MeetingNoteInput();
}

} // namespace kestrova
