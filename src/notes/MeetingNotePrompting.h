#pragma once

#include "notes/MeetingNoteDraft.h"

#include <QCoro/QCoroTask>

namespace kestrova {

// Asks the user for the call details of one recording (title, description,
// names for the speakers). The upload pipeline awaits the answer before it
// requests the summary; while it waits, no other job is processed.
class MeetingNotePrompting {
public:
    virtual ~MeetingNotePrompting() = default;
    // Never fails: skipping or closing the dialog answers the empty input.
    virtual QCoro::Task<MeetingNoteInput> collectInput(MeetingNoteDraft draft) = 0;
};

} // namespace kestrova
