#include "model/TrayStatus.h"

#include "model/PendingUploadsStatusCopy.h"

#include <algorithm>

namespace kestrova {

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
    return {};
}

namespace TrayStatus {

bool showsLatestSavedSessionBlock(const TrayStatusInput& input)
{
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
    if (trimmed.isEmpty() || primaryStatus(input))
        return std::nullopt;
    return trimmed;
}

bool canStartRecording(const TrayStatusInput& input)
{
    return input.authState == AuthState::signedIn && !input.isProcessing && !input.isStartingRecording;
}

std::optional<double> recordingElapsedSeconds(bool isRecording, const QDateTime& startedAt, const QDateTime& now)
{
    if (!isRecording || !startedAt.isValid() || !now.isValid())
        return std::nullopt;
    return std::max(0.0, double(startedAt.msecsTo(now)) / 1000.0);
}

} // namespace TrayStatus

} // namespace kestrova
