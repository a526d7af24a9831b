/*
 * Pins down how net::URI parses, prints, compares, copies and masks URIs, and how it converts them
 * to and from socket addresses. Most checks are rows in constant tables that a test method loops
 * over, so a new case is usually a new row. The rows record exact results for odd input too, such
 * as ports out of range or several @ signs, and a change to the parser shows up there first. The
 * address tests go through the machine's own resolver, but use only numeric or wildcard hosts as
 * input.
 */
#include "net/URI.h"
#include "net/Exception.h"
#include "net/Redaction.h"
#include "selftest/CapturingAppender.h"
#include "selftest/SuiteRegistry.h"

#include <cppunit/extensions/HelperMacros.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace {

struct ParseCase
{
    const char* text;
    const char* scheme;
    const char* userInfo;
    const char* host;
    uint16_t port;
    const char* path;
    const char* query;
    // Differs from text where parsing loses something: port 0 is not printed, and a port out of
    // range is printed as the value it wrapped to.
    const char* printed; // ToString() of the parsed URI
};

// Ports keep their low 16 bits: 70000 - 65536 = 4464, and -1 becomes 65535. Port text is read up
// to the first character that is no digit, so 80abc gives 80 and abc gives 0, while a leading
// space is skipped. An IPv6 host needs its brackets: without them ::1:80 yields neither host nor
// port. User info ends at the first @, which leaves b@c as the host in a@b@c. Neither # nor %41
// nor /../ gets special treatment, and the scheme keeps its case.
const ParseCase kParseCases[] = {
    {"tcp://127.0.0.1/?1", "tcp", "", "127.0.0.1", 0, "/", "1", "tcp://127.0.0.1/?1"},
    {"tcp://127.0.0.1?1", "tcp", "", "127.0.0.1", 0, "", "1", "tcp://127.0.0.1?1"},
    {"tcp://", "tcp", "", "", 0, "", "", "tcp://"},
    {"tcp://*:80", "tcp", "", "*", 80, "", "", "tcp://*:80"},
    {"ws://[::1]:8080/a/b?x=1", "ws", "", "::1", 8080, "/a/b", "x=1", "ws://[::1]:8080/a/b?x=1"},
    {"tcp://::1:80", "tcp", "", "", 0, "", "", "tcp://"},
    {"ssl://user:pw@example.org:443/path", "ssl", "user:pw", "example.org", 443, "/path", "",
     "ssl://user:pw@example.org:443/path"},
    {"tcp://a@b@c:1", "tcp", "a", "b@c", 1, "", "", "tcp://a@b@c:1"},
    {"tcp://h/p#frag?q", "tcp", "", "h", 0, "/p#frag", "q", "tcp://h/p#frag?q"},
    {"TCP://Host:0/%41/../x", "TCP", "", "Host", 0, "/%41/../x", "", "TCP://Host/%41/../x"},
    {"://h", "", "", "h", 0, "", "", "://h"},
    {"tcp://h:70000", "tcp", "", "h", 4464, "", "", "tcp://h:4464"},
    {"tcp://h:-1", "tcp", "", "h", 65535, "", "", "tcp://h:65535"},
    {"tcp://h:abc", "tcp", "", "h", 0, "", "", "tcp://h"},
    {"tcp://h:80abc", "tcp", "", "h", 80, "", "", "tcp://h:80"},
    {"tcp://h: 81", "tcp", "", "h", 81, "", "", "tcp://h:81"},
};

struct CompareCase
{
    const char* left;
    const char* right;
    bool equal;
    // When both flags are false, the right side must be the smaller one; testCompare derives that
    // instead of storing it.
    bool leftLess;
};

// Port 0 and no port are equal, but an empty path and / are not. Case counts, so TCP sorts before
// tcp, as T has the lower character code. The last row shows the scheme outweighing the path: ws
// is greater than tcp although the tcp side has the longer text.
const CompareCase kCompareCases[] = {
    {"tcp://h:1/a?x", "tcp://h:1/a?x", true, false}, {"tcp://h:0", "tcp://h", true, false},
    {"TCP://h:1", "tcp://h:1", false, true},         {"tcp://a:1", "tcp://b:1", false, true},
    {"tcp://h:1/a", "tcp://h:1/b", false, true},     {"tcp://h:1/a?x", "tcp://h:1/a?y", false, true},
    {"tcp://h:1", "tcp://h:1/", false, true},        {"tcp://u@h:1", "tcp://h:1", false, false},
    {"ws://h:1", "tcp://h:1/zzz", false, false},
};

