#include "socketio/ClientShares.h"
#include "selftest/SuiteRegistry.h"

#include <cppunit/extensions/HelperMacros.h>

#include <cstring>
#include <string>
#include <vector>

using Common::SmartPtr;
using socketio::ClientShares;

namespace {

// Places taken one after another, each kept by a holder that notes its number when it is ended.
struct Holders
{
    explicit Holders(size_t capacity) : shares(capacity) {}

    // The number of the place taken (from 1), 0 when the newcomer was turned away. fast: its
    // holder keeps it taken for good.
    int take(const std::string& client, bool fast = false)
    {
        last = shares.admit(client);
        if (last.endTaken)
            last.endTaken();
        if (!last.place)
            return 0;
        const int number = int(places.size()) + 1;
        places.push_back(last.place);
        if (fast)
            last.place->keep(nullptr);
        else
            last.place->keep([this, number] { ended.push_back(number); });
        return number;
    }

    ClientShares shares;
    ClientShares::Admission last;
    std::vector<SmartPtr<ClientShares::Place>> places;
    std::vector<int> ended;
};

} // namespace

class ClientSharesTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(ClientSharesTest);
    CPPUNIT_TEST(testFullPlacesTakeFromTheClientHoldingTheMost);
    CPPUNIT_TEST(testLeftPlacesAreFreeAtOnce);
    CPPUNIT_TEST_SUITE_END();

public:
    // With every place taken, a newcomer takes the newest endable place of the client holding the
    // most only when that one holds two more than the newcomer's client; otherwise it is turned
    // away, told whether its own client held the most.
    void testFullPlacesTakeFromTheClientHoldingTheMost()
    {
        const struct
        {
            const char* name;
            std::vector<std::string> held; // by client, in the order they came ("a!": kept fast)
            std::string newcomer;
            int ended;            // the place ended for the newcomer, 0: none
            const char* refusal;  // when it is turned away
            size_t newcomerHolds; // afterwards
        } cases[] = {
            {"one client holds every place", {"a", "a", "a", "a"}, "b", 4, nullptr, 1},
            {"the most holds two more", {"a", "a", "a", "b"}, "b", 3, nullptr, 2},
            {"the most holds one more", {"a", "a", "b", "c"}, "b", 0, ClientShares::kTooMany, 1},
            {"one place each: first come, first served", {"a", "b", "c", "d"}, "e", 0, ClientShares::kTooMany, 0},
            {"the newcomer's client holds the most",
             {"a", "a", "a", "b"},
             "a",
             0,
             ClientShares::kTooManyOfOneAddress,
             3},
            {"of two that hold the most, the one that held as many first", {"a", "b", "a", "b"}, "c", 3, nullptr, 1},
            {"places kept fast count and are passed by", {"a", "a", "a!", "a!"}, "b", 2, nullptr, 1},
            {"a client with none to end gives none", {"a!", "a!", "a!", "b"}, "c", 0, ClientShares::kTooMany, 0},
        };
        for (const auto& c : cases)
        {
            Holders holders(c.held.size());
            for (const std::string& client : c.held)
                CPPUNIT_ASSERT_MESSAGE(c.name, holders.take(client.substr(0, 1), client.size() > 1) != 0);
            holders.take(c.newcomer);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, c.ended != 0, bool(holders.last.place));
            CPPUNIT_ASSERT_MESSAGE(c.name, std::vector<int>(c.ended ? 1 : 0, c.ended) == holders.ended);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, std::string(c.refusal ? c.refusal : ""),
                                         std::string(holders.last.refusal ? holders.last.refusal : ""));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, c.held.size(), holders.shares.size());
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, c.newcomerHolds, holders.shares.heldBy(c.newcomer));
        }
    }

    // A place is free the moment its connection is handed over or ends, whichever holder leaves
    // it (or the last to let go of it); leaving again, or keeping a place left, changes nothing,
    // and a place nobody keeps yet is never ended for another.
    void testLeftPlacesAreFreeAtOnce()
    {
        Holders holders(2);
        holders.take("a");
        holders.take("a");
        holders.places[0]->leave();
        holders.places[0]->leave();
        holders.places[0]->keep([] { CPPUNIT_FAIL("a place left is kept again"); });
        CPPUNIT_ASSERT_EQUAL(size_t(1), holders.shares.size());
        holders.places[1] = nullptr;
        holders.last.place = nullptr; // the last holder lets go
        CPPUNIT_ASSERT_EQUAL(size_t(0), holders.shares.size());

        const SmartPtr<ClientShares::Place> unkept[] = {holders.shares.admit("a").place,
                                                        holders.shares.admit("a").place};
        CPPUNIT_ASSERT(unkept[0] && unkept[1]);
        const ClientShares::Admission newcomer = holders.shares.admit("b");
        CPPUNIT_ASSERT(!newcomer.place && !newcomer.endTaken);
        CPPUNIT_ASSERT(holders.ended.empty());
    }
};

SELFTEST_SUITE(ClientSharesTest);
