/*
 * Decides whether call details hold any real text, and groups transcript utterances by speaker for
 * the call-details dialog and the note writer.
 */
#include "notes/MeetingNoteDraft.h"

#include <QHash>

namespace kestrova {

// For example, "  Standup " with a trailing line break gives "Standup", and a string of only
// spaces gives nothing.
std::optional<QString> cleanMeetingNoteValue(const QString& value)
{
    const QString trimmed = value.trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    return trimmed;
}

bool MeetingNotePromptPolicy::hasAnyDetails(const QString& title, const QString& description,
    const QMap<QString, QString>& speakerNames)
{
    // Speaker names only need non-blank text, so a map whose only name is a space counts as no
    // details.
    if (cleanMeetingNoteValue(title) || cleanMeetingNoteValue(description))
        return true;
    for (const QString& name : speakerNames) {
        if (!name.trimmed().isEmpty())
            return true;
    }
    return false;
}

bool MeetingNotePromptPolicy::hasAnyDetails(const MeetingNoteInput& input)
{
    return hasAnyDetails(input.title.value_or(QString()), input.description.value_or(QString()), input.speakerNames);
}

QList<SpeakerSample> MeetingNoteDraft::speakerSamples() const
{
    QList<SpeakerSample> samples;
    // Where each speaker sits in `samples`: the backend decides how many
    // distinct labels there are, so the lookup must not grow with them.
    QHash<QString, qsizetype> positions;
    for (const TranscriptUtterance& utterance : utterances) {
        qsizetype at = positions.value(utterance.speakerKey, -1);
        if (at < 0) {
            at = samples.size();
            positions.insert(utterance.speakerKey, at);
            samples.append(SpeakerSample{utterance.speakerKey, {}});
        }
        SpeakerSample& sample = samples[at];
        // The cap is checked before trimming, so a speaker's first utterance registers them even
        // when it is blank. With the default 6, a seventh non-empty phrase is dropped. A cap of
        // zero or less keeps every speaker but no phrases.
        if (sample.samplePhrases.size() >= maxSpeakerSamples)
            continue;
        const QString text = utterance.text.trimmed();
        if (!text.isEmpty())
            sample.samplePhrases.append(text);
    }
    return samples;
}

} // namespace kestrova
