// Value and set writes of every kind, confirmed to the client, and writes that do not fit.
#include "DataFixture.h"
#include "ServiceSuites.h"

#include "selftest/SuiteRegistry.h"

#include <cppunit/extensions/HelperMacros.h>

#include <algorithm>
#include <cstring>

namespace q7rapilib {

// Each test gives a Data object a callback with initData or initSetData, issues flush calls that
// carry a request number, and reads the outcome from the callback as pairs of that number and a
// status. Refusals arrive the same way. Stored values, change reports or recorded assignments then
// confirm what happened.
class DataWriteTest : public DataFixture
{
    // A test method runs only when it has a line in this list; checkVersionAfterWrite and holds
    // take arguments and are called by the tests instead.
    CPPUNIT_TEST_SUITE(DataWriteTest);
    CPPUNIT_TEST(testWriteDoubles);
    CPPUNIT_TEST(testWriteElements);
    CPPUNIT_TEST(testWriteStrings);
    CPPUNIT_TEST(testIntegersToTextsReachTheEngineWithEveryFieldSet);
    CPPUNIT_TEST(testWriteBools);
    CPPUNIT_TEST(testWritesThatDoNotFitAreRefused);
    CPPUNIT_TEST(testSetWrite);
    CPPUNIT_TEST_SUITE_END();

public:
    void testWriteDoubles()
    {
        RAPI::Status status;
        m_Parameter->initData(m_CallBack1.get(), status);
        // Drops the changes reported so far, so that the later call names just what this write
        // touched.
        changedNames();
        // A flat list with two entries for each value: the pairs are (4,3), (4,4), (5,4), (5,7)
        // and (6,3), so the fourth value, 3.5, lands at (5,7), where find reads it back below.
        const std::vector<int> tuples{4, 3, 4, 4, 5, 4, 5, 7, 6, 3};
        m_Parameter->flushDoubles(1, tuples, {0.5, 1.5, 2.5, 3.5, 4.5});
        std::vector<std::pair<int, RAPI::Status>> flushes = m_CallBack1->awaitFlushes(1);
        CPPUNIT_ASSERT_EQUAL(size_t(1), flushes.size());
        CPPUNIT_ASSERT_EQUAL(1, flushes[0].first);
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, flushes[0].second.flags);
        CPPUNIT_ASSERT(flushes[0].second.messages.empty());
        CPPUNIT_ASSERT_EQUAL(std::string("P "), changedNames());
        RAPI::Valuerecord val;
        CPPUNIT_ASSERT(m_Parameter->find({5, 7}, val, status));
        CPPUNIT_ASSERT_EQUAL(3.5, val.dval);

        Common::SmartPtr<Data> readOnly = getData("ConstP", DoubleMultiDimensional, status);
        CPPUNIT_ASSERT(readOnly->initData(m_CallBack2.get(), status).ReadOnly);
        readOnly->flushDoubles(2, tuples, {0.5, 1.5, 2.5, 3.5, 4.5});
        flushes = m_CallBack2->awaitFlushes(1);
        CPPUNIT_ASSERT_EQUAL(size_t(1), flushes.size());
        CPPUNIT_ASSERT_EQUAL(2, flushes[0].first);
        CPPUNIT_ASSERT_EQUAL(RAPI_ERROR, flushes[0].second.flags);
    }

    // Written values raise the version the change report tells.
    void checkVersionAfterWrite(const char* name, int version)
    {
        std::vector<RAPI::DataChange> data;
        std::vector<std::string> spaces;
        RAPI::Status status;
        m_Session->getChanged(data, spaces, status);
        for (const RAPI::DataChange& change : data)
            if (change.DataName == name)
            {
                CPPUNIT_ASSERT_EQUAL(version, change.DataVersion);
                return;
            }
        CPPUNIT_FAIL(std::string(name) + " is not reported changed");
    }

