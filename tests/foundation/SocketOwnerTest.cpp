// Who owns a TCP socket, from the kernel's tables: the parsing on fixture
// text, and the live tables for sockets of this test and of another user.
#include "foundation/SocketOwner.h"

#include "common/FreePort.h"
#include "common/OtherUserProcess.h"
#include "common/TestSupport.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <gtest/gtest.h>

using namespace kestrova;

namespace {

// As the kernel prints them: 127.0.0.1:54321 of uid 1001 with a connection
// to it from port 41668 of uid 0, 127.0.0.1:3000 of uid 0, 0.0.0.0:8080 of
// uid 33, then rows that are no sockets.
const char* const kTcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:D431 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1001        0 41234 1 0000000000000000 100 0 0 10 0\n"
    "   1: 0100007F:0BB8 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 41235 1 0000000000000000 100 0 0 10 0\n"
    "   2: 0100007F:D431 0100007F:A2C4 01 00000000:00000000 00:00000000 00000000  1001        0 41236 1 0000000000000000 20 4 30 10 -1\n"
    "   3: 0100007F:A2C4 0100007F:D431 01 00000000:00000000 00:00000000 00000000     0        0 41237 1 0000000000000000 20 4 30 10 -1\n"
    "   4: 00000000:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000    33        0 41238 1 0000000000000000 100 0 0 10 0\n"
    "   5: 0100007F:ZZZZ 00000000:0000 0A 00000000:00000000 00:00000000 00000000     7        0 1 1\n"
    "   6: 0100007F:0050 00000000:0000 0A 00000000:00000000 00:00000000\n"
    "garbage\n";

// ::1:53 of uid 101, ::ffff:127.0.0.1:5000 of uid 1002, :::6000 of uid 1003.
const char* const kTcp6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000001000000:0035 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000   101        0 5001 1 0000000000000000 100 0 0 10 0\n"
    "   1: 0000000000000000FFFF00000100007F:1388 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000  1002        0 5002 1 0000000000000000 100 0 0 10 0\n"
    "   2: 00000000000000000000000000000000:1770 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000  1003        0 5003 1 0000000000000000 100 0 0 10 0\n";

// A parse failure is recorded without stopping the test, and a default endpoint is returned, so
// the comparisons that follow fail too.
TcpEndpoint endpoint(const char* address, std::uint16_t port)
{
    const auto parsed = TcpEndpoint::parse(address, port);
    EXPECT_TRUE(parsed) << address;
    return parsed.value_or(TcpEndpoint{});
}

// IPv4 rows come first, so the lookups below search both families in one list.
std::vector<TcpSocketEntry> fixture()
{
    std::vector<TcpSocketEntry> sockets = parseProcNetTcp(kTcp);
    const std::vector<TcpSocketEntry> v6 = parseProcNetTcp(kTcp6);
    sockets.insert(sockets.end(), v6.begin(), v6.end());
    return sockets;
}

TEST(SocketOwnerParsing, ReadsRowsOfBothTablesAndSkipsTheRest)
{
    const std::vector<TcpSocketEntry> v4 = parseProcNetTcp(kTcp);
    // Rows 0 to 4 parse. Row 5's port is not hex, row 6 stops before the uid column, and the
    // header and "garbage" lines are skipped.
    ASSERT_EQ(v4.size(), 5u);
    EXPECT_EQ(v4[0].local, endpoint("127.0.0.1", 54321));
    EXPECT_EQ(v4[0].state, kTcpStateListen);
    EXPECT_EQ(v4[0].uid, 1001u);
    EXPECT_EQ(v4[0].inode, 41234u);
    EXPECT_EQ(v4[2].remote, endpoint("127.0.0.1", 41668));
    // A connected row keeps its own state rather than the listen state.
    EXPECT_EQ(v4[2].state, 1);

    const std::vector<TcpSocketEntry> v6 = parseProcNetTcp(kTcp6);
    ASSERT_EQ(v6.size(), 3u);
    EXPECT_EQ(v6[0].local, endpoint("::1", 53));
    // A v4-mapped IPv6 address is reported as IPv4, so it compares equal to an IPv4 endpoint.
    EXPECT_EQ(v6[1].local, endpoint("127.0.0.1", 5000)) << "a mapped address is the IPv4 one";
    EXPECT_TRUE(v6[2].local.isWildcard());
    // Empty input yields no rows rather than an error.
    EXPECT_TRUE(parseProcNetTcp("").empty());
}

// A listener matches only its exact address, or a wildcard of its family; a "::" wildcard also
// matches IPv4. Only sockets in the listen state count.
TEST(SocketOwnerParsing, ListenersAndPeersAreFoundByAddressAndPort)
{
    const std::vector<TcpSocketEntry> sockets = fixture();
    const struct {
        const char* address;
        std::uint16_t port;
        std::vector<uid_t> owners;
    } listeners[] = {
        {"127.0.0.1", 54321, {1001}},
        {"127.0.0.1", 3000, {0}},
        {"127.0.0.2", 54321, {}}, // another loopback address: not that listener
        {"127.0.0.1", 8080, {33}}, // 0.0.0.0 takes it
        {"::1", 53, {101}},
        {"127.0.0.1", 53, {}},
        {"127.0.0.1", 5000, {1002}}, // listening on the mapped address
        {"127.0.0.1", 6000, {1003}}, // :: takes IPv4 too
        {"::1", 6000, {1003}},
        {"127.0.0.1", 41668, {}}, // a connected socket is no listener
        {"127.0.0.1", 9, {}},
    };
    // Owners come back as a list of uids; an empty list means no listener.
    for (const auto& c : listeners)
        EXPECT_EQ(listenerOwners(sockets, endpoint(c.address, c.port)), c.owners) << c.address << ':' << c.port;

    // The server's view of the connection: the client's end is found, never the server's own.
    EXPECT_EQ(peerOwner(sockets, endpoint("127.0.0.1", 41668), endpoint("127.0.0.1", 54321)), 0u);
    // With the arguments swapped, the row whose local end is 54321 and remote end 41668 is found;
    // it is the server's socket, owned by 1001.
    EXPECT_EQ(peerOwner(sockets, endpoint("127.0.0.1", 54321), endpoint("127.0.0.1", 41668)), 1001u);
    // No row has local port 41669, so there is no owner.
    EXPECT_EQ(peerOwner(sockets, endpoint("127.0.0.1", 41669), endpoint("127.0.0.1", 54321)), std::nullopt);
    // Both ends must match: 41668 is connected to 54321, not to 3000.
    EXPECT_EQ(peerOwner(sockets, endpoint("127.0.0.1", 41668), endpoint("127.0.0.1", 3000)), std::nullopt);
}

TEST(SocketOwnerParsing, AddressesAreLoopbackOnlyWhenTheyAre)
{
    const struct {
        const char* address;
        bool valid;
        bool loopback;
    } cases[] = {
        {"127.0.0.1", true, true}, {"127.1.2.3", true, true}, {"::1", true, true}, {"[::1]", true, true},
        {"::ffff:127.0.0.1", true, true}, {"10.0.0.1", true, false}, {"::2", true, false},
        {"0.0.0.0", true, false}, {"localhost", false, false}, {"", false, false},
    };
    for (const auto& c : cases) {
        const auto parsed = TcpEndpoint::parse(c.address, 1);
        EXPECT_EQ(parsed.has_value(), c.valid) << c.address;
        if (parsed) {
            EXPECT_EQ(parsed->isLoopback(), c.loopback) << c.address;
        }
    }
}

TEST(SocketOwnerLive, OwnSocketsAreThisUsers)
{
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    const TcpEndpoint local = endpoint("127.0.0.1", server.serverPort());
    // Port 0 lets the kernel choose a port; the listener's owner must be this process's effective
    // uid.
    EXPECT_EQ(listenerOwners(local), std::vector<uid_t>{::geteuid()});

    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, server.serverPort());
    ASSERT_TRUE(client.waitForConnected(5000));
    // The client's socket is the one whose local end is the client port and whose remote end is
    // the server.
    EXPECT_EQ(peerOwner(endpoint("127.0.0.1", client.localPort()), local), ::geteuid());

