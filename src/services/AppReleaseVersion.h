#pragma once

#include <QString>

namespace kestrova {

// A dotted version as published. Equality compares the text exactly; ordering
// compares numeric components (a non-numeric piece counts as 0, missing
// positions as 0), so 1.10 > 1.9 and 1.2 orders like 1.2.0.
struct AppReleaseVersion {
    QString version;

    AppReleaseVersion() = default;
    explicit AppReleaseVersion(QString version)
        : version(std::move(version))
    {
    }

    bool operator==(const AppReleaseVersion& other) const { return version == other.version; }
    // -1, 0 or 1.
    static int compare(const AppReleaseVersion& a, const AppReleaseVersion& b);
    bool operator<(const AppReleaseVersion& other) const { return compare(*this, other) < 0; }
    bool operator>(const AppReleaseVersion& other) const { return compare(*this, other) > 0; }
    bool isNewerThan(const AppReleaseVersion& other) const { return compare(*this, other) > 0; }
};

} // namespace kestrova
