// Iterators and views of a data object: block sizes, slices, call domains, filters that do not fit,
// and closing them together with their parent.
#include "DataFixture.h"
#include "ServiceSuites.h"

#include "selftest/SuiteRegistry.h"

#include <cppunit/extensions/HelperMacros.h>

namespace q7rapilib {

class DataViewTest : public DataFixture
{
    // CppUnit runs only the methods listed here, so a new test method must be added to the list as
    // well. Each listed test gets a fixture object of its own.
    CPPUNIT_TEST_SUITE(DataViewTest);
    CPPUNIT_TEST(testopenIterator);
    CPPUNIT_TEST(testOpenView);
    CPPUNIT_TEST(testOpenViewIsScalar);
    CPPUNIT_TEST(testFiltersThatDoNotFitAreRefused);
    CPPUNIT_TEST(testOpenFilteredIterator);
    CPPUNIT_TEST(testOpenIteratorOnView);
    CPPUNIT_TEST(testOpenFilteredIteratorCallDomain);
    CPPUNIT_TEST(testCloseViewAndParent);
    CPPUNIT_TEST(testCloseIteratorAndParent);
    CPPUNIT_TEST_SUITE_END();

public:
    // An iterator of its own handle; the block size is only lowered; data version 1 for an
    // identifier unchanged since the project opened.
    void testopenIterator()
    {
        int blockSize = 10;
        int version = -1;
        // Both arguments come back changed where needed: 10 is below the limit and stays, while
        // version goes from -1 to 1.
        Common::SmartPtr<Iterator> it = openIterator(m_Parameter, blockSize, version);
        CPPUNIT_ASSERT_EQUAL(10, blockSize);
        CPPUNIT_ASSERT_EQUAL(1, version);
        CPPUNIT_ASSERT_EQUAL(2, it->getDimension());
        const int handle = it->getHandle();
        CPPUNIT_ASSERT(handle != m_Parameter->getHandle());
        // Far above the limit, so the iterator ends up with 625, the most it takes for this
        // parameter.
        blockSize = 10000000;
        CPPUNIT_ASSERT_EQUAL(625, openIterator(m_Parameter, blockSize, version)->getBlockSize());
        it->close();
        CPPUNIT_ASSERT_EQUAL(-2, it->getHandle());
        // The handle was saved before close(), since getHandle() gives -2 from then on and could
        // no longer name the deleted identifier.
        CPPUNIT_ASSERT_EQUAL(1, m_Velmo->identifierDeletions(handle));

        // A handle made before a later step failed is deleted again.
        RAPI::Status status;
        // The member function is called directly here because the helper used above hands back no
        // status. The switch goes off again right after the call so that later steps succeed.
        m_Velmo->m_FailReset = true;
        CPPUNIT_ASSERT(!m_Parameter->openIterator(nullptr, blockSize, version, status));
        m_Velmo->m_FailReset = false;
        CPPUNIT_ASSERT_EQUAL(RAPI_ERROR, status.flags);
        CPPUNIT_ASSERT_EQUAL(1, m_Velmo->identifierDeletions(m_Velmo->m_LastCreated));

        // A closed data object lists nothing more.
        status = RAPI::Status();
        m_Parameter->close();
        CPPUNIT_ASSERT(!m_Parameter->openIterator(nullptr, blockSize, version, status));
        CPPUNIT_ASSERT(!openView(m_Parameter, filterOf({"", ""}, {NotSliced, 7}), status));
        CPPUNIT_ASSERT_EQUAL(size_t(2), status.messages.size());
        CPPUNIT_ASSERT_EQUAL(std::string("Data P: error 0: the data object is closed"), status.messages[0].message);
    }

