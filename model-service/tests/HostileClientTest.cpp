// A client that picks the sizes, counts and element numbers a host should not trust, against a
// model host of its own on the in-memory engine: the host answers, and its memory and time follow
// the values it holds, not the client's numbers.
#include "ClientCallbacks.h"
#include "HostedSession.h"
#include "IteratorCallback.h"
#include "ServiceSuites.h"
#include "selftest/CustomTests.h"
#include "selftest/SuiteRegistry.h"

#include "q7rapilib/ErrorHandling.h"
#include "q7rapilib/RemoteDataType.h"

#include "Common/SmartPtr.h"

#include <cppunit/extensions/HelperMacros.h>

#include <chrono>
#include <climits>
#include <map>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using Common::SmartPtr;

// Growth of the host's peak resident size that no case may reach: far below what a buffer sized
// by a client's block size would take, far above what the test project's values need.
const long kPeakGrowthKiB = 64 * 1024;

std::string mockPlugin()
{
    return q7svctest::fromEnvironment("VELMO_TEST_MOCK_PLUGIN_DIR");
}

SmartPtr<RAPI::IData> getData(q7svctest::HostedSession& hosted, const std::string& name)
{
    std::string asked = name;
    int type = q7rapilib::AnyDataType;
    RAPI::Status status;
    SmartPtr<RAPI::IData> data(hosted.session->getData(asked, type, status));
    CPPUNIT_ASSERT_MESSAGE(name, data && status.flags == 0);
    return data;
}

template <class Servant>
SmartPtr<Servant> activated(q7svctest::HostedSession& hosted)
{
    SmartPtr<Servant> servant(new Servant());
    hosted.client->core()->activate(servant.get(), nullptr, 0);
    return servant;
}

class HostileClientTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(HostileClientTest);
    CPPUNIT_TEST_SUITE_ADD_CUSTOM_TESTS(addTestsWhenHosted);
    CPPUNIT_TEST_SUITE_END();

