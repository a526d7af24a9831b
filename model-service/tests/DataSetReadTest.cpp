// Sets read in blocks: offsets, block sizes, short deliveries and failing engine reads.
#include "CallGate.h"
#include "DataFixture.h"
#include "ServiceSuites.h"

#include "selftest/SuiteRegistry.h"

#include <cppunit/extensions/HelperMacros.h>

#include <algorithm>
#include <future>

namespace q7rapilib {

namespace {

// Keeps blocks as DataCallback does, and holds each back at its gate while told to, as a
// connection without room holds up the send of a block.
class HoldingBlocks : public DataCallback
{
public:
    void onData(int const& requestNr, int const& offset, std::vector<int> const& elements,
                RAPI::Status const& status) override
    {
        gate.pass();
        DataCallback::onData(requestNr, offset, elements, status);
    }

    CallGate gate;
};

} // namespace

class DataSetReadTest : public DataFixture
{
    CPPUNIT_TEST_SUITE(DataSetReadTest);
    CPPUNIT_TEST(testSetRead);
    CPPUNIT_TEST(testSetReadWhenTheResetFails);
    CPPUNIT_TEST(testGetElementsMultiBlocks);
    CPPUNIT_TEST(testShortDeliveriesLoseNothing);
    CPPUNIT_TEST(testBlockWaitingToBeSentHoldsNoEngineLock);
    CPPUNIT_TEST_SUITE_END();

public:
    void testSetRead()
    {
        RAPI::Status status;
        Common::SmartPtr<Data> subset = getData("SubS", SubsetType, status);
        subset->initSetData(m_CallBack1.get(), status);
        subset->getSetData(17);
        std::vector<DataCallback::Block> blocks = m_CallBack1->takeBlocks();
        CPPUNIT_ASSERT_EQUAL(size_t(1), blocks.size());
        CPPUNIT_ASSERT_EQUAL(17, blocks[0].requestNr);
        CPPUNIT_ASSERT_EQUAL(0, blocks[0].offset);
        CPPUNIT_ASSERT(blocks[0].elements == (std::vector<int>{2, 4, 5, 6, 7, 10, 11, 12, 13, 14}));
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, blocks[0].status.flags);

        // An emptied set: one block without elements; a parameter: one refusal.
        subset->empty(status);
        subset->getSetData(18);
        blocks = m_CallBack1->takeBlocks();
        CPPUNIT_ASSERT_EQUAL(size_t(1), blocks.size());
        CPPUNIT_ASSERT(blocks[0].elements.empty());
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, blocks[0].status.flags);
        m_Parameter->initData(m_CallBack2.get(), status);
        m_Parameter->getSetData(19);
        blocks = m_CallBack2->takeBlocks();
        CPPUNIT_ASSERT_EQUAL(size_t(1), blocks.size());
        CPPUNIT_ASSERT(blocks[0].elements.empty());
        CPPUNIT_ASSERT_EQUAL(0, blocks[0].offset);
        CPPUNIT_ASSERT_EQUAL(8, blocks[0].status.messages.at(0).code);

