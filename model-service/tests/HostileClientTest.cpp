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
#include "ZERB/IPacket.h"
#include "ZERB/IRemoteInvocationContext.h"

#include <cppunit/extensions/HelperMacros.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Common::SmartPtr;

// Growth of the host's peak resident size that no case may reach: far below what a buffer sized
// by a client's block size would take, far above what the test project's values need.
const long kPeakGrowthKiB = 64 * 1024;
// Growth of the host's resident size while a client reads a table far larger than the set: what
// the connection may queue for it, a block and their copies.
const long kReadingGrowthKiB = 100 * 1024;
// Growth of the host's resident size that 16 element spaces, each read whole once, may leave: far
// below the 128 MB their 2,000 labels of 4,000 characters take each.
const long kKeptGrowthKiB = 24 * 1024;
// A label table of about two blocks of the largest size, and the growth of the host's peak resident size
// that reading it may cause: a block's packet (8 bytes a name in the binary encoding) and what the
// connection queues of it, far below the 64 MiB of text objects a block of that size takes.
const int kLabelTableLength = 4 * 1024 * 1024;
const long kLabelBlockGrowthKiB = 48 * 1024;
// A sanitizer's allocator holds freed memory back before it is used again (AddressSanitizer's
// quarantine is 256 MB by default), so a host's resident size then says nothing about what it keeps
// or needs while reading; the plain build checks both.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const bool kResidentSizeShowsWhatIsKept = false;
#else
const bool kResidentSizeShowsWhatIsKept = true;
#endif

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

// Counts the names of label tables without keeping them (a client reading a table of any size),
// and the replies to sendNewLabels.
class NameCounter : public virtual RAPI::ElementSpaceCallBackSkeleton
{
public:
    // One reply as it came: its packet's length on the wire, and its names' number and the length
    // of its first.
    struct Block
    {
        int offset = 0;
        size_t packetLength = 0;
        size_t names = 0;
        size_t firstNameLength = 0;
    };

    struct Counts
    {
        size_t blocks = 0;
        size_t names = 0;
        int totalLength = -1;
        size_t numberReplies = 0;
        std::vector<int> numbers;
        // The label of element 2 when the block at offset 0 came.
        std::string second;
        // The first thing wrong with a reply, empty while none was.
        std::string failure;
        std::vector<Block> replies;
    };

    void onElementNames(int const& requestNr, int const& totalLength, int const& offset,
                        std::vector<std::string> const& names, RAPI::Status const& status) override
    {
        const ZERB::IRemoteInvocationContext* call = ZERB::IRemoteInvocationContext::current();
        Block block;
        block.packetLength = call && call->getPacketIn() ? call->getPacketIn()->finish() : 0;
        block.offset = offset;
        block.names = names.size();
        block.firstNameLength = names.empty() ? 0 : names.front().size();
        std::lock_guard<std::mutex> hold(m_Lock);
        m_Counts.replies.push_back(block);
        ++m_Counts.blocks;
        m_Counts.names += names.size();
        if (offset == 0 && names.size() > 2)
            m_Counts.second = names[2];
        if (m_Counts.failure.empty() &&
            (status.flags != 0 || (m_Counts.totalLength >= 0 && totalLength != m_Counts.totalLength) || offset < 0 ||
             static_cast<int64_t>(offset) + static_cast<int64_t>(names.size()) > totalLength))
            m_Counts.failure = "request " + std::to_string(requestNr) + " flags " + std::to_string(status.flags) +
                               " totalLength " + std::to_string(totalLength) + " offset " + std::to_string(offset);
        m_Counts.totalLength = totalLength;
        m_Arrived.notify_all();
    }
    void newElementNumbers(int const& requestNr, std::vector<int> const& numbers, RAPI::Status const& status) override
    {
        std::lock_guard<std::mutex> hold(m_Lock);
        ++m_Counts.numberReplies;
        m_Counts.numbers.insert(m_Counts.numbers.end(), numbers.begin(), numbers.end());
        if (m_Counts.failure.empty() &&
            (status.flags != 0 || std::find(numbers.begin(), numbers.end(), 0) != numbers.end()))
            m_Counts.failure = "request " + std::to_string(requestNr) + " added no elements";
        m_Arrived.notify_all();
    }

