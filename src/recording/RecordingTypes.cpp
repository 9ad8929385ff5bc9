/*
 * Converts stop reasons and capture sources to their case names and back. Each conversion is a
 * linear search in a small constant table, one row per enumerator.
 */
#include "recording/RecordingTypes.h"

#include <array>
#include <utility>

namespace kestrova {

namespace {
// The array size is the row count. An enumerator without a row names as an empty string and never
// parses.
constexpr std::array<std::pair<RecordingStopReason, const char*>, 3> stopReasonNames{{
    {RecordingStopReason::manual, "manual"},
    {RecordingStopReason::maximumDurationReached, "maximumDurationReached"},
    {RecordingStopReason::captureInterrupted, "captureInterrupted"},
}};

constexpr std::array<std::pair<RecordingCaptureSource, const char*>, 2> sourceNames{{
    {RecordingCaptureSource::microphone, "microphone"},
    {RecordingCaptureSource::system, "system"},
}};

template <typename Enum, std::size_t N>
QString nameOf(const std::array<std::pair<Enum, const char*>, N>& table, Enum value)
{
    for (const auto& [v, name] : table) {
        if (v == value)
            return QString::fromLatin1(name);
    }
    // This is reached only for a value missing from the table.
    return {};
}

// Matching is exact and case-sensitive: "Manual" or " manual" gives nothing.
template <typename Enum, std::size_t N>
std::optional<Enum> valueOf(const std::array<std::pair<Enum, const char*>, N>& table, const QString& name)
{
    for (const auto& [v, n] : table) {
        if (name == QLatin1String(n))
            return v;
    }
    return std::nullopt;
}
} // namespace

QString recordingStopReasonName(RecordingStopReason reason) { return nameOf(stopReasonNames, reason); }

// Every enumerator's name from recordingStopReasonName parses back to that enumerator.
std::optional<RecordingStopReason> recordingStopReasonFromName(const QString& name)
{
    return valueOf(stopReasonNames, name);
}

QString recordingCaptureSourceName(RecordingCaptureSource source) { return nameOf(sourceNames, source); }

std::optional<RecordingCaptureSource> recordingCaptureSourceFromName(const QString& name)
{
    return valueOf(sourceNames, name);
}

} // namespace kestrova
