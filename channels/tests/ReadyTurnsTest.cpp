#include "socketio/ReadyTurns.h"
#include "selftest/SuiteRegistry.h"

#include <cppunit/extensions/HelperMacros.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

using socketio::ReadyTurns;

namespace {

// One cycle: what the wait found (client, entry) in its order, how many turns are taken, the
// entries served in that order, and whether work is left for the next cycle.
struct Cycle
{
    std::vector<std::pair<std::string, size_t>> filed;
    size_t turns;
    std::vector<size_t> served;
    bool workLeft;
};

class ReadyTurnsTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(ReadyTurnsTest);
    CPPUNIT_TEST(testClientsTakeTurnsAcrossCycles);
    CPPUNIT_TEST_SUITE_END();

public:
    void testClientsTakeTurnsAcrossCycles()
    {
        const struct
        {
            const char* label;
            std::vector<Cycle> cycles;
        } cases[] = {
            {"one of each client in turn, each client's in the order found",
             {{{{"a", 1}, {"a", 2}, {"a", 3}, {"b", 4}, {"c", 5}}, 9, {1, 4, 5, 2, 3}, false}}},
            {"a cycle goes on where the last one stopped; the newcomer and a client served in full "
             "come after those left waiting",
             {{{{"a", 1}, {"a", 2}, {"b", 3}, {"b", 4}, {"c", 5}, {"c", 6}}, 4, {1, 3, 5, 2}, true},
              {{{"n", 7}, {"a", 8}, {"b", 9}, {"c", 10}}, 4, {9, 10, 7, 8}, false}}},
            {"a client with nothing ready gives up its place",
             {{{{"a", 1}, {"a", 2}, {"b", 3}, {"b", 4}}, 2, {1, 3}, true},
              {{{"b", 5}}, 0, {}, true},
              {{{"a", 6}, {"b", 7}}, 2, {7, 6}, false}}},
            {"nothing ready: nothing left", {{{}, 4, {}, false}}},
        };
        for (const auto& c : cases)
        {
            ReadyTurns turns;
            for (const Cycle& cycle : c.cycles)
            {
                for (const auto& filed : cycle.filed)
                    turns.file(filed.first, filed.second);
                std::vector<size_t> served;
                for (size_t turn = 0; turn < cycle.turns; ++turn)
                    if (const std::optional<size_t> next = turns.next())
                        served.push_back(*next);
                turns.endCycle();
                CPPUNIT_ASSERT_MESSAGE(c.label, served == cycle.served);
                CPPUNIT_ASSERT_EQUAL_MESSAGE(c.label, cycle.workLeft, turns.workLeft());
            }
        }
    }
};

} // namespace

SELFTEST_SUITE(ReadyTurnsTest);