        // No callback: the work is done and nothing is sent anywhere.
        Common::SmartPtr<Data> unheard = getData("SubSub", SubsetType, status);
        unheard->getSetData(20);
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, status.flags);
    }

    // The engine refusing to rewind the set's handle: one empty block with the engine's error, and
    // the same object reads the whole set on the next request.
    void testSetReadWhenTheResetFails()
    {
        RAPI::Status status;
        Common::SmartPtr<Data> subset = getData("SubS", SubsetType, status);
        subset->initSetData(m_CallBack1.get(), status);
        const int handle = subset->getHandle();
        m_Velmo->m_FailReset = true;
        subset->getSetData(21);
        m_Velmo->m_FailReset = false;
        std::vector<DataCallback::Block> blocks = m_CallBack1->takeBlocks();
        CPPUNIT_ASSERT_EQUAL(size_t(1), blocks.size());
        CPPUNIT_ASSERT_EQUAL(21, blocks[0].requestNr);
        CPPUNIT_ASSERT_EQUAL(0, blocks[0].offset);
        CPPUNIT_ASSERT(blocks[0].elements.empty());
        CPPUNIT_ASSERT_EQUAL(RAPI_ERROR, blocks[0].status.flags);
        CPPUNIT_ASSERT_EQUAL(size_t(1), blocks[0].status.messages.size());
        CPPUNIT_ASSERT_EQUAL(5, blocks[0].status.messages[0].code);
        CPPUNIT_ASSERT_EQUAL(std::string("Data SubS: error 500: the read failed"),
                             blocks[0].status.messages[0].message);

        subset->getSetData(22);
        blocks = m_CallBack1->takeBlocks();
        CPPUNIT_ASSERT_EQUAL(size_t(1), blocks.size());
        CPPUNIT_ASSERT(blocks[0].elements == (std::vector<int>{2, 4, 5, 6, 7, 10, 11, 12, 13, 14}));
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, blocks[0].status.flags);
        // The object's own handle survived the failure and is deleted once, with the object.
        CPPUNIT_ASSERT_EQUAL(handle, subset->getHandle());
        CPPUNIT_ASSERT_EQUAL(0, m_Velmo->identifierDeletions(handle));
        subset->close();
        CPPUNIT_ASSERT_EQUAL(1, m_Velmo->identifierDeletions(handle));
    }

    // Blocks placed at their offsets rebuild the set in order, each element once.
    void testGetElementsMultiBlocks()
    {
        RAPI::Status status;
        m_Set->initSetData(m_CallBack1.get(), status);
        const struct
        {
            int maxTransmitSize;
            size_t blocks;
            size_t blockSize;
        } cases[] = {{10000, 4, 2500}, {500, 80, 125}, {4, 10000, 1}, {40000, 1, 10000}};
        for (const auto& entry : cases)
        {
            setMaxTransmitSize(entry.maxTransmitSize);
            m_Set->getSetData(entry.maxTransmitSize);
            const std::vector<DataCallback::Block> blocks = m_CallBack1->takeBlocks();
            CPPUNIT_ASSERT_EQUAL(entry.blocks, blocks.size());
            std::vector<int> rebuilt(10000, 0);
            for (const DataCallback::Block& block : blocks)
            {
                CPPUNIT_ASSERT_EQUAL(entry.blockSize, block.elements.size());
                CPPUNIT_ASSERT_EQUAL(RAPI_OK, block.status.flags);
                CPPUNIT_ASSERT_EQUAL(entry.maxTransmitSize, block.requestNr);
                std::copy(block.elements.begin(), block.elements.end(), rebuilt.begin() + block.offset);
            }
            for (int i = 0; i < 10000; ++i)
                CPPUNIT_ASSERT_EQUAL(i + 2, rebuilt[static_cast<size_t>(i)]);
        }

        // A large block is read in several engine calls; one that comes short ends its block there.
        setMaxTransmitSize(40000);
        m_Velmo->m_DeliveryCap = 5000;
        m_Set->getSetData(1);
        m_Velmo->m_DeliveryCap = -1;
        const std::vector<DataCallback::Block> blocks = m_CallBack1->takeBlocks();
        CPPUNIT_ASSERT_EQUAL(size_t(2), blocks.size());
        for (size_t i = 0; i < blocks.size(); ++i)
        {
            CPPUNIT_ASSERT_EQUAL(RAPI_OK, blocks[i].status.flags);
            CPPUNIT_ASSERT_EQUAL(static_cast<int>(5000 * i), blocks[i].offset);
            CPPUNIT_ASSERT_EQUAL(size_t(5000), blocks[i].elements.size());
            CPPUNIT_ASSERT_EQUAL(static_cast<int>(5000 * i) + 2, blocks[i].elements.front());
            CPPUNIT_ASSERT_EQUAL(static_cast<int>(5000 * i) + 5001, blocks[i].elements.back());
        }
    }

    // Blocks carry what the engine delivered, at offsets that move by it; a delivery of nothing
    // ends the transfer with an error instead of asking forever.
    void testShortDeliveriesLoseNothing()
    {
        RAPI::Status status;
        Common::SmartPtr<Data> subset = getData("SubS", SubsetType, status);
        subset->initSetData(m_CallBack1.get(), status);
        setMaxTransmitSize(40);
        m_Velmo->m_DeliveryCap = 3;
        subset->getSetData(1);
        std::vector<DataCallback::Block> blocks = m_CallBack1->takeBlocks();
        CPPUNIT_ASSERT_EQUAL(size_t(4), blocks.size());
        std::vector<int> joined;
        const int offsets[] = {0, 3, 6, 9};
        for (size_t i = 0; i < blocks.size(); ++i)
        {
            CPPUNIT_ASSERT_EQUAL(offsets[i], blocks[i].offset);
            CPPUNIT_ASSERT_EQUAL(RAPI_OK, blocks[i].status.flags);
            joined.insert(joined.end(), blocks[i].elements.begin(), blocks[i].elements.end());
        }
        CPPUNIT_ASSERT(joined == (std::vector<int>{2, 4, 5, 6, 7, 10, 11, 12, 13, 14}));

        m_Velmo->m_DeliveryCap = 0;
        subset->getSetData(2);
        blocks = m_CallBack1->takeBlocks();
        m_Velmo->m_DeliveryCap = -1;
        CPPUNIT_ASSERT_EQUAL(size_t(1), blocks.size());
        CPPUNIT_ASSERT(blocks[0].elements.empty());
        CPPUNIT_ASSERT_EQUAL(RAPI_ERROR, blocks[0].status.flags);
        CPPUNIT_ASSERT_EQUAL(std::string("Data SubS: error 0: the engine delivered 0 of 10 remaining elements"),
                             blocks[0].status.messages.at(0).message);
    }

    // While a block's send waits, the session's other requests and its close go on; the transfer
    // then ends within that block, without another.
    void testBlockWaitingToBeSentHoldsNoEngineLock()
    {
        RAPI::Status status;
        const Common::SmartPtr<HoldingBlocks> blocks(new HoldingBlocks);
        m_Set->initSetData(blocks.get(), status);
        setMaxTransmitSize(10000);
        std::future<void> reading;
        std::future<void> finding;
        std::future<void> closing;
        {
            HeldWhileInScope held([&](bool hold) { blocks->gate.hold(hold); });
            reading = std::async(std::launch::async, [this] { m_Set->getSetData(1); });
            CPPUNIT_ASSERT(blocks->gate.awaitWaiting());
            finding = std::async(std::launch::async, [this] {
                RAPI::Valuerecord val;
                RAPI::Status found;
                m_Parameter->find({5, 5}, val, found);
                CPPUNIT_ASSERT_EQUAL(RAPI_OK, found.flags);
            });
            CPPUNIT_ASSERT(finishes(finding));
            finding.get();
            closing = std::async(std::launch::async, [this] { m_Session->closeProject(); });
            CPPUNIT_ASSERT(finishes(closing));
        }
        CPPUNIT_ASSERT(finishes(reading));
        const std::vector<DataCallback::Block> sent = blocks->takeBlocks();
        CPPUNIT_ASSERT_EQUAL(size_t(1), sent.size());
        CPPUNIT_ASSERT_EQUAL(size_t(2500), sent[0].elements.size());
    }
};

void UnitTest::registerDataSetReadTest()
{
    selftest::registerSuite<DataSetReadTest>("DataSetReadTest");
}

} // namespace q7rapilib
