/*
 * Pins down how URI parses, prints, compares, and converts to and from socket addresses. Text
 * cases run from a table through FromString and back through ToString, while the address cases
 * start from sockaddr structures built here or from real loopback sockets. The conversions to host
 * names depend on the machine's resolver knowing localhost for both IPv4 and IPv6. The tests share
 * no state, so they can run in any order.
 */
#include "zerbsvc/URI.h"

#include "selftest/SuiteRegistry.h"

#include <cppunit/extensions/HelperMacros.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace zerbsvc {

namespace {

// The port is given in host order and stored in network order; the address is numeric text, so no
// name lookup takes place.
sockaddr_in ipv4(const char* address, uint16_t port)
{
    sockaddr_in result = {};
    result.sin_family = AF_INET;
    result.sin_port = htons(port);
    inet_pton(AF_INET, address, &result.sin_addr);
    return result;
}

sockaddr_in6 ipv6(const char* address, uint16_t port)
{
    sockaddr_in6 result = {};
    result.sin6_family = AF_INET6;
    result.sin6_port = htons(port);
    inet_pton(AF_INET6, address, &result.sin6_addr);
    return result;
}

// A template, so that sizeof(address) is the size of the actual IPv4 or IPv6 structure; after the
// cast to sockaddr that size would be lost.
template <class Address>
URI fromAddress(const Address& address, bool numericHost)
{
    return URI::FromSockAddr(reinterpret_cast<const sockaddr*>(&address), sizeof(address), numericHost);
}

// Takes a plain function pointer, so only lambdas without captures fit and each must create its
// own objects. An exception not derived from std::runtime_error passes through to the test runner.
std::string errorText(void (*operation)())
{
    try
    {
        operation();
    }
    catch (const std::runtime_error& e)
    {
        return e.what();
    }
    // Returned as text rather than asserted, so the caller's comparison fails and shows that no
    // exception came.
    return "(nothing thrown)";
}

} // namespace

class GatewayURITest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(GatewayURITest);
    CPPUNIT_TEST(testParseAndPrint);
    CPPUNIT_TEST(testCompare);
    CPPUNIT_TEST(testFromSockAddr);
    CPPUNIT_TEST(testResolve);
    CPPUNIT_TEST(testFromSocket);
    CPPUNIT_TEST_SUITE_END();

