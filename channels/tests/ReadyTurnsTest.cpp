/*
 * Drives socketio::ReadyTurns through scripted cycles and checks the order in which the clients'
 * entries are served. A cycle files (client, entry) pairs, alternates next with charge, and then
 * calls endCycle. charge names no client, so it has to follow the next it pays for. Accounts live
 * in the ReadyTurns object from cycle to cycle, so each table case gets a fresh object and its
 * later cycles build on the earlier ones.
 */
#include "socketio/ReadyTurns.h"
#include "selftest/SuiteRegistry.h"

#include <cppunit/extensions/HelperMacros.h>

#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

using socketio::ReadyTurns;

namespace {

// One cycle: what the wait found (client, entry) in its order, how many turns are taken, the
// entries served in that order, and whether work is left for the next cycle. Each entry served is
// charged its cost, 10 unless costs says otherwise.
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
    CPPUNIT_TEST(testLeastServedClientGoesFirst);
    CPPUNIT_TEST(testStreamOfNewClientsHoldsBackNoneThatWaits);
    CPPUNIT_TEST_SUITE_END();

public:
    void testLeastServedClientGoesFirst()
    {
        // In the second case a's first step costs 30, so b gets three steps of 10 before the tie
        // at 30 goes back to a: 1, 3, 4, 5, 2. In the third, the first cycle leaves a at 12, b at
        // 11 + 10 = 21 and c at 13; entry 8 then lifts a to 22, so the last cycle serves c, b, a
        // and then n, which was charged 100.
        const struct
        {
            const char* label;
            std::map<size_t, int64_t> costs;
            std::vector<Cycle> cycles;
        } cases[] = {
            {"steps of equal cost: one of each client in turn, each client's in the order found",
             {},
             {{{{"a", 1}, {"a", 2}, {"a", 3}, {"b", 4}, {"c", 5}}, 9, {1, 4, 5, 2, 3}, false}}},
            {"a client of costly steps gets as much time as one of cheap steps, not as many steps",
             {{1, 30}, {2, 30}},
             {{{{"a", 1}, {"a", 2}, {"b", 3}, {"b", 4}, {"b", 5}, {"b", 6}, {"b", 7}}, 6, {1, 3, 4, 5, 2, 6}, true}}},
            {"a newcomer goes ahead of clients served before it, and after them once it had more",
             {{1, 12}, {3, 11}, {5, 13}, {7, 100}},
             {{{{"a", 1}, {"a", 2}, {"b", 3}, {"b", 4}, {"c", 5}, {"c", 6}}, 4, {1, 3, 5, 4}, true},
              {{{"a", 8}, {"b", 9}, {"c", 10}, {"n", 7}}, 2, {7, 8}, true},
              {{{"a", 11}, {"b", 12}, {"c", 13}, {"n", 14}}, 4, {13, 12, 11, 14}, false}}},
            {"leaving for a cycle keeps a client's account",
             {{1, 100}},
             {{{{"a", 1}, {"b", 2}}, 2, {1, 2}, false},
              {{{"b", 3}}, 1, {3}, false},
              {{{"a", 4}, {"b", 5}, {"c", 6}}, 3, {6, 5, 4}, false}}},
            {"a cycle with nothing filed settles every account",
             {{1, 100}},
             {{{{"a", 1}, {"b", 2}}, 2, {1, 2}, false}, {{}, 4, {}, false}, {{{"a", 4}, {"b", 5}}, 2, {4, 5}, false}}},
            {"nothing ready: nothing left", {}, {{{}, 4, {}, false}}},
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
                {
                    // An empty result is normal: turns may outnumber entries, as with 9 turns for
                    // 5 entries, and then nothing is charged.
                    if (const std::optional<size_t> next = turns.next())
                    {
                        served.push_back(*next);
                        const auto cost = c.costs.find(*next);
                        turns.charge(cost == c.costs.end() ? 10 : cost->second);
                    }
                }
                // Unserved entries do not carry over: 2 and 6 from the third case's first cycle do
                // not come back, so whatever is still ready has to be filed again.
                turns.endCycle();
                CPPUNIT_ASSERT_MESSAGE(c.label, served == cycle.served);
                CPPUNIT_ASSERT_EQUAL_MESSAGE(c.label, cycle.workLeft, turns.workLeft());
            }
        }
    }

    // New clients start from where the turns are, ahead of a client that had more: more of them
    // than the accounts kept would hold it back for good, unless forgetting them moves the turns on.
    void testStreamOfNewClientsHoldsBackNoneThatWaits()
    {
        ReadyTurns turns;
        turns.file("old", 0);
        turns.file("old", 1);
        CPPUNIT_ASSERT(turns.next() == std::optional<size_t>(0));
        turns.charge(1000);
        turns.endCycle();
        // Bounds the loop, so that an old client held back for good fails the assertion below
        // instead of looping forever.
        const size_t newClients = 4 * ReadyTurns::kRememberedClients;
        size_t newServed = 0;
        bool oldServed = false;
        for (size_t i = 0; i < newClients && !oldServed; ++i)
        {
            turns.file("old", 1);
            turns.file("new-" + std::to_string(i), 2);
            const std::optional<size_t> next = turns.next();
            CPPUNIT_ASSERT(next.has_value());
            turns.charge(1000);
            turns.endCycle();
            oldServed = *next == 1;
            newServed += *next == 2 ? 1 : 0;
        }
        CPPUNIT_ASSERT(oldServed);
        // The round that serves old ends the loop, so newServed counts the newcomers that went
        // ahead of it.
        CPPUNIT_ASSERT(newServed <= ReadyTurns::kRememberedClients + 1);
    }
};

} // namespace

SELFTEST_SUITE(ReadyTurnsTest);
