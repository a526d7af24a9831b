#include "zerbsvc/TcpListenerTable.h"

#include "selftest/SuiteRegistry.h"

#include <cppunit/extensions/HelperMacros.h>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace zerbsvc {

namespace {

// The tables as this (little-endian) machine's kernel prints them: each 32-bit word of an address
// in the machine's byte order.
const char* const kHeading =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

std::string row4(const char* local, const char* state, const char* inode)
{
    return std::string("   0: ") + local + " 00000000:0000 " + state +
           " 00000000:00000000 00:00000000 00000000  1000        0 " + inode + " 1 0000000000000000 100 0 0 10 0\n";
}

std::string row6(const char* local, const char* state, const char* inode)
{
    return std::string("   0: ") + local + " 00000000000000000000000000000000:0000 " + state +
           " 00000000:00000000 00:00000000 00000000  1000        0 " + inode + " 1 0000000000000000 100 0 0 10 0\n";
}

} // namespace

class TcpListenerTableTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(TcpListenerTableTest);
    CPPUNIT_TEST(testListenersThatLoopbackReaches);
    CPPUNIT_TEST(testMalformedLinesAreRefused);
    CPPUNIT_TEST(testThisMachinesTablesRead);
    CPPUNIT_TEST_SUITE_END();

public:
    void testListenersThatLoopbackReaches()
    {
        // Port 0x1F90 (8080) everywhere but one row.
        const std::string v4 = std::string(kHeading) +
                               row4("0100007F:1F90", "0A", "101") + // 127.0.0.1, listening
                               row4("00000000:1F90", "0A", "102") + // 0.0.0.0
                               row4("0200007F:1F90", "0A", "103") + // 127.0.0.2: not reached
                               row4("0100000A:1F90", "0A", "104") + // 10.0.0.1: not reached
                               row4("0100007F:1F91", "0A", "105") + // another port
                               row4("0100007F:1F90", "01", "106") + // established, not listening
                               "\n";
        const std::string v6 = std::string(kHeading) +
                               row6("00000000000000000000000000000000:1F90", "0A", "201") + // ::
                               row6("0000000000000000FFFF00000100007F:1F90", "0A", "202") + // ::ffff:127.0.0.1
                               row6("0000000000000000FFFF000000000000:1F90", "0A", "203") + // ::ffff:0.0.0.0
                               row6("00000000000000000000000001000000:1F90", "0A", "204") + // ::1: not reached
                               row6("0000000000000000FFFF00000200007F:1F90", "0A", "205");  // ::ffff:127.0.0.2

        std::vector<TcpListenerTable::Listener> listeners = TcpListenerTable::parse(v4, false);
        CPPUNIT_ASSERT_EQUAL(size_t(5), listeners.size());
        CPPUNIT_ASSERT_EQUAL(uint64_t(101), listeners[0].inode);
        CPPUNIT_ASSERT_EQUAL(uint16_t(8080), listeners[0].port);
        CPPUNIT_ASSERT_EQUAL(127, int(listeners[0].address[0]));
        CPPUNIT_ASSERT_EQUAL(1, int(listeners[0].address[3]));
        const std::vector<TcpListenerTable::Listener> six = TcpListenerTable::parse(v6, true);
        listeners.insert(listeners.end(), six.begin(), six.end());

        std::vector<uint64_t> reached = TcpListenerTable::reachedFromLoopback(listeners, 8080);
        std::sort(reached.begin(), reached.end());
        CPPUNIT_ASSERT((reached == std::vector<uint64_t>{101, 102, 201, 202, 203}));
        CPPUNIT_ASSERT(TcpListenerTable::reachedFromLoopback(listeners, 8082).empty());
    }

    void testMalformedLinesAreRefused()
    {
        const std::string rows[] = {
            "   0: 0100007F:1F90 00000000:0000 0A\n",                          // cut short
            row4("0100007G:1F90", "0A", "1"),                                 // not hex
            row4("100007F:1F90", "0A", "1"),                                  // short address
            row4("0100007F1F90", "0A", "1"),                                  // no port separator
            row4("0100007F:1F90", "0A", "-1"),                                // inode not a number
            row4("0100007F:1F90", "0A", "99999999999999999999999"),           // inode too long
            row4("0100007F:1F90", "A", "1"),                                  // state of one digit
        };
        for (const std::string& row : rows)
            CPPUNIT_ASSERT_THROW_MESSAGE(row, TcpListenerTable::parse(kHeading + row, false), std::runtime_error);
        // An IPv4 row in the IPv6 table is malformed there too.
        CPPUNIT_ASSERT_THROW(TcpListenerTable::parse(kHeading + row4("0100007F:1F90", "0A", "1"), true),
                             std::runtime_error);
        CPPUNIT_ASSERT(TcpListenerTable::parse("", false).empty());
    }

    void testThisMachinesTablesRead()
    {
        // Whatever else listens here, every row of the kernel's own tables has the expected form.
        CPPUNIT_ASSERT_NO_THROW(TcpListenerTable::readSystemTables());
    }
};

SELFTEST_SUITE(TcpListenerTableTest);

} // namespace zerbsvc
