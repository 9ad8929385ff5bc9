#pragma once

#include <QMap>
#include <QString>
#include <optional>

namespace kestrova {

// Call details the user gave for one recording; reused once present.
struct MeetingNoteInput {
    std::optional<QString> title;
    std::optional<QString> description;
    QMap<QString, QString> speakerNames; // speaker key -> display name

    bool operator==(const MeetingNoteInput&) const = default;
};

} // namespace kestrova
