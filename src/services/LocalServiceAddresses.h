#pragma once

#include <QString>
#include <QUrl>
#include <optional>

namespace kestrova {

// Loopback is shared by every user of the machine: whatever listens on a
// loopback port may be another user's program. Requests and the browser go to
// a loopback address only when the socket listening there is this user's; the
// local backend's addresses follow it when it had to listen elsewhere.
// Used on the main thread.
namespace LocalServiceAddresses {

// `url` with its origin replaced when that origin moved.
QUrl resolved(const QUrl& url);
// From now on what was addressed to `from`'s origin goes to `to`'s.
void move(const QUrl& from, const QUrl& to);
void clearMoves();

// Why nothing may be sent to `url`: its host is loopback and a socket of
// another user listens on its port ("Another program holds 127.0.0.1:54321:
// …"). Nothing for other hosts, this user's listener, or no listener at all.
std::optional<QString> foreignListener(const QUrl& url);

} // namespace LocalServiceAddresses

} // namespace kestrova
