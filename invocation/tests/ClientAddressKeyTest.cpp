// What counts as one client for the shares of the resolve tasks' places.
#include "ZERB/connection/ClientAddressKey.h"

#include "selftest/SuiteRegistry.h"

#include <cppunit/extensions/HelperMacros.h>

#include <string>

class ClientAddressKeyTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(ClientAddressKeyTest);
    CPPUNIT_TEST(testOneHostIsOneKey);
    CPPUNIT_TEST_SUITE_END();

public:
    // An IPv4 client is its address, also when it reaches an IPv6 listener (mapped); an IPv6
    // client is its network of the prefix's length, however it writes its address and whichever
    // of the network's addresses and links it takes; what is no IP address is its own key.
    void testOneHostIsOneKey()
    {
        struct Case
        {
            const char* remote;
            int prefixLength;
            const char* key;
        };
        const Case cases[] = {
            // clang-format off
            {"tcp://192.0.2.7:50312",                        64,  "192.0.2.7"},
            {"tcp://[::ffff:192.0.2.7]:50312",               64,  "192.0.2.7"},
            {"ssl://[::ffff:c000:207]:1",                    128, "192.0.2.7"},
            {"tcp://[2001:db8:1:2::1]:50312",                64,  "2001:db8:1:2::/64"},
            {"tcp://[2001:db8:1:2:ffff:ffff:ffff:ffff]:1",   64,  "2001:db8:1:2::/64"},
            {"tcp://[2001:DB8:1:2:0:0:0:9]:1",               64,  "2001:db8:1:2::/64"},
            {"ws://[2001:db8:1:2::5]:80/model",              64,  "2001:db8:1:2::/64"},
            {"tcp://[2001:db8:1:3::1]:1",                    64,  "2001:db8:1:3::/64"},
            {"tcp://[fe80::1:2%eth0]:1",                     64,  "fe80::/64"},
            {"tcp://[fe80::1:2%eth1]:1",                     64,  "fe80::/64"},
            {"tcp://[2001:db8:1:2::1]:1",                    48,  "2001:db8:1::/48"},
            {"tcp://[2001:db8:1:2::1]:1",                    56,  "2001:db8:1::/56"},
            {"tcp://[2001:db8:1:2ff::1]:1",                  60,  "2001:db8:1:2f0::/60"},
            {"tcp://[2001:db8:1:2::1]:1",                    128, "2001:db8:1:2::1/128"},
            {"tcp://[8001:db8::1]:1",                        1,   "8000::/1"},
            {"tcp://[::1]:1",                                64,  "::/64"},
            {"tcp://localhost:7000",                         64,  "localhost"},
            {"tcp://:0",                                     64,  "tcp://:0"},
            {"no uri",                                       64,  "no uri"},
            // clang-format on
        };
        for (const Case& c : cases)
            CPPUNIT_ASSERT_EQUAL_MESSAGE(std::string(c.remote) + " /" + std::to_string(c.prefixLength),
                                         std::string(c.key), ZERB::clientAddressKey(c.remote, c.prefixLength));
    }
};

SELFTEST_SUITE(ClientAddressKeyTest);
