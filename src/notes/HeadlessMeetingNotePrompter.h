#pragma once

#include "notes/MeetingNotePrompting.h"

namespace kestrova {

// Without a display no dialog can be shown: answers at once as if the user
// skipped, and says so in the log, so the pipeline never waits on a window.
class HeadlessMeetingNotePrompter : public MeetingNotePrompting {
public:
    QCoro::Task<MeetingNoteInput> collectInput(MeetingNoteDraft draft) override;
};

} // namespace kestrova
