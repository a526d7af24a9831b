#include "Common/Spelling.h"
#include "selftest/SuiteRegistry.h"

#include <cppunit/extensions/HelperMacros.h>

#include <string>
#include <vector>

namespace {

class SpellingTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(SpellingTest);
    CPPUNIT_TEST(testASlipIsOneEditFromAKnownKeyLetterCaseAside);
    CPPUNIT_TEST_SUITE_END();

public:
    void testASlipIsOneEditFromAKnownKeyLetterCaseAside()
    {
        const std::vector<std::string> known = {"Resource", "Type", "listen-uri", "listen-url"};
        const char* const cases[][2] = {
            {"resource", "Resource"},
            {"RESOURCE", "Resource"},
            {"Resourc", "Resource"},     // left out
            {"Resourcee", "Resource"},   // added
            {"Resaurce", "Resource"},    // replaced
            {"Rseource", "Resource"},    // neighbours swapped
            {"tpye", "Type"},            // swapped, letter case aside
            {"listen-ur", "listen-uri"}, // the first of two where both are one edit away
            {"Resorc", ""},              // two edits
            {"Resource", ""},            // known as it stands
            {"", ""},
        };
        for (const auto& c : cases)
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c[0], std::string(c[1]), Common::Spelling::slipOf(c[0], known));
    }
};

} // namespace

SELFTEST_SUITE(SpellingTest);
