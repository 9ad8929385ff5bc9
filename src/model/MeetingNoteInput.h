#pragma once

// The call details live with the meeting notes; kept here for existing includes.
#include "notes/MeetingNoteInput.h"