struct MaskCase
{
    const char* text;
    const char* masked;
};

// The hidden part runs from the first colon of the user info to the last @ before the path, so
// both u:a:b@h and u:p@ss@h lose everything after u. This is wider than the parser's own split at
// the first @, which would leave ss readable as part of the host. A user without a password, or an
// @ inside the path, changes nothing.
const MaskCase kMaskCases[] = {
    {"tcp://user:secret@h:1/p?q", "tcp://user:***@h:1/p?q"},
    {"tcp://user@h:1", "tcp://user@h:1"},
    {"tcp://:secret@h", "tcp://:***@h"},
    {"tcp://u:a:b@h", "tcp://u:***@h"},
    {"tcp://h/p@x:y", "tcp://h/p@x:y"},
    {"tcp://u:p@ss@h:1", "tcp://u:***@h:1"},
    {"tcp://h:1", "tcp://h:1"},
};

struct SockAddrCase
{
    const char* host; // numeric, IPv4 or IPv6
    uint16_t port;
    bool numericHost;
    const char* scheme;
    const char* printed;
};

// The rows with numericHost false need a machine that names both loopback addresses localhost. The
// last row expects an IPv4 address mapped into IPv6 to print as plain IPv4, without brackets.
const SockAddrCase kSockAddrCases[] = {
    {"127.0.0.1", 5, true, "tcp", "tcp://127.0.0.1:5"},
    {"127.0.0.1", 5, false, "tcp", "tcp://localhost:5"},
    {"::1", 6, true, "ws", "ws://[::1]:6"},
    {"::1", 6, false, "ws", "ws://localhost:6"},
    {"::ffff:10.0.0.1", 7, true, "tcp", "tcp://10.0.0.1:7"},
};

// The socket address of a numeric host of either family, and its length.
struct SocketAddressOf
{
    // Tries IPv4 first and falls back to IPv6. Zeroing storage also clears the IPv6 scope and flow
    // fields, which are not set here.
    SocketAddressOf(const char* host, uint16_t port) : storage{}, length(0)
    {
        sockaddr_in* v4 = reinterpret_cast<sockaddr_in*>(&storage);
        sockaddr_in6* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
        if (inet_pton(AF_INET, host, &v4->sin_addr) == 1)
        {
            v4->sin_family = AF_INET;
            v4->sin_port = htons(port);
            length = sizeof(sockaddr_in);
        }
        else
        {
            inet_pton(AF_INET6, host, &v6->sin6_addr);
            v6->sin6_family = AF_INET6;
            v6->sin6_port = htons(port);
            length = sizeof(sockaddr_in6);
        }
    }
    // Points into this object, so it is valid only as long as the object lives.
    sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }

    sockaddr_storage storage;
    // The size of the family actually filled in, not of the whole storage.
    size_t length;
};

} // namespace

// The tests share nothing but the constant tables, so they can run in any order.
class URITest : public CppUnit::TestFixture
{
    // A test method runs only if it is also listed here.
    CPPUNIT_TEST_SUITE(URITest);
    CPPUNIT_TEST(testParseAndPrint);
    CPPUNIT_TEST(testDefaultAndSetters);
    CPPUNIT_TEST(testTextWithoutSchemeIsRefused);
    CPPUNIT_TEST(testCompare);
    CPPUNIT_TEST(testCopyAndAssignmentAreIndependent);
    CPPUNIT_TEST(testSockAddressRoundTrip);
    CPPUNIT_TEST(testWildcardHostResolvesToAnyAddress);
    CPPUNIT_TEST(testOnlyTcpAndUdpWithoutAnySchemeFlag);
    CPPUNIT_TEST(testResolveNumericHosts);
    CPPUNIT_TEST(testFromSockAddrNames);
    CPPUNIT_TEST(testMaskedTextHidesPassword);
    CPPUNIT_TEST_SUITE_END();

public:
    void testParseAndPrint()
    {
        for (const ParseCase& c : kParseCases)
        {
            // All rows fail at the same source lines, so the message has to name the row.
            const std::string context = std::string("text ") + c.text;
            const net::URI uri = net::URI::FromString(c.text);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(context, std::string(c.scheme), uri.getScheme());
            CPPUNIT_ASSERT_EQUAL_MESSAGE(context, std::string(c.userInfo), uri.getUserInfo());
            CPPUNIT_ASSERT_EQUAL_MESSAGE(context, std::string(c.host), uri.getHost());
            CPPUNIT_ASSERT_EQUAL_MESSAGE(context, c.port, uri.getPort());
            CPPUNIT_ASSERT_EQUAL_MESSAGE(context, std::string(c.path), uri.getPath());
            CPPUNIT_ASSERT_EQUAL_MESSAGE(context, std::string(c.query), uri.getQuery());
            CPPUNIT_ASSERT_EQUAL_MESSAGE(context, std::string(c.printed), uri.ToString());
        }
        // The authority keeps user info, brackets and port, but drops scheme and path.
        CPPUNIT_ASSERT_EQUAL(std::string("user:pw@[::1]:9"),
                             net::URI::FromString("tcp://user:pw@[::1]:9/x").getAuthority());
    }

