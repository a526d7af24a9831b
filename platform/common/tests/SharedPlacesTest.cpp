/*
 * Tests which key must give up a place when all places are taken and a newcomer asks for one. Each
 * case replays a list of takes and leaves on a fresh object, compares the total held, and then
 * asks for the giver. A key gives only if it holds at least two more places than the newcomer.
 */
#include "Common/SharedPlaces.h"
#include "selftest/SuiteRegistry.h"

#include <cppunit/extensions/HelperMacros.h>

#include <string>
#include <vector>

namespace {

class SharedPlacesTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(SharedPlacesTest);
    CPPUNIT_TEST(testTheKeyHoldingTwoMoreGivesUpAPlace);
    CPPUNIT_TEST_SUITE_END();

public:
    // Every place taken (in the order given; "-b" gives one of b's up), then a newcomer: which key gives it a place.
    void testTheKeyHoldingTwoMoreGivesUpAPlace()
    {
        // Ties go to the key that reached the shared count first. With b, a, a, b, key a reaches
        // two at the third change and b at the fourth, so a gives. With b, b, b, a, a, -b, key a
        // has two at the fifth change, while b comes down to two only at the sixth, so a gives
        // again.
        const struct
        {
            const char* name;
            std::vector<std::string> changes;
            std::string newcomer;
            std::string giver; // empty: none
        } cases[] = {
            {"one key holds every place", {"a", "a", "a", "a"}, "b", "a"},
            {"the most holds two more than the newcomer's", {"a", "a", "a", "b"}, "b", "a"},
            {"the most holds one more than the newcomer's", {"a", "a", "b", "c"}, "b", ""},
            {"equals keep their places", {"a", "b", "c", "d"}, "e", ""},
            {"of two that hold the most, the one that held as many first", {"b", "a", "a", "b"}, "c", "a"},
            {"a key that gave one up came to hold as many then", {"b", "b", "b", "a", "a", "-b"}, "c", "a"},
            {"a key left with none holds nothing", {"a", "a", "-a", "-a", "b", "b"}, "a", "b"},
        };
        for (const auto& c : cases)
        {
            Common::SharedPlaces places;
            size_t held = 0;
            for (const std::string& change : c.changes)
            {
                if (change[0] == '-')
                {
                    places.leave(change.substr(1));
                    --held;
                }
                else
                {
                    places.take(change);
                    ++held;
                }
            }
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, held, places.size());
            const std::string* giver = places.giverTo(c.newcomer);
            // A null giver is turned into the empty string, which the table uses for none.
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, c.giver, std::string(giver ? *giver : ""));
        }
    }
};

} // namespace

SELFTEST_SUITE(SharedPlacesTest);
