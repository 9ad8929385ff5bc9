#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QUrl>
#include <optional>

namespace kestrova {

// The desktop's mail application for mailto: addresses.
struct SupportMailApplicationContext {
    std::optional<QString> bundleIdentifier; // the desktop entry id, e.g. "thunderbird.desktop"
    std::optional<QString> path;             // the desktop entry file

    // "<id or unknown-bundle-id> path=<path or unknown-path>"
    QString description() const;
    bool operator==(const SupportMailApplicationContext&) const = default;

    // Asks `xdg-mime query default x-scheme-handler/mailto`; both fields none without an answer.
    static SupportMailApplicationContext currentDefaultMailApp();
};

// Opens a compose window with the attachments. True when the draft was handed
// to a compose facility that takes attachments; false when the caller must fall back.
class SupportEmailOpening {
public:
    virtual ~SupportEmailOpening() = default;
    virtual QCoro::Task<bool> open(QString recipient, QString subject, QString body, QList<QUrl> attachments) = 0;
};

// The per-file entries of the support log lines, joined with ",":
// "<name>{exists=<bool>,size=<bytes or unknown>,path=<path>}".
QString supportAttachmentEntries(const QList<QUrl>& attachments);

} // namespace kestrova
