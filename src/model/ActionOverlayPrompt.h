#pragma once

#include "recording/RecordingTypes.h"

#include <QString>
#include <optional>

namespace kestrova {

// The floating prompt: one case and one text payload (a message for the
// recording reminder, a session folder path for the others).
struct ActionOverlayPrompt {
    enum class Kind { StartRecording, RecordingSaved, RecordingStoppedByDurationLimit, RecordingInterrupted };

    Kind kind = Kind::RecordingSaved;
    QString payload;

    static ActionOverlayPrompt startRecording(const QString& message) { return {Kind::StartRecording, message}; }

    QString title() const;
    QString detail() const;
    QString primaryActionTitle() const;
    QString secondaryActionTitle() const;

    bool operator==(const ActionOverlayPrompt&) const = default;
};

ActionOverlayPrompt makePostRecordingOverlayPrompt(std::optional<RecordingStopReason> stopReason,
    const QString& sessionDirectoryPath);

} // namespace kestrova
