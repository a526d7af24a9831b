// The fixture of the data objects' suites over the in-memory engine: a root set "S" and a
// two-dimensional parameter "P" of the test project, two callbacks, and the helpers the suites
// share to view, list, close and read change reports.
#pragma once

#include "ClientCallbacks.h"
#include "UnitBaseTest.h"

#include "q7rapilib/Data.h"
#include "q7rapilib/Iterator.h"
#include "q7rapilib/RemoteDataType.h"

#include "Common/SmartPtr.h"

#include <cppunit/TestAssert.h>

#include <functional>
#include <future>
#include <string>
#include <vector>

namespace q7rapilib {

// The filter's mark of an index that is not sliced.
const int NotSliced = -1161502462;

inline RAPI::Filter filterOf(std::vector<std::string> domains, std::vector<int> elements)
{
    RAPI::Filter filter;
    filter.domains = std::move(domains);
    filter.elements = std::move(elements);
    return filter;
}

class DataFixture : public UnitBaseTest
{
public:
    void setUp() override
    {
        UnitBaseTest::setUp();
        m_CallBack1 = new DataCallback();
        m_CallBack2 = new DataCallback();
        RAPI::Status status;
        m_Set = getData("S", RootSetType, status);
        m_Parameter = getData("P", AnyMultiDimensional, status);
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, status.flags);
        CPPUNIT_ASSERT(m_Set && m_Parameter);
    }

    void tearDown() override
    {
        UnitBaseTest::tearDown();
        m_Set = nullptr;
        m_Parameter = nullptr;
    }

protected:
    // The directory names an identifier by its storage and never answers a boolean kind: a second
    // object on the same handle with that kind. The directory's object keeps the handle.
    Common::SmartPtr<Data> booleanView(const Common::SmartPtr<Data>& plain, int kind)
    {
        CPPUNIT_ASSERT(plain);
        return Common::SmartPtr<Data>(new Data(plain->getName(), nullptr, plain->getHandle(), plain->getDimension(),
                                               plain->getDataVersion(), kind, m_Session->getEngineLock(),
                                               m_Session.get()));
    }

    // What closeAtOnce needs of an object: its close and its engine handle.
    struct Closable
    {
        std::function<void()> close;
        std::function<int()> handle;
    };
    template <class Object>
    static Closable closable(const Common::SmartPtr<Object>& object)
    {
        return Closable{[object] { object->close(); }, [object] { return object->getHandle(); }};
    }
    // Closes every object, and runs alongside if given, each on a thread of its own at the same
    // time: all return, and each object is closed with its handle deleted exactly once.
    void closeAtOnce(const std::vector<Closable>& objects, std::function<void()> alongside = nullptr)
    {
        std::vector<int> handles;
        for (const Closable& object : objects)
            handles.push_back(object.handle());
        std::vector<std::future<void>> closes;
        for (const Closable& object : objects)
            closes.push_back(std::async(std::launch::async, object.close));
        if (alongside)
            closes.push_back(std::async(std::launch::async, alongside));
        for (std::future<void>& close : closes)
            CPPUNIT_ASSERT(finishes(close));
        for (size_t i = 0; i < objects.size(); ++i)
        {
            CPPUNIT_ASSERT_EQUAL(-2, objects[i].handle());
            CPPUNIT_ASSERT_EQUAL(1, m_Velmo->identifierDeletions(handles[i]));
        }
    }

    // An iterator on data, asserted opened.
    Common::SmartPtr<Iterator> openIterator(const Common::SmartPtr<Data>& data, int& blockSize, int& version)
    {
        RAPI::Status status;
        Common::SmartPtr<Iterator> it(dynamic_cast<Iterator*>(data->openIterator(nullptr, blockSize, version, status)));
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, status.flags);
        CPPUNIT_ASSERT(it);
        return it;
    }
    Common::SmartPtr<Iterator> openFilteredIterator(const Common::SmartPtr<Data>& data, const RAPI::Filter& filter,
                                                    RAPI::Status& status)
    {
        int blockSize = 100;
        int version = -1;
        return Common::SmartPtr<Iterator>(
            dynamic_cast<Iterator*>(data->openFilteredIterator(nullptr, filter, blockSize, version, status)));
    }
    Common::SmartPtr<Data> openView(const Common::SmartPtr<Data>& data, const RAPI::Filter& filter,
                                    RAPI::Status& status)
    {
        return Common::SmartPtr<Data>(dynamic_cast<Data*>(data->openDataView(filter, m_CallBack1.get(), status)));
    }

    std::string changedNames()
    {
        std::vector<RAPI::DataChange> data;
        std::vector<std::string> spaces;
        RAPI::Status status;
        m_Session->getChanged(data, spaces, status);
        std::string joined;
        for (const RAPI::DataChange& change : data)
            joined += change.DataName + " ";
        return joined;
    }

    Common::SmartPtr<DataCallback> m_CallBack1;
    Common::SmartPtr<DataCallback> m_CallBack2;
    Common::SmartPtr<Data> m_Set;
    Common::SmartPtr<Data> m_Parameter;
};

} // namespace q7rapilib
