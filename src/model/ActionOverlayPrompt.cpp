/*
 * Maps each prompt kind to the strings the overlay shows: kind name, title, detail, button
 * captions, glyph and colour tone. Most getters switch on kind, and their final empty return
 * covers a value outside the enum. makePostRecordingOverlayPrompt picks the kind shown after a
 * recording from its stop reason and stores the session folder as the payload.
 */
#include "model/ActionOverlayPrompt.h"

namespace kestrova {

QString ActionOverlayPrompt::kindName() const
{
    switch (kind) {
    case Kind::StartRecording:
        return QStringLiteral("startRecording");
    case Kind::RecordingSaved:
        return QStringLiteral("recordingSaved");
    case Kind::RecordingStoppedByDurationLimit:
        return QStringLiteral("recordingStoppedByDurationLimit");
    case Kind::RecordingInterrupted:
        return QStringLiteral("recordingInterrupted");
    }
    return {};
}

QString ActionOverlayPrompt::title() const
{
    switch (kind) {
    case Kind::StartRecording:
        return QStringLiteral("Ready to record");
    case Kind::RecordingSaved:
        return QStringLiteral("Recording saved");
    case Kind::RecordingStoppedByDurationLimit:
        return QStringLiteral("Maximum recording length reached");
    case Kind::RecordingInterrupted:
        return QStringLiteral("Recording was interrupted");
    }
    return {};
}

QString ActionOverlayPrompt::detail() const
{
    switch (kind) {
    case Kind::StartRecording:
        // Only the start reminder shows its payload as text. For the other kinds the payload is
        // the folder path that the primary action opens.
        return payload;
    case Kind::RecordingSaved:
        return QStringLiteral("The recording and notes are saved on this computer.");
    case Kind::RecordingStoppedByDurationLimit:
        // The six hours here are fixed text; no configured limit is read.
        return QStringLiteral("Recording stopped automatically after reaching the 6-hour maximum. We finalized it and "
                              "kept everything captured so far.");
    case Kind::RecordingInterrupted:
        return QStringLiteral("The sound server or an audio capture error stopped the recording. We finalized it and kept "
                              "everything captured so far.");
    }
    return {};
}

// Every kind except the start reminder offers to open the folder held in payload.
QString ActionOverlayPrompt::primaryActionTitle() const
{
    return kind == Kind::StartRecording ? QStringLiteral("Start now") : QStringLiteral("Open folder");
}

QString ActionOverlayPrompt::secondaryActionTitle() const
{
    return QStringLiteral("Dismiss");
}

// With no stop reason, or any reason other than the two handled, the plain saved prompt is used. A
// missing optional compares unequal to each reason, so nullopt takes that path.
ActionOverlayPrompt makePostRecordingOverlayPrompt(std::optional<RecordingStopReason> stopReason,
    const QString& sessionDirectoryPath)
{
    ActionOverlayPrompt prompt;
    prompt.payload = sessionDirectoryPath;
    prompt.kind = ActionOverlayPrompt::Kind::RecordingSaved;
    if (stopReason == RecordingStopReason::maximumDurationReached)
        prompt.kind = ActionOverlayPrompt::Kind::RecordingStoppedByDurationLimit;
    else if (stopReason == RecordingStopReason::captureInterrupted)
        prompt.kind = ActionOverlayPrompt::Kind::RecordingInterrupted;
    return prompt;
}

QString ActionOverlayPrompt::glyph() const
{
    switch (kind) {
    case Kind::StartRecording:
        return QStringLiteral("\u25C9");
    case Kind::RecordingSaved:
        return QStringLiteral("\u2714");
    case Kind::RecordingStoppedByDurationLimit:
        return QStringLiteral("\u25D4"); // a clock face; the desktop fonts have no stopwatch
    case Kind::RecordingInterrupted:
        return QStringLiteral("\u26A0");
    }
    return {};
}

// Both abnormal endings share the warning tone; only their glyphs and texts differ.
QString ActionOverlayPrompt::tone() const
{
    switch (kind) {
    case Kind::StartRecording:
        return QStringLiteral("accent");
    case Kind::RecordingSaved:
        return QStringLiteral("success");
    case Kind::RecordingStoppedByDurationLimit:
    case Kind::RecordingInterrupted:
        return QStringLiteral("warning");
    }
    return {};
}

} // namespace kestrova
