#pragma once

#include "notes/MeetingNoteInput.h"
#include "services/BackendRecords.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

namespace kestrova {

// The value trimmed of white space and line breaks; nothing when that leaves nothing.
std::optional<QString> cleanMeetingNoteValue(const QString& value);

namespace MeetingNotePromptPolicy {
// A title or description with text, or at least one non-blank speaker name.
bool hasAnyDetails(const QString& title, const QString& description, const QMap<QString, QString>& speakerNames);
bool hasAnyDetails(const MeetingNoteInput& input);
} // namespace MeetingNotePromptPolicy

// One speaker the backend told apart, with up to `maxSpeakerSamples` of their
// first non-empty sentences (shown by the call-details dialog).
struct SpeakerSample {
    QString speakerKey;
    QStringList samplePhrases;

    bool operator==(const SpeakerSample&) const = default;
};

// Everything the call-details dialog and the note writer need about one recording.
struct MeetingNoteDraft {
    QString sessionDirectory;
    QDateTime startedAt;
    QString transcriptText;
    QList<TranscriptUtterance> utterances;
    int maxSpeakerSamples = 6;

    // Speakers in the order they first spoke (empty utterances still count).
    QList<SpeakerSample> speakerSamples() const;
};

} // namespace kestrova
