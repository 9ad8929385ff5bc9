#pragma once

#include <QString>
#include <optional>

namespace kestrova {

// Which summary instructions the backend uses for a job; "default" or "custom"
// on the wire, in the queue file and in the upload headers.
enum class SummaryMode { Default, Custom };

inline QString summaryModeName(SummaryMode mode)
{
    return mode == SummaryMode::Custom ? QStringLiteral("custom") : QStringLiteral("default");
}

inline std::optional<SummaryMode> summaryModeFromName(const QString& name)
{
    if (name == QLatin1String("default"))
        return SummaryMode::Default;
    if (name == QLatin1String("custom"))
        return SummaryMode::Custom;
    return std::nullopt;
}

} // namespace kestrova
