#pragma once

// Which user owns a TCP socket on this machine, from the kernel's socket
// tables (/proc/net/tcp and tcp6). Loopback is shared by every user, so a
// local service is trusted only when it, or the client talking to it, runs as
// the same user. Plain C++: the local backend uses it too.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace kestrova {

// An address and port; IPv4 addresses are kept in their IPv6-mapped form so
// entries of both tables compare alike.
struct TcpEndpoint {
    std::array<std::uint8_t, 16> address{};
    std::uint16_t port = 0;

    // "127.0.0.1", "::1", "::ffff:127.0.0.1"; nothing for anything else (names included).
    static std::optional<TcpEndpoint> parse(const std::string& address, std::uint16_t port);
    bool isLoopback() const;
    bool isWildcard() const; // 0.0.0.0 or ::
    bool operator==(const TcpEndpoint&) const = default;
};

struct TcpSocketEntry {
    TcpEndpoint local;
    TcpEndpoint remote;
    int state = 0; // the kernel's TCP state; 0x0A is listening
    uid_t uid = 0;
    std::uint64_t inode = 0;
};

inline constexpr int kTcpStateListen = 0x0A;

// The rows of one table's text (tcp or tcp6, told apart by the address
// width); malformed rows are skipped.
std::vector<TcpSocketEntry> parseProcNetTcp(std::string_view text);

// Both tables of this process's network namespace, each read up to a size
// limit. Empty when neither can be read.
std::vector<TcpSocketEntry> readTcpSockets();

// The distinct owners of the sockets listening where a connection to `local`
// would land (that address, or a wildcard one, on its port). Empty when
// nothing listens; more than one owner is a shared port and never trusted.
std::vector<uid_t> listenerOwners(const std::vector<TcpSocketEntry>& sockets, const TcpEndpoint& local);

// The owner of the client's end of a connection from `peer` to `local`, as
// the server sees it; nothing when that end is not on this machine's
// namespace (or is gone).
std::optional<uid_t> peerOwner(const std::vector<TcpSocketEntry>& sockets, const TcpEndpoint& peer,
    const TcpEndpoint& local);

// Both lookups on the live tables.
std::vector<uid_t> listenerOwners(const TcpEndpoint& local);
std::optional<uid_t> peerOwner(const TcpEndpoint& peer, const TcpEndpoint& local);

} // namespace kestrova
