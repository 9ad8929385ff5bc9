#pragma once

#include <QString>
#include <QUrl>
#include <optional>

namespace kestrova {

// What the web site sends back to the callback address after a sign-in.
struct AuthCallbackPayload {
    QString code;
    QString state;
    std::optional<QString> email;
    std::optional<QString> callbackID;

    // callbackID when present (even empty), else code + "::" + state. Tells a
    // second delivery of the same callback apart from a new one.
    QString fingerprint() const;
    // "callback_id=<id>", or "callback_id=<missing>" when absent or empty.
    QString logIdentifier() const;

    bool operator==(const AuthCallbackPayload&) const = default;
};

namespace AuthCallbackParser {

// The payload of `address` when it is addressed to `expectedCallbackURL` (scheme
// ignoring case, host and path exactly) and its first "code" and first "state"
// items carry values (an empty value counts); nothing otherwise. Takes the
// address as text because QUrl lower-cases a host it parses, and the host is
// compared as the sender wrote it.
std::optional<AuthCallbackPayload> parse(const QString& address, const QUrl& expectedCallbackURL);

// scheme://host/path?<redacted:name,name> — never a value, so any address may
// be logged. The host keeps the case it was written in.
QString redactedDescription(const QString& address);

} // namespace AuthCallbackParser

namespace AuthCallbackLogging {

// "source=… flow=… id=…" from the first "callback_source", "callback_flow" and
// "callback_id" items, always in that order; an item without a value is left
// out. Nothing when none of them is there.
std::optional<QString> metadata(const QUrl& url);

} // namespace AuthCallbackLogging

} // namespace kestrova