public:
    void testParseAndPrint()
    {
        struct Case
        {
            const char* text;
            const char* scheme;
            const char* userInfo;
            const char* host;
            uint16_t port;
            const char* path;
            const char* query;
            const char* printed; // null: prints back unchanged
        };
        // The rows fix the lenient parsing. User info ends at the first @ of the authority, and
        // the query starts at the first ?, so later ones stay in the host, path or query. A port
        // is read as a leading number and cut to 16 bits: 70000 - 65536 = 4464, -1 becomes 65535,
        // " 12x" gives 12, and "1:2" gives 1. Port 0 means no port and is not printed, and an
        // empty query loses its question mark.
        const Case cases[] = {
            {"tcp://localhost", "tcp", "", "localhost", 0, "", "", nullptr},
            {"tcp://127.0.0.1:7321/", "tcp", "", "127.0.0.1", 7321, "/", "", nullptr},
            {"tcp://[::1]:8000/x?y=1", "tcp", "", "::1", 8000, "/x", "y=1", nullptr},
            {"tcp://[::1]/x", "tcp", "", "::1", 0, "/x", "", nullptr},
            {"tcp://host?q", "tcp", "", "host", 0, "", "q", nullptr},
            {"tcp://user@host.example:1", "tcp", "user", "host.example", 1, "", "", nullptr},
            {"tcp://a@b@h/p@q?x?y", "tcp", "a", "b@h", 0, "/p@q", "x?y", nullptr},
            {"tcp://host:70000", "tcp", "", "host", 4464, "", "", "tcp://host:4464"},
            {"tcp://host:", "tcp", "", "host", 0, "", "", "tcp://host"},
            {"tcp://host:0", "tcp", "", "host", 0, "", "", "tcp://host"},
            {"tcp://host: 12x", "tcp", "", "host", 12, "", "", "tcp://host:12"},
            {"tcp://host:-1", "tcp", "", "host", 65535, "", "", "tcp://host:65535"},
            {"tcp://h/a?", "tcp", "", "h", 0, "/a", "", "tcp://h/a"},
            {"://", "", "", "", 0, "", "", nullptr},
            {"ws://h:1:2/", "ws", "", "h", 1, "/", "", "ws://h:1/"},
        };
        for (const Case& c : cases)
        {
            const URI uri = URI::FromString(c.text);
            // CPPUNIT_ASSERT_EQUAL needs both sides to have one type, hence the std::string around
            // each literal; the row's text as message tells which case failed.
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.text, std::string(c.scheme), uri.getScheme());
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.text, std::string(c.userInfo), uri.getUserInfo());
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.text, std::string(c.host), uri.getHost());
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.text, c.port, uri.getPort());
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.text, std::string(c.path), uri.getPath());
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.text, std::string(c.query), uri.getQuery());
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.text, std::string(c.printed ? c.printed : c.text), uri.ToString());
        }

        // Without "://" there is no scheme to find, even though the text contains a colon.
        CPPUNIT_ASSERT_EQUAL(std::string("unable to find scheme"),
                             errorText([] { URI::FromString("localhost:80/x"); }));

        URI built;
        built.setScheme("tcp");
        built.setUserInfo("u");
        // The host is set without brackets; getAuthority adds them, since the address's own colons
        // would otherwise run into the port.
        built.setHost("fe80::1");
        built.setPort(9);
        built.setPath("/p");
        built.setQuery("q");
        CPPUNIT_ASSERT_EQUAL(std::string("u@[fe80::1]:9"), built.getAuthority());
        CPPUNIT_ASSERT_EQUAL(std::string("tcp://u@[fe80::1]:9/p?q"), built.ToString());
    }

    void testCompare()
    {
        const auto uri = [](const char* text) { return URI::FromString(text); };
        // An absent port is stored as 0, so both spellings are equal, and the last check below
        // expects neither to sort before the other.
        CPPUNIT_ASSERT(uri("tcp://h:0") == uri("tcp://h"));
        // Host names compare by exact case, although DNS itself ignores case.
        CPPUNIT_ASSERT(uri("tcp://H") != uri("tcp://h"));
        CPPUNIT_ASSERT(uri("tcp://h/a?x") != uri("tcp://h/a?y"));
        CPPUNIT_ASSERT(uri("tcp://h") != uri("udp://h"));
        CPPUNIT_ASSERT(uri("tcp://a") < uri("tcp://b"));
        CPPUNIT_ASSERT(uri("tcp://a") < uri("tcp://a/x"));
        CPPUNIT_ASSERT(!(uri("tcp://a/x") < uri("tcp://a")));
        // The scheme outranks the host: tcp sorts before udp even though z comes after a.
        CPPUNIT_ASSERT(uri("tcp://z") < uri("udp://a"));
        CPPUNIT_ASSERT(uri("tcp://a/x?1") < uri("tcp://a/x?2"));
        CPPUNIT_ASSERT(!(uri("tcp://h:0") < uri("tcp://h")));
    }

    void testFromSockAddr()
    {
        struct Case
        {
            URI uri;
            const char* host;
            uint16_t port;
        };
        const Case cases[] = {
            {fromAddress(ipv4("127.0.0.1", 7321), false), "localhost", 7321},
            {fromAddress(ipv4("127.0.0.1", 7321), true), "127.0.0.1", 7321},
            {fromAddress(ipv6("::1", 80), false), "localhost", 80},
            {fromAddress(ipv6("::1", 80), true), "::1", 80},
            {fromAddress(ipv6("::ffff:127.0.0.1", 5), false), "localhost", 5},
            {fromAddress(ipv6("::ffff:10.1.2.3", 0), true), "10.1.2.3", 0},
        };
        for (const Case& c : cases)
        {
            CPPUNIT_ASSERT_EQUAL(std::string("tcp"), c.uri.getScheme());
            CPPUNIT_ASSERT_EQUAL(std::string(c.host), c.uri.getHost());
            CPPUNIT_ASSERT_EQUAL(c.port, c.uri.getPort());
            CPPUNIT_ASSERT_EQUAL(std::string(), c.uri.getPath());
        }
    }

    void testResolve()
    {
        // The second argument decides whether a scheme other than tcp or udp is let through: ws is
        // refused with false here and accepted with true below.
        CPPUNIT_ASSERT_EQUAL(std::string("invalid scheme"), errorText([] {
                                 URI::SocketAddress out;
                                 URI::FromString("ws://127.0.0.1:9").ToSockAddress(out, false);
                             }));

        URI::SocketAddress out;
        URI::FromString("ws://127.0.0.1:9").ToSockAddress(out, true);
        CPPUNIT_ASSERT(out.first());
        const URI resolved = URI::FromSockAddress(out);
        // A socket address carries no scheme, so ws comes back as tcp, and so does udp in the next
        // check.
        CPPUNIT_ASSERT_EQUAL(std::string("tcp://127.0.0.1:9"), resolved.ToString());

        // The same out object is filled again, so each result has to be read before the next call.
        URI::FromString("udp://[::1]:10").ToSockAddress(out, false);
        CPPUNIT_ASSERT_EQUAL(std::string("tcp://[::1]:10"), URI::FromSockAddress(out).ToString());

        // The wildcard: no host asked for, a passive address given.
        URI::FromString("tcp://*:11").ToSockAddress(out, false);
        // Only the port is checked, because the wildcard may come back as an IPv4 or an IPv6
        // address.
        CPPUNIT_ASSERT_EQUAL(uint16_t(11), URI::FromSockAddress(out).getPort());

        const URI named = URI::FromString("ws://user@localhost:12/p?q");
        // ResolveToIp returns a new URI with only the host replaced; named must still say
        // localhost afterwards.
        const URI local = named.ResolveToIp();
        CPPUNIT_ASSERT_EQUAL(std::string("localhost"), named.getHost());
        // Which family localhost resolves to first depends on the machine, so either loopback
        // address passes.
        CPPUNIT_ASSERT(local.getHost() == "127.0.0.1" || local.getHost() == "::1");
        CPPUNIT_ASSERT_EQUAL(std::string("ws"), local.getScheme());
        CPPUNIT_ASSERT_EQUAL(std::string("user"), local.getUserInfo());
        CPPUNIT_ASSERT_EQUAL(uint16_t(12), local.getPort());
        CPPUNIT_ASSERT_EQUAL(std::string("/p"), local.getPath());
        CPPUNIT_ASSERT_EQUAL(std::string("q"), local.getQuery());
    }

    void testFromSocket()
    {
        const int listener = socket(AF_INET, SOCK_STREAM, 0);
        CPPUNIT_ASSERT(listener >= 0);
        // Port 0 lets the system choose a free port, which avoids clashes with other programs; the
        // number is learned from FromSocketLocal.
        sockaddr_in address = ipv4("127.0.0.1", 0);
        CPPUNIT_ASSERT_EQUAL(0, bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
        CPPUNIT_ASSERT_EQUAL(0, listen(listener, 1));
        const URI named = URI::FromSocketLocal(listener, false);
        const URI numeric = URI::FromSocketLocal(listener, true);

        const int client = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in target = ipv4("127.0.0.1", numeric.getPort());
        // The kernel completes the connection from the listen backlog, so no accept is needed. The
        // result is kept and asserted only after both sockets are closed, so a failure there leaks
        // no descriptor.
        const int connected = connect(client, reinterpret_cast<sockaddr*>(&target), sizeof(target));
        // Has to run before the close, as the peer address is read from the connected socket.
        const URI peer = URI::FromSocketPeer(client);
        close(client);
        close(listener);

        CPPUNIT_ASSERT_EQUAL(std::string("localhost"), named.getHost());
        CPPUNIT_ASSERT_EQUAL(std::string("127.0.0.1"), numeric.getHost());
        CPPUNIT_ASSERT(numeric.getPort() != 0);
        CPPUNIT_ASSERT_EQUAL(numeric.getPort(), named.getPort());
        CPPUNIT_ASSERT_EQUAL(0, connected);
        // The client's peer is the listener's own address, so both must match in full, which also
        // shows that FromSocketPeer gives a numeric host by default.
        CPPUNIT_ASSERT(peer == numeric);
    }
};

SELFTEST_SUITE(GatewayURITest);

} // namespace zerbsvc
