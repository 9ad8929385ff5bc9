/*
 * Reads the kernel's /proc/net/tcp and /proc/net/tcp6 tables and answers two questions from them:
 * who listens on a local endpoint, and who owns the client end of a connection. readLimited pulls
 * each table's text up to kTableLimit bytes, and parseProcNetTcp splits it into rows with fields
 * and decodes the addresses with parseHexEndpoint. readTcpSockets joins both tables into one list.
 * IPv4 rows and parsed IPv4 text are both widened to the IPv6-mapped form, so one equality test
 * compares entries of either table. The two-argument lookups work on any given list, while the
 * one-argument forms read the live tables on each call.
 */
#include "foundation/SocketOwner.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrova {

namespace {

// A busy server's table holds some hundred bytes per socket; this is tens of
// thousands of sockets, and bounds what one lookup reads.
constexpr std::size_t kTableLimit = 16 * 1024 * 1024;

// The first 12 bytes of an IPv4 address in its IPv6-mapped form. parse and parseHexEndpoint put it
// in front of the four IPv4 bytes, and isLoopback tests for it.
constexpr std::array<std::uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Accepts only when the whole view is consumed, so "1F90" gives 8080 while "1F9G" or an empty view
// fails. from_chars also fails when the value does not fit Number, so a port field such as "12345"
// (0x12345) is rejected.
template <typename Number>
bool parseHex(std::string_view text, Number& value)
{
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    return error == std::errc() && end == text.data() + text.size();
}

// "0100007F:1F90": the address as 32-bit words printed in host order (little
// endian here), then the port.
bool parseHexEndpoint(std::string_view text, TcpEndpoint& endpoint)
{
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos)
        return false;
    const std::string_view address = text.substr(0, colon);
    if (!parseHex(text.substr(colon + 1), endpoint.port))
        return false;
    // Eight digits are one IPv4 word and 32 digits are four IPv6 words; any other width makes the
    // row malformed.
    if (address.size() != 8 && address.size() != 32)
        return false;
    std::array<std::uint8_t, 16> bytes{};
    const std::size_t words = address.size() / 8;
    // An IPv4 address fills only the last four bytes, after the mapped prefix, so entries from tcp
    // and tcp6 compare alike.
    std::size_t offset = words == 1 ? 12 : 0;
    if (words == 1)
        std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), bytes.begin());
    for (std::size_t i = 0; i < words; ++i) {
        std::uint32_t word = 0;
        if (!parseHex(address.substr(i * 8, 8), word))
            return false;
        // Each word is unpacked low byte first, which undoes the host-order print. For example,
        // "0100007F" is the word 0x0100007F and yields the bytes 7F 00 00 01, that is 127.0.0.1.
        for (int b = 0; b < 4; ++b)
            bytes[offset++] = std::uint8_t(word >> (8 * b));
    }
    endpoint.address = bytes;
    return true;
}

// Splits a row on runs of spaces and tabs and drops empty pieces. The tables pad with leading
// spaces, so "  0: 0100007F:1F90" gives "0:" and "0100007F:1F90"; a blank line gives no fields.
std::vector<std::string_view> fields(std::string_view line)
{
    std::vector<std::string_view> result;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t')
            ++i;
        if (i > start)
            result.push_back(line.substr(start, i - start));
    }
    return result;
}

// Returns the file's text, or an empty string when it cannot be opened. O_NOFOLLOW refuses a
// symbolic link at the path, and an interrupted read is retried. Reading stops at end of file, on
// an error, or at kTableLimit bytes, so a longer table is cut off, possibly in the middle of a
// row.
std::string readLimited(const char* path)
{
    std::string text;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return text;
    char buffer[65536];
    while (text.size() < kTableLimit) {
        const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, kTableLimit - text.size()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buffer, std::size_t(n));
    }
    ::close(fd);
    return text;
}

} // namespace