    server.close();
    // Once the server closes, no listener remains on that endpoint.
    EXPECT_TRUE(listenerOwners(local).empty());
}

TEST(SocketOwnerLive, AnotherUsersListenerAndClientAreTheirs)
{
    const std::optional<uid_t> other = test::otherUser();
    // The test runs only where another user can be made.
    if (!other)
        GTEST_SKIP() << "another user needs root to be made";

    // A free port is picked in advance because the other user's script listens on the port it is
    // given.
    const quint16 port = quint16(test::freeLoopbackPort());
    test::OtherUserProcess listener(test::kRecordingListenerScript, {QString::number(port)});
    ASSERT_TRUE(listener.waitFor(QStringLiteral("listening"))) << listener.errors().toStdString();
    EXPECT_EQ(listenerOwners(endpoint("127.0.0.1", port)), std::vector<uid_t>{*other});

    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    test::OtherUserProcess client(test::kHoldingClientScript, {QString::number(server.serverPort())});
    ASSERT_TRUE(client.waitFor(QStringLiteral("connected"))) << client.errors().toStdString();
    // Waits for the event loop to accept the connection so the server side exists before the
    // lookup.
    ASSERT_TRUE(test::processEventsUntil([&] { return server.hasPendingConnections(); }));
    QTcpSocket* accepted = server.nextPendingConnection();
    ASSERT_TRUE(accepted);
    // The accepted socket's peer port is the client's local port, whose owner is the other user.
    EXPECT_EQ(peerOwner(endpoint("127.0.0.1", accepted->peerPort()), endpoint("127.0.0.1", server.serverPort())), *other);
}

} // namespace
