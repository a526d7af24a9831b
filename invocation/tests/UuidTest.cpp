/*
 * Checks the UUID helpers in two ways. Fixed bytes go through format_uuid_v4 and uuid_to_string
 * and must give exact texts, while what new_uuid draws is checked for shape and for repeats, since
 * its value cannot be foretold.
 */
#include "ZERB/process/Uuid.h"
#include "selftest/SuiteRegistry.h"

#include <cppunit/extensions/HelperMacros.h>

#include <cstring>
#include <set>
#include <string>

namespace {

std::string formatted(const unsigned char bytes[16])
{
    ZERB::Uuid uuid;
    ZERB::format_uuid_v4(uuid, bytes);
    char text[37];
    ZERB::uuid_to_string(text, uuid);
    return text;
}

std::string drawn()
{
    char text[37];
    ZERB::new_uuid(text);
    return text;
}

} // namespace

class UuidTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(UuidTest);
    CPPUNIT_TEST(testFormatReversesTheFirstThreeGroupsAndSetsVersionAndVariant);
    CPPUNIT_TEST(testNewIdIsThirtySixCharactersAndATerminator);
    CPPUNIT_TEST(testDrawsDiffer);
    CPPUNIT_TEST_SUITE_END();

public:
    void testFormatReversesTheFirstThreeGroupsAndSetsVersionAndVariant()
    {
        unsigned char bytes[16];
        for (int i = 0; i < 16; ++i)
            bytes[i] = static_cast<unsigned char>(0xe0 + i);
        // The bytes run from e0 to ef. The first group e0 e1 e2 e3 prints reversed as e3e2e1e0.
        // The third, e6 e7, reverses to e7e6, and the version turns its first digit into 4. Byte
        // e8 keeps its low six bits and gets the top bits 10, giving a8.
        CPPUNIT_ASSERT_EQUAL(std::string("e3e2e1e0-e5e4-47e6-a8e9-eaebecedeeef"), formatted(bytes));

        // All-zero and all-one input show that the fixed bits are both set and cleared: the
        // variant byte becomes 80 from 00 and bf from ff.
        std::memset(bytes, 0x00, sizeof(bytes));
        CPPUNIT_ASSERT_EQUAL(std::string("00000000-0000-4000-8000-000000000000"), formatted(bytes));
        std::memset(bytes, 0xff, sizeof(bytes));
        CPPUNIT_ASSERT_EQUAL(std::string("ffffffff-ffff-4fff-bfff-ffffffffffff"), formatted(bytes));
    }

    void testNewIdIsThirtySixCharactersAndATerminator()
    {
        // Larger than the 37 characters needed, so a write one past the terminator lands on an 'X'
        // inside the array and is noticed.
        char buffer[40];
        std::memset(buffer, 'X', sizeof(buffer));
        ZERB::new_uuid(buffer);
        CPPUNIT_ASSERT_EQUAL('\0', buffer[36]);
        CPPUNIT_ASSERT_EQUAL('X', buffer[37]);
        const std::string text(buffer);
        for (size_t i = 0; i < text.size(); ++i)
        {
            const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
            // strchr would also find a NUL character, but text was built from a C string and holds
            // none.
            CPPUNIT_ASSERT_MESSAGE(text, dash ? text[i] == '-' : std::strchr("0123456789abcdef", text[i]) != nullptr);
        }
        CPPUNIT_ASSERT_EQUAL('4', text[14]);
        CPPUNIT_ASSERT_MESSAGE(text, std::strchr("89ab", text[19]) != nullptr);
    }

    void testDrawsDiffer()
    {
        CPPUNIT_ASSERT(drawn() != drawn());
        std::set<std::string> seen;
        // The set drops duplicates, so a single repeat would leave 999 entries.
        for (int i = 0; i < 1000; ++i)
            seen.insert(drawn());
        CPPUNIT_ASSERT_EQUAL(size_t(1000), seen.size());
    }
};

SELFTEST_SUITE(UuidTest);