public:
    // The tests need the host program and the plug-in folder that their CTest entry names.
    static void addTestsWhenHosted(TestSuiteBuilderContextType& context)
    {
        if (!std::getenv("VELMO_TEST_MOCK_PLUGIN_DIR"))
            return;
        selftest::addCustomTest(context, "testSetInfoOfEveryMultiIndexObject",
                                &HostileClientTest::testSetInfoOfEveryMultiIndexObject);
        selftest::addCustomTest(context, "testSearchForIntMinBlocksSendsOne",
                                &HostileClientTest::testSearchForIntMinBlocksSendsOne);
        selftest::addCustomTest(context, "testLargestBlocksCostWhatTheValuesNeed",
                                &HostileClientTest::testLargestBlocksCostWhatTheValuesNeed);
        selftest::addCustomTest(context, "testLabelsFollowTheElementsInserted",
                                &HostileClientTest::testLabelsFollowTheElementsInserted);
        selftest::addCustomTest(context, "testRefusedOpenKeepsTheBlockSizes",
                                &HostileClientTest::testRefusedOpenKeepsTheBlockSizes);
    }

    // The engine writes one domain set per index: every object of more than one index.
    void testSetInfoOfEveryMultiIndexObject()
    {
        q7svctest::HostedSession hosted(-1, mockPlugin(), 10000);
        const SmartPtr<q7rapilib::DataCallback> callback = activated<q7rapilib::DataCallback>(hosted);
        int multiIndex = 0;
        // The indices (i, j, r, subr) are no data objects of their own.
        for (const char* name : {"S", "P", "ConstP", "IntP", "Large", "Factor", "SubS", "SubSub", "T", "subT", "D",
                                 "PT", "Nineteen", "ThisIsARootSetWithLongNames", "EpScalar", "StrScalar",
                                 "IntScalar", "SpStrings", "BoolPar", "BoolScalar", "ErrorSet"})
        {
            const SmartPtr<RAPI::IData> data = getData(hosted, name);
            RAPI::Status status;
            if (data->initData(callback.get(), status).Dimension < 2)
                continue;
            ++multiIndex;
            const RAPI::SetDataInfo info = data->initSetData(callback.get(), status);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(name, 0, status.flags);
            CPPUNIT_ASSERT_MESSAGE(name, !info.ParentSet.empty());
        }
        CPPUNIT_ASSERT_EQUAL(4, multiIndex);
    }

    void testSearchForIntMinBlocksSendsOne()
    {
        q7svctest::HostedSession hosted(-1, mockPlugin(), 10000);
        const SmartPtr<RAPI::IData> data = getData(hosted, "SpStrings");
        const SmartPtr<q7rapilib::IteratorCallback> callback = activated<q7rapilib::IteratorCallback>(hosted);
        int blockSize = 2;
        int version = 0;
        RAPI::Status status;
        const SmartPtr<RAPI::IIterator> iterator(data->openIterator(callback.get(), blockSize, version, status));
        CPPUNIT_ASSERT(iterator && status.flags == 0);
        iterator->requestSearchBlocks(1, INT_MIN, std::vector<int>{0});
        CPPUNIT_ASSERT_EQUAL(size_t(1), callback->await(1).size());
        // The other five blocks of the eleven values would follow at once.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        CPPUNIT_ASSERT_EQUAL(size_t(0), callback->take().size());
    }

    // Blocks as large as a client may ask for, on identifiers of a few and of thousands of values,
    // numbers and texts: one block brings every value, and the host's peak grows by little.
    void testLargestBlocksCostWhatTheValuesNeed()
    {
        const struct
        {
            const char* name;
            int values;
        } cases[] = {{"SpStrings", 11}, {"IntP", 0}, {"Large", 2889}};
        for (const auto& each : cases)
        {
            q7svctest::HostedSession hosted(-1, mockPlugin(), INT_MAX);
            const long idle = hosted.peakKiB();
            const SmartPtr<RAPI::IData> data = getData(hosted, each.name);
            RAPI::Status status;
            const int card = data->getCardinality(status);
            CPPUNIT_ASSERT_MESSAGE(each.name, each.values == 0 ? card > 0 : card == each.values);
            const SmartPtr<q7rapilib::IteratorCallback> callback = activated<q7rapilib::IteratorCallback>(hosted);
            int blockSize = INT_MAX;
            int version = 0;
            const SmartPtr<RAPI::IIterator> iterator(data->openIterator(callback.get(), blockSize, version, status));
            CPPUNIT_ASSERT_MESSAGE(each.name, iterator && status.flags == 0);
            // MaxTransmitSize is lowered to 16 MiB: a value and its indices count in the block size.
            CPPUNIT_ASSERT_MESSAGE(std::to_string(blockSize), blockSize > 0 && blockSize <= 16 * 1024 * 1024 / 8);
            iterator->requestNextBlock(1);
            const std::vector<q7rapilib::IteratorBlock> blocks = callback->await(1);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(each.name, size_t(1), blocks.size());
            CPPUNIT_ASSERT_EQUAL_MESSAGE(each.name, static_cast<size_t>(card), blocks[0].count);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(each.name, 0, blocks[0].status.flags);
            const long grown = hosted.peakKiB() - idle;
            CPPUNIT_ASSERT_MESSAGE(std::string(each.name) + " " + std::to_string(grown) + " KiB",
                                   idle > 0 && grown < kPeakGrowthKiB);
        }
    }

    // Numbers no element space can index are refused before the set changes; one far beyond the
    // others costs its label, not a table up to it.
    void testLabelsFollowTheElementsInserted()
    {
        q7svctest::HostedSession hosted(-1, mockPlugin(), 1000000);
        const long idle = hosted.peakKiB();
        const SmartPtr<RAPI::IData> set = getData(hosted, "S");
        const SmartPtr<q7rapilib::DataCallback> callback = activated<q7rapilib::DataCallback>(hosted);
        RAPI::Status status;
        set->initSetData(callback.get(), status);
        const int inserted[] = {INT_MAX, -1, 20000000};
        for (int requestNr = 0; requestNr < 3; ++requestNr)
            set->flushInserts(requestNr, std::vector<int>{inserted[requestNr]}, false);
        const std::vector<std::pair<int, RAPI::Status>> flushes = callback->awaitFlushes(3);
        CPPUNIT_ASSERT_EQUAL(size_t(3), flushes.size());
        for (const auto& flush : flushes)
        {
            const bool refused = flush.first < 2;
            CPPUNIT_ASSERT_EQUAL(refused ? 1 : 0, flush.second.flags);
            if (refused)
                CPPUNIT_ASSERT_EQUAL(static_cast<int>(q7rapilib::VelmoBadRequest), flush.second.messages.at(0).code);
        }
        CPPUNIT_ASSERT_EQUAL(10001, set->getCardinality(status));

        const SmartPtr<q7rapilib::LabelsCallback> labels = activated<q7rapilib::LabelsCallback>(hosted);
        const SmartPtr<RAPI::IElementSpace> space(hosted.session->getElementSpace("S", labels.get(), status));
        CPPUNIT_ASSERT(space && status.flags == 0);
        const auto asked = std::chrono::steady_clock::now();
        space->getLabels(7);
        // Elements 2 to 10001 from 0, then element 20,000,000 with the numbers just below it.
        const size_t expected = 10002 + 65;
        CPPUNIT_ASSERT(labels->awaitNames(
            [&](const std::vector<q7rapilib::NamesReply>& replies) {
                size_t sent = 0;
                for (const q7rapilib::NamesReply& reply : replies)
                    sent += reply.status.flags == 0 ? reply.names.size() : expected;
                return sent >= expected;
            },
            std::chrono::seconds(5)));
        const auto answered = std::chrono::steady_clock::now() - asked;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::map<int, size_t> blocks;
        for (const q7rapilib::NamesReply& reply : labels->names())
        {
            CPPUNIT_ASSERT_EQUAL(0, reply.status.flags);
            CPPUNIT_ASSERT_EQUAL(20000001, reply.totalLength);
            blocks[reply.offset] = reply.names.size();
            if (reply.offset == 0)
                CPPUNIT_ASSERT_EQUAL(std::string("a0"), reply.names.at(2));
        }
        CPPUNIT_ASSERT((blocks == std::map<int, size_t>{{0, 10002}, {20000000 - 64, 65}}));
        CPPUNIT_ASSERT_MESSAGE(std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(answered).count()),
                               answered < std::chrono::seconds(5));
        const long grown = hosted.peakKiB() - idle;
        CPPUNIT_ASSERT_MESSAGE(std::to_string(grown) + " KiB", idle > 0 && grown < kPeakGrowthKiB);
    }

    void testRefusedOpenKeepsTheBlockSizes()
    {
        q7svctest::HostedSession hosted(-1, mockPlugin(), 10000);
        RAPI::Status status;
        hosted.session->openProject("model", q7svctest::sessionOptions(3), status);
        CPPUNIT_ASSERT_EQUAL(1, status.flags);
        const SmartPtr<RAPI::IData> set = getData(hosted, "S");
        const SmartPtr<q7rapilib::DataCallback> callback = activated<q7rapilib::DataCallback>(hosted);
        status = RAPI::Status();
        set->initSetData(callback.get(), status);
        set->getSetData(1);
        const std::vector<q7rapilib::DataCallback::Block> blocks = callback->awaitBlocks(4);
        CPPUNIT_ASSERT_EQUAL(size_t(4), blocks.size());
        for (const q7rapilib::DataCallback::Block& block : blocks)
            CPPUNIT_ASSERT_EQUAL(size_t(2500), block.elements.size());
    }
};

} // namespace

void q7rapisvc::UnitTest::registerHostileClientTest()
{
    selftest::registerSuite<HostileClientTest>("HostileClientTest");
}
