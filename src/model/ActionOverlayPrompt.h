#pragma once

#include "recording/RecordingTypes.h"

#include <QMetaType>
#include <QString>
#include <optional>

namespace kestrova {

// The floating prompt: one case and one text payload (a message for the
// recording reminder, a session folder path for the others).
struct ActionOverlayPrompt {
    Q_GADGET
    Q_PROPERTY(QString kind READ kindName)
    Q_PROPERTY(QString payload MEMBER payload)
    Q_PROPERTY(QString title READ title)
    Q_PROPERTY(QString detail READ detail)
    Q_PROPERTY(QString primaryActionTitle READ primaryActionTitle)
    Q_PROPERTY(QString secondaryActionTitle READ secondaryActionTitle)
    Q_PROPERTY(QString glyph READ glyph)
    Q_PROPERTY(QString tone READ tone)

public:
    enum class Kind { StartRecording, RecordingSaved, RecordingStoppedByDurationLimit, RecordingInterrupted };

    Kind kind = Kind::RecordingSaved;
    QString payload;

    static ActionOverlayPrompt startRecording(const QString& message) { return {Kind::StartRecording, message}; }

    // "startRecording", "recordingSaved", "recordingStoppedByDurationLimit", "recordingInterrupted".
    QString kindName() const;
    QString title() const;
    QString detail() const;
    QString primaryActionTitle() const;
    QString secondaryActionTitle() const;
    // The symbol drawn beside the title (a record mark, a check mark, a clock
    // face, a warning sign; all in the common desktop fonts) and the palette colour it takes: "accent", "success" or "warning".
    QString glyph() const;
    QString tone() const;

    bool operator==(const ActionOverlayPrompt&) const = default;
};

ActionOverlayPrompt makePostRecordingOverlayPrompt(std::optional<RecordingStopReason> stopReason,
    const QString& sessionDirectoryPath);

} // namespace kestrova

Q_DECLARE_METATYPE(kestrova::ActionOverlayPrompt)