    void testDefaultAndSetters()
    {
        net::URI uri;
        CPPUNIT_ASSERT_EQUAL(std::string("://"), uri.ToString());
        CPPUNIT_ASSERT_EQUAL(uint16_t(0), uri.getPort());
        uri.setScheme("tcp");
        uri.setUserInfo("me");
        // The host is set without brackets; printing adds them, as otherwise its colons would run
        // into the port.
        uri.setHost("fe80::1");
        uri.setPort(7);
        uri.setPath("/p");
        uri.setQuery("q");
        CPPUNIT_ASSERT_EQUAL(std::string("tcp://me@[fe80::1]:7/p?q"), uri.ToString());
    }

    void testTextWithoutSchemeIsRefused()
    {
        // Must exist before the parse, because the test also expects the refusal to log exactly
        // one line.
        selftest::LogCapture capture("trellon");
        try
        {
            // The colon before the port does not count as the end of a scheme.
            net::URI::FromString("127.0.0.1:80");
            CPPUNIT_FAIL("no exception");
        }
        catch (const net::Exception& e)
        {
            CPPUNIT_ASSERT_EQUAL(std::string("unable to find scheme"), std::string(e.what()));
        }
        const std::vector<selftest::CapturedLine> lines = capture.lines();
        CPPUNIT_ASSERT_EQUAL(size_t(1), lines.size());
        CPPUNIT_ASSERT_EQUAL(std::string("trellon.net.InternalException"), lines[0].logger);
    }

    void testCompare()
    {
        for (const CompareCase& c : kCompareCases)
        {
            const std::string context = std::string(c.left) + " vs " + c.right;
            const net::URI left = net::URI::FromString(c.left);
            const net::URI right = net::URI::FromString(c.right);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(context, c.equal, left == right);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(context, !c.equal, left != right);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(context, c.leftLess, left < right);
            // Checks the opposite direction too, so that exactly one of equal, less and greater
            // holds for each pair.
            CPPUNIT_ASSERT_EQUAL_MESSAGE(context, !c.equal && !c.leftLess, right < left);
        }
    }

    void testCopyAndAssignmentAreIndependent()
    {
        net::URI original = net::URI::FromString("tcp://h:1/p");
        net::URI copy(original);
        net::URI assigned;
        assigned = original;
        // Changed only after both copies were made, so any state shared with them would show in
        // their text.
        original.setHost("other");
        assigned = assigned; // self-assignment keeps the value
        CPPUNIT_ASSERT_EQUAL(std::string("tcp://h:1/p"), copy.ToString());
        CPPUNIT_ASSERT_EQUAL(std::string("tcp://h:1/p"), assigned.ToString());
        CPPUNIT_ASSERT_EQUAL(std::string("tcp://other:1/p"), original.ToString());
    }

    void testSockAddressRoundTrip()
    {
        const char* texts[] = {"tcp://192.168.0.1:80", "tcp://[::1]:443", "ssl://10.1.2.3:65535"};
        for (const char* text : texts)
        {
            const net::URI uri = net::URI::FromString(text);
            net::URI::SocketAddress address;
            // The flag lets the ssl row through; without it a scheme such as ws is refused, as
            // testOnlyTcpAndUdpWithoutAnySchemeFlag shows.
            uri.ToSockAddress(address, true);
            CPPUNIT_ASSERT_MESSAGE(text, address.list != nullptr);
            // A socket address carries no scheme, so it is handed back in. Equality can hold only
            // because these texts have no user info, path or query, which would be lost on the
            // way.
            CPPUNIT_ASSERT_MESSAGE(text, net::URI::FromSockAddress(address, uri.getScheme().c_str()) == uri);
        }
    }

