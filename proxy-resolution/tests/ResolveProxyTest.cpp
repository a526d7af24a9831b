#include "Pathwick/ResolveProxy.h"
#include "Pathwick/Exception.h"
#include "Pathwick/IResolver.h"

#include "selftest/SuiteRegistry.h"

#include <cppunit/extensions/HelperMacros.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace Pathwick {

namespace {

void nameTwoProxies(const char*, std::vector<std::string>& descriptions)
{
    descriptions.push_back("A");
    descriptions.push_back("B");
}

void failConversion(const char*, std::vector<std::string>&)
{
    throw Exception(Exception::ConversionError);
}

void failOtherwise(const char*, std::vector<std::string>&)
{
    throw std::runtime_error("lookup failed");
}

// A buffer of 16 'x' whose untouched part can be checked afterwards.
struct Buffer
{
    Buffer() { std::memset(bytes, 'x', sizeof(bytes)); }

    bool untouched() const
    {
        for (char byte : bytes)
            if (byte != 'x')
                return false;
        return true;
    }

    char bytes[16];
};

} // namespace

class ResolveProxyTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(ResolveProxyTest);
    CPPUNIT_TEST(testNoProxyGivesEmptyText);
    CPPUNIT_TEST(testDescriptionsAreJoined);
    CPPUNIT_TEST(testFailuresGiveNegativeCodes);
    CPPUNIT_TEST(testErrorDescriptions);
    CPPUNIT_TEST(testErrorDescriptionIsCutAndTerminated);
    CPPUNIT_TEST_SUITE_END();

public:
    void tearDown() override { IResolver::setLookupForTesting(nullptr); }

    void testNoProxyGivesEmptyText()
    {
        Buffer fits;
        CPPUNIT_ASSERT_EQUAL(0, resolve_proxy("https://www.example.com/", 2, fits.bytes));
        CPPUNIT_ASSERT_EQUAL('\0', fits.bytes[0]);
        CPPUNIT_ASSERT_EQUAL('x', fits.bytes[1]);

        for (int size : {1, 0, -1})
        {
            Buffer tooSmall;
            CPPUNIT_ASSERT_EQUAL(1, resolve_proxy("https://www.example.com/", size, tooSmall.bytes));
            CPPUNIT_ASSERT(tooSmall.untouched());
        }
    }

    void testDescriptionsAreJoined()
    {
        IResolver::setLookupForTesting(nameTwoProxies);
        Buffer fits;
        CPPUNIT_ASSERT_EQUAL(0, resolve_proxy("https://www.example.com/", 5, fits.bytes));
        CPPUNIT_ASSERT_EQUAL(std::string("A;B"), std::string(fits.bytes));
        CPPUNIT_ASSERT_EQUAL('x', fits.bytes[4]);

        Buffer exact;
        CPPUNIT_ASSERT_EQUAL(4, resolve_proxy("https://www.example.com/", 4, exact.bytes));
        CPPUNIT_ASSERT(exact.untouched());

        CPPUNIT_ASSERT_EQUAL(4, resolve_proxy("https://www.example.com/", 0, nullptr));
        // A null buffer never receives the text, whatever size comes with it.
        CPPUNIT_ASSERT_EQUAL(4, resolve_proxy("https://www.example.com/", 100, nullptr));
    }

    void testFailuresGiveNegativeCodes()
    {
        const struct
        {
            IResolver::LookupFunction lookup;
            const char* url;
            int expected;
        } cases[] = {
            {nullptr, nullptr, -1},
            {failConversion, "https://www.example.com/", -2},
            {failOtherwise, "https://www.example.com/", -1},
        };
        for (const auto& c : cases)
        {
            IResolver::setLookupForTesting(c.lookup);
            Buffer buffer;
            CPPUNIT_ASSERT_EQUAL(c.expected, resolve_proxy(c.url, sizeof(buffer.bytes), buffer.bytes));
            CPPUNIT_ASSERT(buffer.untouched());
        }
    }

    void testErrorDescriptions()
    {
        const struct
        {
            int code;
            const char* text;
        } cases[] = {
            {-2, "error in utf8/unicode conversion"}, {-1, "unknown error"}, {-7, "unknown error"}, {0, "no error"},
            {3, "destination size to small"},
        };
        for (const auto& c : cases)
        {
            char buffer[64];
            resolve_proxy_error_desc(c.code, sizeof(buffer), buffer);
            CPPUNIT_ASSERT_EQUAL(std::string(c.text), std::string(buffer));
        }
    }

    void testErrorDescriptionIsCutAndTerminated()
    {
        Buffer cut;
        resolve_proxy_error_desc(0, 4, cut.bytes);
        CPPUNIT_ASSERT_EQUAL(0, std::memcmp(cut.bytes, "no \0xxx", 7));

        Buffer whole;
        resolve_proxy_error_desc(0, 9, whole.bytes);
        CPPUNIT_ASSERT_EQUAL(0, std::memcmp(whole.bytes, "no error\0xx", 11));

        for (int size : {0, -1})
        {
            Buffer untouched;
            resolve_proxy_error_desc(0, size, untouched.bytes);
            CPPUNIT_ASSERT(untouched.untouched());
        }
        resolve_proxy_error_desc(0, 9, nullptr);
    }
};

SELFTEST_SUITE(ResolveProxyTest);

} // namespace Pathwick