    // A slice takes an index out of the view; the view is its parent's, indexed from 0 without
    // reuse, and closes with it.
    void testOpenView()
    {
        RAPI::Status status;
        // Index one stays free and index two is fixed at 7, so 2 - 1 = 1 dimension is left.
        Common::SmartPtr<Data> first = openView(m_Parameter, filterOf({"", ""}, {NotSliced, 7}), status);
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, status.flags);
        CPPUNIT_ASSERT(first);
        CPPUNIT_ASSERT_EQUAL(1, first->getDimension());
        CPPUNIT_ASSERT_EQUAL(int(DoubleMultiDimensional), first->getType());
        CPPUNIT_ASSERT_EQUAL(std::string("P_0"), first->getLogName());
        // Closed before the next view is opened, to show that the number 0 is not handed out
        // again: the next one is P_1.
        first->close();
        CPPUNIT_ASSERT_EQUAL(-2, first->getHandle());
        Common::SmartPtr<Data> second = openView(m_Parameter, filterOf({"", ""}, {7, NotSliced}), status);
        CPPUNIT_ASSERT_EQUAL(std::string("P_1"), second->getLogName());
        CPPUNIT_ASSERT_EQUAL(1, second->initData(m_CallBack1.get(), status).Dimension);
        // A view of a view with call domains only takes the new filter alone.
        Common::SmartPtr<Data> subset = getData("SubS", SubsetType, status);
        // A call domain leaves both indices in place, so the view still has two dimensions and a
        // two-entry filter fits it below.
        Common::SmartPtr<Data> narrowed = openView(m_Parameter, filterOf({"SubS", ""}, {NotSliced, NotSliced}), status);
        Common::SmartPtr<Data> ofView = openView(narrowed, filterOf({"", ""}, {NotSliced, 5}), status);
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, status.flags);
        CPPUNIT_ASSERT_EQUAL(1, ofView->getDimension());
        // SubS is absent from the new view: the filter of the view it was opened from is not
        // carried over.
        CPPUNIT_ASSERT((ofView->getCallDomains() == std::vector<int>{0, 0}));
        // An index without a slice reads back as 0 here, although a filter must say NotSliced for
        // it and is refused with 0.
        CPPUNIT_ASSERT((ofView->getSlices() == std::vector<int>{0, 5}));

