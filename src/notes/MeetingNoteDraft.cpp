#include "notes/MeetingNoteDraft.h"

namespace kestrova {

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
    for (const TranscriptUtterance& utterance : utterances) {
        auto it = std::find_if(samples.begin(), samples.end(),
            [&](const SpeakerSample& sample) { return sample.speakerKey == utterance.speakerKey; });
        if (it == samples.end()) {
            samples.append(SpeakerSample{utterance.speakerKey, {}});
            it = samples.end() - 1;
        }
        const QString text = utterance.text.trimmed();
        if (!text.isEmpty() && it->samplePhrases.size() < maxSpeakerSamples)
            it->samplePhrases.append(text);
    }
    return samples;
}

} // namespace kestrova