    Counts counts() const
    {
        std::lock_guard<std::mutex> hold(m_Lock);
        return m_Counts;
    }

    // Waits up to timeout for a failure or for names up to the table's length.
    Counts awaitTable(std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> hold(m_Lock);
        m_Arrived.wait_for(hold, timeout, [this] {
            return !m_Counts.failure.empty() ||
                   (m_Counts.totalLength >= 0 && m_Counts.names >= static_cast<size_t>(m_Counts.totalLength));
        });
        return m_Counts;
    }

    // Waits up to timeout for a failure or for that many replies to sendNewLabels.
    Counts awaitNumbers(size_t replies, std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> hold(m_Lock);
        m_Arrived.wait_for(hold, timeout,
                           [&] { return !m_Counts.failure.empty() || m_Counts.numberReplies >= replies; });
        return m_Counts;
    }

private:
    mutable std::mutex m_Lock;
    std::condition_variable m_Arrived;
    Counts m_Counts;
};

template <class Servant>
SmartPtr<Servant> activated(q7svctest::HostedSession& hosted)
{
    SmartPtr<Servant> servant(new Servant());
    hosted.client->core()->activate(servant.get(), nullptr, 0);
    return servant;
}

// Adds count new labels to the set "T" in requests of perRequest, label k of length(k) characters
// (8 at least, so that each is unique), and makes their elements members of the set.
void addLabels(q7svctest::HostedSession& hosted, RAPI::IElementSpace& space, NameCounter& numbers, int count,
               int perRequest, const std::function<int(int)>& length)
{
    const size_t before = numbers.counts().numberReplies;
    size_t requests = 0;
    for (int first = 0; first < count; first += perRequest, ++requests)
    {
        std::vector<std::string> labels;
        for (int k = first; k < std::min(count, first + perRequest); ++k)
        {
            std::string label = "L" + std::to_string(k) + "_";
            label.resize(static_cast<size_t>(length(k)), 'x');
            labels.push_back(label);
        }
        space.sendNewLabels(static_cast<int>(requests), labels);
    }
    const NameCounter::Counts added = numbers.awaitNumbers(before + requests, std::chrono::seconds(60));
    CPPUNIT_ASSERT_MESSAGE(added.failure, added.failure.empty());
    CPPUNIT_ASSERT_EQUAL(before + requests, added.numberReplies);
    const SmartPtr<RAPI::IData> set = getData(hosted, "T");
    const SmartPtr<q7rapilib::DataCallback> inserted = activated<q7rapilib::DataCallback>(hosted);
    RAPI::Status status;
    set->initSetData(inserted.get(), status);
    set->flushInserts(1, added.numbers, false);
    const std::vector<std::pair<int, RAPI::Status>> flushes = inserted->awaitFlushes(1);
    CPPUNIT_ASSERT(flushes.size() == 1 && flushes[0].second.flags == 0);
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
        selftest::addCustomTest(context, "testLabelsOfAnElementNearTheLargestNumber",
                                &HostileClientTest::testLabelsOfAnElementNearTheLargestNumber);
        selftest::addCustomTest(context, "testReadLabelsAreNotKept", &HostileClientTest::testReadLabelsAreNotKept);
        selftest::addCustomTest(context, "testLabelBlockHoldsAboutWhatItSends",
                                &HostileClientTest::testLabelBlockHoldsAboutWhatItSends);
        selftest::addCustomTest(context, "testRefusedOpenKeepsTheBlockSizes",
                                &HostileClientTest::testRefusedOpenKeepsTheBlockSizes);
        selftest::addCustomTest(context, "testFortyByteLabelsStayWithinTheTransmitSize",
                                &HostileClientTest::testFortyByteLabelsStayWithinTheTransmitSize);
        selftest::addCustomTest(context, "testLabelBlocksAreCutWhereTheNextNameWouldNotFit",
                                &HostileClientTest::testLabelBlocksAreCutWhereTheNextNameWouldNotFit);
    }

    // The engine writes one domain set per index: every object of more than one index.
    void testSetInfoOfEveryMultiIndexObject()
    {
        q7svctest::HostedSession hosted(-1, mockPlugin(), 10000);
        const SmartPtr<q7rapilib::DataCallback> callback = activated<q7rapilib::DataCallback>(hosted);
        int multiIndex = 0;
        // The indices (i, j, r, subr) are no data objects of their own.
        for (const char* name :
             {"S",        "P",         "ConstP",    "IntP",      "Large",   "Factor",     "SubS",
              "SubSub",   "T",         "subT",      "D",         "PT",      "Nineteen",   "ThisIsARootSetWithLongNames",
              "EpScalar", "StrScalar", "IntScalar", "SpStrings", "BoolPar", "BoolScalar", "ErrorSet"})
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

    // Numbers no element space can index are refused before the set changes. One just below them
    // makes a table of 2^31 - 1 entries: the host sends it at the pace the client reads, holding
    // little more than a block, and stops soon after the client leaves.
    void testLabelsOfAnElementNearTheLargestNumber()
    {
        q7svctest::HostedSession hosted(-1, mockPlugin(), 1000000);
        const long idle = hosted.residentKiB();
        const SmartPtr<RAPI::IData> set = getData(hosted, "S");
        const SmartPtr<q7rapilib::DataCallback> callback = activated<q7rapilib::DataCallback>(hosted);
        RAPI::Status status;
        set->initSetData(callback.get(), status);
        const int inserted[] = {INT_MAX, -1, INT_MAX - 1};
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

        const SmartPtr<NameCounter> labels = activated<NameCounter>(hosted);
        SmartPtr<RAPI::IElementSpace> space(hosted.session->getElementSpace("S", labels.get(), status));
        CPPUNIT_ASSERT(space && status.flags == 0);
        space->getLabels(7);
        long grown = 0;
        const auto reading = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < reading)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            grown = std::max(grown, hosted.residentKiB() - idle);
        }
        const NameCounter::Counts counts = labels->counts();
        CPPUNIT_ASSERT_MESSAGE(counts.failure, counts.failure.empty());
        CPPUNIT_ASSERT_EQUAL(INT_MAX, counts.totalLength);
        CPPUNIT_ASSERT_EQUAL(std::string("a0"), counts.second);
        CPPUNIT_ASSERT(counts.blocks > 0 && counts.names > 0);
        CPPUNIT_ASSERT(counts.names < static_cast<size_t>(INT_MAX));
        CPPUNIT_ASSERT_MESSAGE(std::to_string(grown) + " KiB",
                               idle > 0 && (grown < kReadingGrowthKiB || !kResidentSizeShowsWhatIsKept));

        // The host notices the lost connection, closes the session and ends.
        const auto left = std::chrono::steady_clock::now();
        space = nullptr;
        hosted.session = nullptr;
        hosted.client.reset();
        std::string line;
        CPPUNIT_ASSERT(hosted.host->readLine(line, 20000));
        const auto stopped = std::chrono::steady_clock::now() - left;
        CPPUNIT_ASSERT_EQUAL(std::string("ended exit 0"), line);
        CPPUNIT_ASSERT_MESSAGE(std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(stopped).count()),
                               stopped < std::chrono::seconds(10));
    }

    // The largest blocks of a table that is nearly all gaps (2^21 names each, at the 16 MiB
    // MaxTransmitSize): while a block is built the host holds about the bytes it sends, a few per
    // empty name, not a text object per name (64 MiB a block).
    void testLabelBlockHoldsAboutWhatItSends()
    {
        q7svctest::HostedSession hosted(-1, mockPlugin(), INT_MAX);
        const SmartPtr<RAPI::IData> set = getData(hosted, "S");
        const SmartPtr<q7rapilib::DataCallback> callback = activated<q7rapilib::DataCallback>(hosted);
        RAPI::Status status;
        set->initSetData(callback.get(), status);
        const int last = kLabelTableLength - 1;
        set->flushInserts(1, std::vector<int>{last}, false);
        const std::vector<std::pair<int, RAPI::Status>> flushes = callback->awaitFlushes(1);
        CPPUNIT_ASSERT(flushes.size() == 1 && flushes[0].second.flags == 0);

        const long idle = hosted.peakKiB();
        const SmartPtr<NameCounter> labels = activated<NameCounter>(hosted);
        const SmartPtr<RAPI::IElementSpace> space(hosted.session->getElementSpace("S", labels.get(), status));
        CPPUNIT_ASSERT(space && status.flags == 0);
        space->getLabels(3);
        const NameCounter::Counts counts = labels->awaitTable(std::chrono::seconds(60));
        CPPUNIT_ASSERT_MESSAGE(counts.failure, counts.failure.empty());
        CPPUNIT_ASSERT_EQUAL(kLabelTableLength, counts.totalLength);
        CPPUNIT_ASSERT_EQUAL(static_cast<size_t>(kLabelTableLength), counts.names);
        // Two blocks' worth of names at 8 bytes each, and what each packet takes beyond its names,
        // make three.
        CPPUNIT_ASSERT_EQUAL(size_t(3), counts.blocks);
        CPPUNIT_ASSERT_EQUAL(std::string("a0"), counts.second);
        const long grown = hosted.peakKiB() - idle;
        CPPUNIT_ASSERT_MESSAGE(std::to_string(grown) + " KiB",
                               idle > 0 && (grown < kLabelBlockGrowthKiB || !kResidentSizeShowsWhatIsKept));
    }

    // Element spaces of long labels, each read whole once: what the host keeps afterwards does not
    // grow with the element spaces or their labels.
    void testReadLabelsAreNotKept()
    {
        q7svctest::HostedSession hosted(-1, mockPlugin(), 1000000);
        const SmartPtr<NameCounter> numbers = activated<NameCounter>(hosted);
        RAPI::Status status;
        const SmartPtr<RAPI::IElementSpace> adder(hosted.session->getElementSpace("T", numbers.get(), status));
        CPPUNIT_ASSERT(adder && status.flags == 0);
        for (int requestNr = 0; requestNr < 4; ++requestNr)
        {
            std::vector<std::string> labels;
            for (int k = 0; k < 500; ++k)
            {
                std::string label = std::to_string(requestNr * 500 + k) + "_";
                label.resize(4000, 'x');
                labels.push_back(label);
            }
            adder->sendNewLabels(requestNr, labels);
        }
        const NameCounter::Counts added = numbers->awaitNumbers(4, std::chrono::seconds(30));
        CPPUNIT_ASSERT_MESSAGE(added.failure, added.failure.empty() && added.numberReplies == 4);
        const SmartPtr<RAPI::IData> set = getData(hosted, "T");
        const SmartPtr<q7rapilib::DataCallback> inserted = activated<q7rapilib::DataCallback>(hosted);
        set->initSetData(inserted.get(), status);
        set->flushInserts(1, added.numbers, false);
        const std::vector<std::pair<int, RAPI::Status>> flushes = inserted->awaitFlushes(1);
        CPPUNIT_ASSERT(flushes.size() == 1 && flushes[0].second.flags == 0);

        const long before = hosted.residentKiB();
        std::vector<SmartPtr<RAPI::IElementSpace>> spaces;
        for (int space = 0; space < 16; ++space)
        {
            const SmartPtr<NameCounter> counter = activated<NameCounter>(hosted);
            spaces.emplace_back(hosted.session->getElementSpace("T", counter.get(), status));
            CPPUNIT_ASSERT(spaces.back() && status.flags == 0);
            spaces.back()->getLabels(space);
            const NameCounter::Counts counts = counter->awaitTable(std::chrono::seconds(30));
            CPPUNIT_ASSERT_MESSAGE(counts.failure, counts.failure.empty());
            CPPUNIT_ASSERT_MESSAGE(std::to_string(counts.names) + " of " + std::to_string(counts.totalLength),
                                   counts.totalLength > 2000 &&
                                       counts.names == static_cast<size_t>(counts.totalLength));
        }
        const long kept = hosted.residentKiB() - before;
        CPPUNIT_ASSERT_MESSAGE(std::to_string(kept) + " KiB",
                               before > 0 && (kept < kKeptGrowthKiB || !kResidentSizeShowsWhatIsKept));
    }

    // 40-byte labels at a MaxTransmitSize that a count of names (one per 8 bytes of it) would pass
    // by far: by names the whole table would go as one packet of about 2.5 times the size; cut by
    // bytes, no packet passes the transmit size in either encoding, the largest comes near it and
    // the table arrives whole.
    void testFortyByteLabelsStayWithinTheTransmitSize()
    {
        const int kTransmitSize = 1024 * 1024;
        // About three blocks' worth in either encoding (48 bytes a name in binary, 43 in JSON).
        const int kLabels = 60000;
        const int kLabelsPerRequest = 20000;
        for (const char* encoding : {"binary", "json"})
        {
            q7svctest::HostedSession hosted(-1, mockPlugin(), kTransmitSize, std::string(), encoding);
            const SmartPtr<NameCounter> labels = activated<NameCounter>(hosted);
            RAPI::Status status;
            const SmartPtr<RAPI::IElementSpace> space(hosted.session->getElementSpace("T", labels.get(), status));
            CPPUNIT_ASSERT(space && status.flags == 0);
            addLabels(hosted, *space, *labels, kLabels, kLabelsPerRequest, [](int) { return 40; });
            space->getLabels(1);
            const NameCounter::Counts counts = labels->awaitTable(std::chrono::seconds(120));
            CPPUNIT_ASSERT_MESSAGE(counts.failure, counts.failure.empty());
            CPPUNIT_ASSERT_EQUAL_MESSAGE(encoding, static_cast<size_t>(counts.totalLength), counts.names);
            CPPUNIT_ASSERT_MESSAGE(std::string(encoding) + ": " + std::to_string(counts.names) + " names in " +
                                       std::to_string(counts.replies.size()) + " blocks",
                                   counts.names >= static_cast<size_t>(kLabels) && counts.replies.size() >= 2);
            size_t largest = 0;
            for (const NameCounter::Block& block : counts.replies)
                largest = std::max(largest, block.packetLength);
            CPPUNIT_ASSERT_MESSAGE(std::string(encoding) + ": " + std::to_string(largest),
                                   largest > kTransmitSize / 2 && largest <= static_cast<size_t>(kTransmitSize));
        }
    }

    // Labels of lengths around a small transmit size and on both sides of it: every block but one
    // whose single name passes the size alone stays within it, and each is cut only where the next
    // name would not have fitted (binary to the byte; JSON within the separator the count
    // leaves open and the digits of the offset).
    void testLabelBlocksAreCutWhereTheNextNameWouldNotFit()
    {
        const int kTransmitSize = 4096;
        const std::vector<int> lengths = {8, 15, 16, 17, 40, 41, 1000, 4000, 4040, 4100, 6000, 9, 100};
        for (const char* encoding : {"binary", "json"})
        {
            const bool json = std::string(encoding) == "json";
            q7svctest::HostedSession hosted(-1, mockPlugin(), kTransmitSize, std::string(), encoding);
            const SmartPtr<NameCounter> labels = activated<NameCounter>(hosted);
            RAPI::Status status;
            const SmartPtr<RAPI::IElementSpace> space(hosted.session->getElementSpace("T", labels.get(), status));
            CPPUNIT_ASSERT(space && status.flags == 0);
            addLabels(hosted, *space, *labels, 600, 200,
                      [&lengths](int k) { return lengths[static_cast<size_t>(k) % lengths.size()]; });
            space->getLabels(2);
            NameCounter::Counts counts = labels->awaitTable(std::chrono::seconds(60));
            CPPUNIT_ASSERT_MESSAGE(counts.failure, counts.failure.empty());
            CPPUNIT_ASSERT_EQUAL(static_cast<size_t>(counts.totalLength), counts.names);
            // Blocks may be taken on by the client's dispatcher threads in any order.
            std::sort(counts.replies.begin(), counts.replies.end(),
                      [](const NameCounter::Block& a, const NameCounter::Block& b) { return a.offset < b.offset; });
            // What a name adds to a packet: its length and its count, or its quotes and separator.
            const auto cost = [json](size_t length) { return length + (json ? 3 : 8); };
            const size_t slack = json ? 1 + std::to_string(counts.totalLength).size() : 0;
            for (size_t i = 0; i < counts.replies.size(); ++i)
            {
                const NameCounter::Block& block = counts.replies[i];
                const std::string where = std::string(encoding) + " block " + std::to_string(i) + " of " +
                                          std::to_string(block.names) + " names, " +
                                          std::to_string(block.packetLength) + " bytes";
                CPPUNIT_ASSERT_MESSAGE(where,
                                       block.packetLength <= static_cast<size_t>(kTransmitSize) || block.names == 1);
                if (i + 1 < counts.replies.size())
                    CPPUNIT_ASSERT_MESSAGE(where, block.packetLength + cost(counts.replies[i + 1].firstNameLength) >
                                                      kTransmitSize - slack);
            }
        }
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