    void testWriteElements()
    {
        RAPI::Status status;
        Common::SmartPtr<Data> elements = getData("D", ElementMultiDimensional, status);
        elements->initData(m_CallBack1.get(), status);
        // One entry per value here: 3 gets 5, 2 gets 8 and 6 gets 6, while 5 comes twice, with 0
        // and then 2. The repeated entry does not make the write fail; which of its values stays
        // is not checked.
        elements->flushInts(1, {3, 2, 5, 5, 6}, {5, 8, 0, 2, 6});
        const std::vector<std::pair<int, RAPI::Status>> flushes = m_CallBack1->awaitFlushes(1);
        CPPUNIT_ASSERT_EQUAL(size_t(1), flushes.size());
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, flushes[0].second.flags);
        checkVersionAfterWrite("D", 2);
    }

    void testWriteStrings()
    {
        RAPI::Status status;
        Common::SmartPtr<Data> strings = getData("SpStrings", StringMultiDimensional, status);
        strings->initData(m_CallBack1.get(), status);
        strings->flushStrings(1, {3, 12, 5}, {"silence", "solved", ""});
        const std::vector<std::pair<int, RAPI::Status>> flushes = m_CallBack1->awaitFlushes(1);
        CPPUNIT_ASSERT_EQUAL(size_t(1), flushes.size());
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, flushes[0].second.flags);
        checkVersionAfterWrite("SpStrings", 2);
        RAPI::Valuerecord val;
        CPPUNIT_ASSERT(strings->find({12}, val, status));
        CPPUNIT_ASSERT_EQUAL(std::string("solved"), val.sval);
        // Entry 5 was written as an empty string, and find reports no value there.
        CPPUNIT_ASSERT(!strings->find({5}, val, status));
    }

    // Integers written to texts: the engine reads the text form, which must hold nothing left over.
    void testIntegersToTextsReachTheEngineWithEveryFieldSet()
    {
        RAPI::Status status;
        Common::SmartPtr<Data> strings = getData("SpStrings", StringMultiDimensional, status);
        strings->initData(m_CallBack1.get(), status);
        // -1 sets every bit of the int, so a value widened with its sign into further bytes would
        // leave nonzero bytes for the loop below to catch; 7 would not show that.
        strings->flushInts(1, {3, 12}, {7, -1});
        CPPUNIT_ASSERT_EQUAL(size_t(1), m_CallBack1->awaitFlushes(1).size());
        const auto assigned = m_Velmo->assignedValues();
        CPPUNIT_ASSERT_EQUAL(size_t(2), assigned.size());
        const int written[] = {7, -1};
        for (size_t k = 0; k < assigned.size(); ++k)
        {
            int value = 0;
            std::memcpy(&value, assigned[k].data(), sizeof value);
            CPPUNIT_ASSERT_EQUAL(written[k], value);
            for (size_t byte = sizeof value; byte < assigned[k].size(); ++byte)
                CPPUNIT_ASSERT_EQUAL_MESSAGE(std::to_string(byte), 0, static_cast<int>(assigned[k][byte]));
        }
    }

    void testWriteBools()
    {
        RAPI::Status status;
        Common::SmartPtr<Data> plain = getData("BoolPar", AnyMultiDimensional, status);
        Common::SmartPtr<Data> boolean = booleanView(plain, BoolMultiDimensional);
        boolean->initData(m_CallBack1.get(), status);
        CPPUNIT_ASSERT_EQUAL(4, boolean->getCardinality(status));
        // Entries 5, 2 and 10 become true, 7 and 12 false. Five tuples are written but the
        // cardinality goes only from 4 to 5, so it does not count writes.
        boolean->flushBools(1, {5, 7, 2, 12, 10}, {true, false, true, false, true});
        const std::vector<std::pair<int, RAPI::Status>> flushes = m_CallBack1->awaitFlushes(1);
        CPPUNIT_ASSERT_EQUAL(size_t(1), flushes.size());
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, flushes[0].second.flags);
        CPPUNIT_ASSERT_EQUAL(5, boolean->getCardinality(status));
    }

    // A tuple list that is not the dimension's entries for every value never reaches the engine.
    void testWritesThatDoNotFitAreRefused()
    {
        RAPI::Status status;
        m_Parameter->initData(m_CallBack1.get(), status);
        changedNames();
        // P takes two entries per value. Request 1 has three where two values need four, 2 has
        // none, 3 has six where four are needed, and 4 has one where two are needed.
        m_Parameter->flushDoubles(1, {5, 5, 7}, {1.0, 2.0});
        m_Parameter->flushDoubles(2, {}, {1.0});
        m_Parameter->flushInts(3, {5, 5, 7, 7, 8, 8}, {1, 2});
        m_Parameter->flushStrings(4, {5}, {"a"});
        const std::vector<std::pair<int, RAPI::Status>> flushes = m_CallBack1->awaitFlushes(4);
        CPPUNIT_ASSERT_EQUAL(size_t(4), flushes.size());
        for (size_t i = 0; i < flushes.size(); ++i)
        {
            CPPUNIT_ASSERT_EQUAL(static_cast<int>(i) + 1, flushes[i].first);
            CPPUNIT_ASSERT_EQUAL(RAPI_ERROR, flushes[i].second.flags);
            CPPUNIT_ASSERT_EQUAL(8, flushes[i].second.messages.at(0).code);
        }
        CPPUNIT_ASSERT_EQUAL(std::string(), changedNames());
        RAPI::Valuerecord val;
        // Requests 1 and 3 both start with the pair (5,5) and the value 1, so finding 3.0 shows
        // that not even the leading, complete pair was written.
        CPPUNIT_ASSERT(m_Parameter->find({5, 5}, val, status));
        CPPUNIT_ASSERT_EQUAL(3.0, val.dval);
    }

    // Needs set to have been given m_CallBack2 by initSetData beforehand. With another callback
    // the blocks would go there, this would return false, and a negated check would pass for the
    // wrong reason.
    bool holds(const Common::SmartPtr<Data>& set, int element)
    {
        set->getSetData(0);
        for (const DataCallback::Block& block : m_CallBack2->takeBlocks())
            if (std::find(block.elements.begin(), block.elements.end(), element) != block.elements.end())
                return true;
        return false;
    }

    // Deletions and insertions are done and confirmed by the time the call returns.
    void testSetWrite()
    {
        RAPI::Status status;
        Common::SmartPtr<Data> subSub = getData("SubSub", SubsetType, status);
        m_Set->initSetData(m_CallBack2.get(), status);
        subSub->initSetData(m_CallBack1.get(), status);
        changedNames();
        // Calling initSetData again redirects the replies: confirmations go to m_CallBack1, and
        // the sets get m_CallBack2 back before holds reads them.
        m_Set->initSetData(m_CallBack1.get(), status);
        m_Set->flushDeletes(1, {10, 9, 17, 89, 4, 12});
        // Waiting for zero replies returns what is already there, so a confirmation that came
        // later would fail the size check.
        std::vector<std::pair<int, RAPI::Status>> flushes = m_CallBack1->awaitFlushes(0);
        CPPUNIT_ASSERT_EQUAL(size_t(1), flushes.size());
        CPPUNIT_ASSERT_EQUAL(1, flushes[0].first);
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, flushes[0].second.flags);
        CPPUNIT_ASSERT_EQUAL(std::string("S SubSub "), changedNames());
        m_Set->initSetData(m_CallBack2.get(), status);
        subSub->initSetData(m_CallBack2.get(), status);
        CPPUNIT_ASSERT(!holds(m_Set, 10) && !holds(subSub, 10) && !holds(m_Set, 17));

        subSub->initSetData(m_CallBack1.get(), status);
        // Inserting through the subset brings 10 and 17 back into S. With false, 10 does not
        // appear in SubSub; with true, 4 appears in both sets.
        subSub->flushInserts(2, {5, 7, 10, 17}, false);
        subSub->flushInserts(3, {4}, true);
        flushes = m_CallBack1->awaitFlushes(0);
        // The reply to request 1 is still in the list, so requests 2 and 3 are at index 1 and 2.
        CPPUNIT_ASSERT_EQUAL(size_t(3), flushes.size());
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, flushes[1].second.flags);
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, flushes[2].second.flags);
        subSub->initSetData(m_CallBack2.get(), status);
        CPPUNIT_ASSERT(holds(subSub, 4) && !holds(subSub, 10));
        CPPUNIT_ASSERT(holds(m_Set, 10) && holds(m_Set, 17) && holds(m_Set, 4));
    }
};

void UnitTest::registerDataWriteTest()
{
    selftest::registerSuite<DataWriteTest>("DataWriteTest");
}

} // namespace q7rapilib