// IPv4 text is tried first and stored with the mapped prefix. Otherwise one pair of surrounding
// brackets is stripped, so "[::1]" parses like "::1". inet_pton takes only numeric forms, so host
// names give nothing.
std::optional<TcpEndpoint> TcpEndpoint::parse(const std::string& address, std::uint16_t port)
{
    TcpEndpoint endpoint;
    endpoint.port = port;
    in_addr v4{};
    if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) {
        std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), endpoint.address.begin());
        std::memcpy(endpoint.address.data() + 12, &v4, 4);
        return endpoint;
    }
    std::string text = address;
    if (text.size() > 2 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);
    if (::inet_pton(AF_INET6, text.c_str(), endpoint.address.data()) == 1)
        return endpoint;
    return std::nullopt;
}

bool TcpEndpoint::isLoopback() const
{
    static constexpr std::array<std::uint8_t, 16> v6Loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (address == v6Loopback)
        return true;
    return std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), address.begin()) && address[12] == 127;
}

bool TcpEndpoint::isWildcard() const
{
    static constexpr std::array<std::uint8_t, 16> any{};
    static constexpr std::array<std::uint8_t, 16> mappedAny{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0};
    return address == any || address == mappedAny;
}

// The header row fails the test that the first field ends in ':' and is skipped. So is any row
// with fewer than ten fields, or with an address, port, state, uid or inode that does not parse.
// Addresses, ports and state are hexadecimal; uid and inode are decimal.
std::vector<TcpSocketEntry> parseProcNetTcp(std::string_view text)
{
    std::vector<TcpSocketEntry> entries;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...
        const std::vector<std::string_view> f = fields(line);
        if (f.size() < 10 || f[0].empty() || f[0].back() != ':')
            continue;
        TcpSocketEntry entry;
        unsigned long long uid = 0;
        if (!parseHexEndpoint(f[1], entry.local) || !parseHexEndpoint(f[2], entry.remote)
            || !parseHex(f[3], entry.state))
            continue;
        const auto [uidEnd, uidError] = std::from_chars(f[7].data(), f[7].data() + f[7].size(), uid);
        const auto [inodeEnd, inodeError] = std::from_chars(f[9].data(), f[9].data() + f[9].size(), entry.inode);
        if (uidError != std::errc() || uidEnd != f[7].data() + f[7].size() || inodeError != std::errc()
            || inodeEnd != f[9].data() + f[9].size())
            continue;
        entry.uid = uid_t(uid);
        entries.push_back(entry);
    }
    return entries;
}

// The IPv4 table's rows come first, then the IPv6 table's; a table that cannot be read adds
// nothing.
std::vector<TcpSocketEntry> readTcpSockets()
{
    std::vector<TcpSocketEntry> sockets = parseProcNetTcp(readLimited("/proc/net/tcp"));
    const std::vector<TcpSocketEntry> v6 = parseProcNetTcp(readLimited("/proc/net/tcp6"));
    sockets.insert(sockets.end(), v6.begin(), v6.end());
    return sockets;
}

// A listener counts when its port matches and its address is either local's own or a wildcard.
// Owners are collected without duplicates: two listeners of one user give one entry, and listeners
// of two users give two.
std::vector<uid_t> listenerOwners(const std::vector<TcpSocketEntry>& sockets, const TcpEndpoint& local)
{
    std::vector<uid_t> owners;
    for (const TcpSocketEntry& entry : sockets) {
        if (entry.state != kTcpStateListen || entry.local.port != local.port)
            continue;
        if (entry.local.address != local.address && !entry.local.isWildcard())
            continue;
        if (std::find(owners.begin(), owners.end(), entry.uid) == owners.end())
            owners.push_back(entry.uid);
    }
    return owners;
}

// Looks for the client's own row: a non-listening socket whose local end is peer and whose remote
// end is local, which is the same connection seen from the other side. The first match wins.
std::optional<uid_t> peerOwner(const std::vector<TcpSocketEntry>& sockets, const TcpEndpoint& peer,
    const TcpEndpoint& local)
{
    for (const TcpSocketEntry& entry : sockets) {
        if (entry.state != kTcpStateListen && entry.local == peer && entry.remote == local)
            return entry.uid;
    }
    return std::nullopt;
}

std::vector<uid_t> listenerOwners(const TcpEndpoint& local)
{
    return listenerOwners(readTcpSockets(), local);
}

std::optional<uid_t> peerOwner(const TcpEndpoint& peer, const TcpEndpoint& local)
{
    return peerOwner(readTcpSockets(), peer, local);
}

} // namespace kestrova