        const int handle = second->getHandle();
        m_Parameter->close();
        CPPUNIT_ASSERT_EQUAL(-2, second->getHandle());
        CPPUNIT_ASSERT_EQUAL(-2, narrowed->getHandle());
        CPPUNIT_ASSERT_EQUAL(-2, ofView->getHandle());
        CPPUNIT_ASSERT_EQUAL(1, m_Velmo->identifierDeletions(handle));
        // Closing again after the parent has done so must not delete the identifier a second time;
        // the count stays at 1.
        second->close();
        CPPUNIT_ASSERT_EQUAL(1, m_Velmo->identifierDeletions(handle));
    }

    // Every index sliced: a scalar of the parameter's value type, read like one.
    void testOpenViewIsScalar()
    {
        RAPI::Status status;
        Common::SmartPtr<Data> view = openView(m_Parameter, filterOf({"", ""}, {7, 7}), status);
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, status.flags);
        CPPUNIT_ASSERT_EQUAL(0, view->getDimension());
        CPPUNIT_ASSERT_EQUAL(int(DoubleScalar), view->getType());
        // Twice the 625 of the two-index parameter, as a scalar has no indices to go with its
        // value.
        CPPUNIT_ASSERT_EQUAL(1250, view->getIteratorBlockSize());
        RAPI::Valuerecord val;
        // No index is left, so the key is empty; the value found is the parameter's at (7, 7).
        CPPUNIT_ASSERT(view->find({}, val, status));
        CPPUNIT_ASSERT_EQUAL(5.0, val.dval);
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, status.flags);
        // A view with slices has fewer indices than the identifier: it cannot be filtered again.
        CPPUNIT_ASSERT(!openView(view, filterOf({}, {}), status));
        CPPUNIT_ASSERT_EQUAL(RAPI_ERROR, status.flags);
        CPPUNIT_ASSERT_EQUAL(8, status.messages.at(0).code);
    }

    // Each filter goes through both entries, view and iterator, which must refuse it with the same
    // code and text.
    void testFiltersThatDoNotFitAreRefused()
    {
        const std::string wrongDimension = "Data P: error 0: Filter dimension does not match the data dimension.";
        // The rows cover too many entries, too few, lists of unequal length, a slice on element 0,
        // and an unknown call domain, whose message comes from the session and not from the data
        // object.
        const struct
        {
            RAPI::Filter filter;
            std::string message;
        } cases[] = {
            {filterOf({"", "", ""}, {NotSliced, NotSliced, NotSliced}), wrongDimension},
            {filterOf({""}, {NotSliced}), wrongDimension},
            {filterOf({"", ""}, {7}), wrongDimension},
            {filterOf({"", ""}, {NotSliced, 0}), "Data P: error 0: Element 0 is not permitted as a slice"},
            {filterOf({"XQX", ""}, {NotSliced, NotSliced}), "Session : error 0: XQX"},
        };
        for (const auto& c : cases)
        {
            // Made anew per row, so that exactly two messages are expected, one from each entry.
            RAPI::Status status;
            CPPUNIT_ASSERT(!openView(m_Parameter, c.filter, status));
            CPPUNIT_ASSERT(!openFilteredIterator(m_Parameter, c.filter, status));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.message, size_t(2), status.messages.size());
            for (const RAPI::StatusMessage& message : status.messages)
            {
                CPPUNIT_ASSERT_EQUAL(8, message.code);
                CPPUNIT_ASSERT_EQUAL(c.message, message.message);
            }
        }
    }

    void testOpenFilteredIterator()
    {
        RAPI::Status status;
        Common::SmartPtr<Iterator> it = openFilteredIterator(m_Parameter, filterOf({"", ""}, {NotSliced, 7}), status);
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, status.flags);
        CPPUNIT_ASSERT_EQUAL(1, it->getDimension());
        CPPUNIT_ASSERT_EQUAL(100, it->getBlockSize());
    }

    void testOpenIteratorOnView()
    {
        RAPI::Status status;
        Common::SmartPtr<Data> view = openView(m_Parameter, filterOf({"", ""}, {NotSliced, 7}), status);
        int blockSize = 100;
        int version = -1;
        Common::SmartPtr<Iterator> it = openIterator(view, blockSize, version);
        CPPUNIT_ASSERT_EQUAL(1, it->getDimension());
        CPPUNIT_ASSERT_EQUAL(1, version);
        // Only the view is closed, not the parameter: an iterator belongs to the object it was
        // opened on.
        view->close();
        CPPUNIT_ASSERT_EQUAL(-2, it->getHandle());
    }

    // A call domain narrows an index without removing it.
    void testOpenFilteredIteratorCallDomain()
    {
        RAPI::Status status;
        Common::SmartPtr<Data> subset = getData("SubS", SubsetType, status);
        Common::SmartPtr<Iterator> it =
            openFilteredIterator(m_Parameter, filterOf({"", "SubS"}, {NotSliced, NotSliced}), status);
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, status.flags);
        // With a slice in the same place this would be 1.
        CPPUNIT_ASSERT_EQUAL(2, it->getDimension());
    }

    void testCloseViewAndParent()
    {
        // The order in which the closings meet can differ between rounds, hence the repetition.
        // Each round needs new objects, because a closed one opens nothing more.
        for (int round = 0; round < 20; ++round)
        {
            RAPI::Status status;
            Common::SmartPtr<Data> parent = getData("Large", AnyMultiDimensional, status);
            // The vector keeps a reference to all three objects until the round ends, past their
            // closing.
            const std::vector<Common::SmartPtr<Data>> objects = {
                openView(parent, filterOf({"", ""}, {NotSliced, 53}), status),
                openView(parent, filterOf({"", ""}, {53, NotSliced}), status), parent};
            CPPUNIT_ASSERT_EQUAL(RAPI_OK, status.flags);
            closeAtOnce({closable(objects[0]), closable(objects[1]), closable(objects[2])});
        }
    }

    void testCloseIteratorAndParent()
    {
        // As with views, but the parent's children are two iterators, each of which is closed both
        // by itself and through the parent.
        for (int round = 0; round < 20; ++round)
        {
            RAPI::Status status;
            Common::SmartPtr<Data> parent = getData("Large", AnyMultiDimensional, status);
            int blockSize = 100;
            int version = 0;
            const Common::SmartPtr<Iterator> one = openIterator(parent, blockSize, version);
            const Common::SmartPtr<Iterator> two = openIterator(parent, blockSize, version);
            closeAtOnce({closable(one), closable(two), closable(parent)});
        }
    }
};

void UnitTest::registerDataViewTest()
{
    selftest::registerSuite<DataViewTest>("DataViewTest");
}

} // namespace q7rapilib
