/*
 * Derives what the tray panel shows from a TrayStatusInput snapshot: which single status card
 * appears, the status line when no card does, whether the record button works, and how durations
 * and elapsed time are written. primaryStatus is the centre. statusLine calls it to decide whether
 * the plain line is hidden, and the pending-uploads card takes its detail and retry flag from
 * PendingUploadsStatusCopy.
 */
#include "model/TrayStatus.h"

#include "model/PendingUploadsStatusCopy.h"

#include <algorithm>
#include <cmath>

namespace kestrova {

SignedOutOnboardingContent SignedOutOnboardingContent::make(AuthState state, const QString& appDisplayName)
{
    // The message is the same for every state; only the button title depends on whether a browser
    // sign-in is pending.
    return {QStringLiteral("Finish sign-in in your browser, then come back to ") + appDisplayName + QStringLiteral("."),
        state == AuthState::authPending ? QStringLiteral("Finish sign-in in browser") : QStringLiteral("Continue with email")};
}

QString TrayPrimaryStatus::kindName() const
{
    switch (kind) {
    case Kind::processing:
        return QStringLiteral("processing");
    case Kind::pendingUploads:
        return QStringLiteral("pendingUploads");
    case Kind::saved:
        return QStringLiteral("saved");
    }
    // This is reached only for a value outside the three enumerators, and it gives an empty name.
    return {};
}

namespace TrayStatus {

bool showsLatestSavedSessionBlock(const TrayStatusInput& input)
{
    // The saved block shows only while nothing is queued and the current status line is exactly
    // the saved notice. Any newer status line hides it.
    return input.pendingUploads.isEmpty() && !input.latestSavedSessionNotice.isEmpty()
        && !input.latestSavedSessionDirectory.isEmpty() && input.statusLine == input.latestSavedSessionNotice;
}

QString pendingUploadsStatusSummary(const TrayStatusInput& input)
{
    return PendingUploadsStatusCopy::summary(input.pendingUploads, input.isRetryingPendingJobs);
}

std::optional<TrayPrimaryStatus> primaryStatus(const TrayStatusInput& input)
{
    const auto count = input.pendingUploads.size();
    // The order picks the card: saved first, then processing, then pending uploads. Example:
    // processing with 3 queued jobs gives the title "Processing..." with the detail "3 uploads are
    // queued for background sync.", a spinner and no retry button.
    if (showsLatestSavedSessionBlock(input))
        return TrayPrimaryStatus{TrayPrimaryStatus::Kind::saved, input.latestSavedSessionNotice, std::nullopt, false, false};
    if (input.isProcessing) {
        std::optional<QString> detail;
        if (count == 1)
            detail = QStringLiteral("1 upload is queued for background sync.");
        else if (count >= 2)
            detail = QString::number(count) + QStringLiteral(" uploads are queued for background sync.");
        return TrayPrimaryStatus{TrayPrimaryStatus::Kind::processing, QStringLiteral("Processing..."), detail, true, false};
    }
    if (count > 0) {
        // While a retry runs, the spinner shows and the retry action is hidden.
        return TrayPrimaryStatus{TrayPrimaryStatus::Kind::pendingUploads,
            QStringLiteral("Pending uploads: ") + QString::number(count), pendingUploadsStatusSummary(input),
            input.isRetryingPendingJobs,
            !input.isRetryingPendingJobs && PendingUploadsStatusCopy::supportsManualRetry(input.pendingUploads)};
    }
    return std::nullopt;
}

std::optional<QString> statusLine(const TrayStatusInput& input)
{
    const QString trimmed = input.statusLine.trimmed();
    // The line and the card never appear together: any card hides the line, and a line of only
    // whitespace counts as none.
    if (trimmed.isEmpty() || primaryStatus(input))
        return std::nullopt;
    return trimmed;
}

bool canStartRecording(const TrayStatusInput& input)
{
    // Recording can start only when signed in. Pending uploads do not block it.
    return input.authState == AuthState::signedIn && !input.isProcessing && !input.isStartingRecording;
}

bool recordButtonEnabled(const TrayStatusInput& input, bool isRecording)
{
    // Even a running recording cannot be stopped from here while it is starting or being
    // processed.
    if (input.isProcessing || input.isStartingRecording)
        return false;
    return isRecording || canStartRecording(input);
}

QString formatDuration(double seconds)
{
    // NaN and infinities become 0, and negatives clamp to 0 after rounding to whole seconds.
    // Example: 125.6 rounds to 126, which is written as 02:06.
    const qint64 total = std::isfinite(seconds) ? std::max<qint64>(0, std::llround(seconds)) : 0;
    return QStringLiteral("%1:%2").arg(total / 60, 2, 10, QLatin1Char('0')).arg(total % 60, 2, 10, QLatin1Char('0'));
}

std::optional<double> recordingElapsedSeconds(bool isRecording, const QDateTime& startedAt, const QDateTime& now)
{
    if (!isRecording || !startedAt.isValid() || !now.isValid())
        return std::nullopt;
    // msecsTo is negative when now comes before the start, hence the clamp. Example: 1500 ms gives
    // 1.5.
    return std::max(0.0, double(startedAt.msecsTo(now)) / 1000.0);
}

} // namespace TrayStatus

} // namespace kestrova
