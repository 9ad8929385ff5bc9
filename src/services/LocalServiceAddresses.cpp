/*
 * Keeps a process-wide list of origin moves and rewrites a URL whose origin matches one. move
 * replaces any earlier entry for the same source origin and drops a move that lands on the same
 * origin. resolved takes the first entry that matches on scheme, host and effective port.
 * foreignListener separately checks the listening TCP sockets on a loopback host and reports when
 * one belongs to a user other than the effective uid.
 */
#include "services/LocalServiceAddresses.h"

#include "foundation/SocketOwner.h"

#include <QList>
#include <QPair>
#include <unistd.h>

namespace kestrova::LocalServiceAddresses {

namespace {

// A function-local static shared by every call and never locked, which relies on the header's
// main-thread-only use.
QList<QPair<QUrl, QUrl>>& moves()
{
    static QList<QPair<QUrl, QUrl>> list;
    return list;
}

// Strips path, query, fragment and user info so that entries compare by scheme, host and port
// alone.
QUrl origin(const QUrl& url)
{
    return url.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo);
}

int effectivePort(const QUrl& url)
{
    return url.port(url.scheme() == QLatin1String("https") ? 443 : 80);
}

} // namespace

QUrl resolved(const QUrl& url)
{
    const QUrl from = origin(url);
    for (const auto& [moved, to] : moves()) {
        if (moved.scheme() == from.scheme() && moved.host() == from.host()
            && effectivePort(moved) == effectivePort(from)) {
            QUrl result = url;
            result.setHost(to.host());
            result.setPort(effectivePort(to));
            return result;
        }
    }
    return url;
}

void move(const QUrl& from, const QUrl& to)
{
    const QUrl source = origin(from);
    moves().removeIf([&](const auto& entry) { return entry.first == source; });
    if (origin(to) != source)
        moves().append({source, origin(to)});
}

void clearMoves()
{
    moves().clear();
}

std::optional<QString> foreignListener(const QUrl& url)
{
    const QString host = url.host();
    if (host.isEmpty())
        return std::nullopt;
    const int port = effectivePort(url);
    // A name that means loopback reaches either address.
    const QStringList candidates = host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0
        ? QStringList{QStringLiteral("127.0.0.1"), QStringLiteral("::1")}
        : QStringList{host};
    // The socket table is read at most once, and only after some candidate parses as a loopback
    // endpoint, so other hosts cost no read.
    std::vector<TcpSocketEntry> sockets;
    bool read = false;
    for (const QString& candidate : candidates) {
        const auto endpoint = TcpEndpoint::parse(candidate.toStdString(), std::uint16_t(port));
        if (!endpoint || !endpoint->isLoopback())
            continue;
        if (!read) {
            sockets = readTcpSockets();
            read = true;
        }
        for (const uid_t owner : listenerOwners(sockets, *endpoint)) {
            // This user's listeners are passed over; the first listener owned by another uid
            // decides the answer.
            if (owner != ::geteuid()) {
                const QString shown = host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host;
                return QStringLiteral("Another program holds %1:%2: it runs as another user (uid %3), so nothing is sent there.")
                    .arg(shown)
                    .arg(port)
                    .arg(owner);
            }
        }
    }
    return std::nullopt;
}

} // namespace kestrova::LocalServiceAddresses