    void testWildcardHostResolvesToAnyAddress()
    {
        // An asterisk and an empty host both mean any address.
        for (const char* text : {"tcp://*:80", "tcp://:80"})
        {
            const std::vector<net::URI> addresses = net::URI::FromString(text).resolveToIPAddresses();
            // Without this check an empty result would pass, since the loop below would have
            // nothing to test.
            CPPUNIT_ASSERT_MESSAGE(text, !addresses.empty());
            for (const net::URI& address : addresses)
            {
                // Which of the two families appear depends on the machine, so either is accepted.
                CPPUNIT_ASSERT_MESSAGE(address.ToString(), address.getHost() == "0.0.0.0" || address.getHost() == "::");
                CPPUNIT_ASSERT_EQUAL(uint16_t(80), address.getPort());
            }
        }
    }

    void testOnlyTcpAndUdpWithoutAnySchemeFlag()
    {
        net::URI::SocketAddress address;
        net::URI::FromString("udp://127.0.0.1:1").ToSockAddress(address, false);
        CPPUNIT_ASSERT(address.list != nullptr);
        try
        {
            net::URI::FromString("ws://127.0.0.1:1").ToSockAddress(address, false);
            CPPUNIT_FAIL("no exception");
        }
        catch (const net::Exception& e)
        {
            CPPUNIT_ASSERT_EQUAL(std::string("invalid scheme"), std::string(e.what()));
        }
    }

    void testResolveNumericHosts()
    {
        const std::vector<net::URI> v4 = net::URI::FromString("tcp://user@127.0.0.1:81/p?q").resolveToIPAddresses();
        CPPUNIT_ASSERT_EQUAL(size_t(1), v4.size());
        // User info, path and query are dropped; only scheme, address and port survive.
        CPPUNIT_ASSERT_EQUAL(std::string("tcp://127.0.0.1:81"), v4[0].ToString());
        const std::vector<net::URI> v6 = net::URI::FromString("ssl://[::1]:82").resolveToIPAddresses();
        CPPUNIT_ASSERT_EQUAL(size_t(1), v6.size());
        CPPUNIT_ASSERT_EQUAL(std::string("ssl://[::1]:82"), v6[0].ToString());
    }

    void testFromSockAddrNames()
    {
        for (const SockAddrCase& c : kSockAddrCases)
        {
            SocketAddressOf address(c.host, c.port);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(
                c.printed, std::string(c.printed),
                net::URI::FromSockAddr(address.get(), address.length, c.numericHost, c.scheme).ToString());
        }

        SocketAddressOf any("0.0.0.0", 8);
        const net::URI named = net::URI::FromSockAddr(any.get(), any.length, false, "tcp");
        CPPUNIT_ASSERT(!named.getHost().empty());
        CPPUNIT_ASSERT(named.getHost() != "0.0.0.0");
        CPPUNIT_ASSERT_EQUAL(uint16_t(8), named.getPort());
    }

    void testMaskedTextHidesPassword()
    {
        for (const MaskCase& c : kMaskCases)
        {
            // For these rows the parsed URI and the plain text function must agree; the checks
            // after the loop show where they differ.
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.text, std::string(c.masked), net::URI::FromString(c.text).ToMaskedString());
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.text, std::string(c.masked), net::maskUriSecrets(c.text));
        }
        // A parsed URI knows where its query starts; the text alone hides up to the last "@".
        CPPUNIT_ASSERT_EQUAL(std::string("tcp://u:***@h?x@y:z"),
                             net::URI::FromString("tcp://u:secret@h?x@y:z").ToMaskedString());
        // The last @ stands before y, so h?x disappears together with the password.
        CPPUNIT_ASSERT_EQUAL(std::string("tcp://u:***@y:z"), net::maskUriSecrets("tcp://u:secret@h?x@y:z"));
        // Text without a scheme is masked as well, although FromString would refuse it.
        CPPUNIT_ASSERT_EQUAL(std::string("user:***@host"), net::maskUriSecrets("user:pw@host"));
        // What is passed on keeps the password.
        CPPUNIT_ASSERT_EQUAL(std::string("user:secret"), net::URI::FromString("tcp://user:secret@h").getUserInfo());
    }
};

SELFTEST_SUITE(URITest);
