// The data objects' suite over the in-memory engine: shape, counts, range, emptying and closing.
#include "ClientCallbacks.h"
#include "ServiceSuites.h"
#include "UnitBaseTest.h"

#include "q7rapilib/Data.h"
#include "q7rapilib/ErrorHandling.h"
#include "q7rapilib/FlushQueue.h"
#include "q7rapilib/Iterator.h"
#include "q7rapilib/RemoteDataType.h"

#include "q7ifc/VelmoBase.h"

#include "selftest/SuiteRegistry.h"
#include "selftest/Threads.h"
#include "selftest/WaitUntil.h"
#include "zidltest/FieldPacket.h"

#include "RAPI/rapiIds.h"

#include <cppunit/extensions/HelperMacros.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace q7rapilib {

namespace {

// An engine that knows one identifier, handle 1, with the attributes a case gives it.
class AttributeVelmo : public q7ifc::VelmoBase
{
public:
    // Like the other overrides, this one pays no attention to the handle. A lookup of the
    // identifier and a lookup of its root set therefore both read the values that the case stored
    // in the members.
    int AttributeType(int, int* type) override
    {
        *type = m_Type;
        return 1;
    }
    int AttributeStorage(int, int* storage) override
    {
        *storage = m_Storage;
        return 1;
    }
    int AttributeDimension(int, int* full, int* sliced) override
    {
        *full = *sliced = m_Dimension;
        return 1;
    }
    int AttributeRootDomain(int, int* roots) override
    {
        // Only the first root is filled in. Its handle 2 differs from the identifier's handle 1,
        // but AttributeName answers both with m_RootName.
        roots[0] = 2;
        return 1;
    }
    // The root set's name as the engine tells it: Length counts the terminating zero.
    int AttributeName(int, q7ifc::StringRecord* name) override
    {
        // The incoming Length limits the copy, so it has to be used before the next line replaces
        // it. strncpy adds no terminating zero when the name fills the whole room.
        std::strncpy(name->String, m_RootName, static_cast<size_t>(name->Length));
        // The full size is reported whether or not the name fitted, which lets a caller see that
        // its buffer was too small: "Integers2" needs 10.
        name->Length = static_cast<int>(std::strlen(m_RootName)) + 1;
        return 1;
    }

    int m_Type = 0;
    int m_Storage = 0;
    int m_Dimension = 0;
    const char* m_RootName = "";
};

// A client whose connection is gone: every report fails.
class GoneCallback : public virtual RAPI::DataCallBackSkeleton
{
public:
    // Thrown on the thread that confirms the write. testThrowingWriteIsConfirmedAsFailed uses this
    // to show that the worker survives a failed confirmation and takes the next write.
    void flushComplete(int const&, RAPI::Status const&) override { throw std::runtime_error("connection closed"); }
    void onData(int const&, int const&, std::vector<int> const&, RAPI::Status const&) override
    {
        throw std::runtime_error("connection closed");
    }
};

// Write-queue workers of this process.
int flushWorkers()
{
    // Counts by thread name, so a worker that has started but not yet named itself is missed.
    // Callers wait for the count to reach 1 before they rely on it.
    return selftest::threadsNamed("q7rapilib.Flush");
}

// The filter's mark of an index that is not sliced.
const int NotSliced = -1161502462;

// The two lists run in parallel, one entry for each index of the data. Their lengths are not
// compared here, which lets testFiltersThatDoNotFitAreRefused build filters that are too long, too
// short or uneven.
RAPI::Filter filterOf(std::vector<std::string> domains, std::vector<int> elements)
{
    RAPI::Filter filter;
    filter.domains = std::move(domains);
    filter.elements = std::move(elements);
    return filter;
}

} // namespace

// The cases drive Data and Iterator objects directly and watch the results from three sides: the
// status a call fills in, the blocks and confirmations a DataCallback collects, and what m_Velmo
// records, such as deleted handles. Reads go through find and getSetData, writes through
// setScalarValue and the flush calls. Value writes to parameters are confirmed later from the
// session's write queue, so those cases wait with awaitFlushes before they check anything. The
// private helpers at the end open, close and compare objects for many cases.
class DataTest : public UnitBaseTest
{
    // A test method runs only if it is listed here; one that is left out still compiles and is
    // silently skipped. CppUnit gives each listed case its own fixture object, with setUp before
    // it and tearDown after it.
    CPPUNIT_TEST_SUITE(DataTest);
    CPPUNIT_TEST(testinit);
    CPPUNIT_TEST(testCard);
    CPPUNIT_TEST(testgetRange);
    CPPUNIT_TEST(testEmpty);
    CPPUNIT_TEST(testCloseWhileGettingChanges);
    CPPUNIT_TEST(testCloseDataAndSession);
    CPPUNIT_TEST(testEngineClosed);
    CPPUNIT_TEST(testIteratorBlockSize);
    CPPUNIT_TEST(testKindsOfEngineIdentifiers);
    CPPUNIT_TEST(testScalar);
    CPPUNIT_TEST(testScalarInteger);
    CPPUNIT_TEST(testScalarElement);
    CPPUNIT_TEST(testScalarString);
    CPPUNIT_TEST(testScalarRO);
    CPPUNIT_TEST(testScalarBoolAndUnknownKinds);
    CPPUNIT_TEST(testFindDouble);
    CPPUNIT_TEST(testFindInt);
    CPPUNIT_TEST(testFindElement);
    CPPUNIT_TEST(testFindString);
    CPPUNIT_TEST(testFindBoolean);
    CPPUNIT_TEST(testValuesTravelCompact);
    CPPUNIT_TEST(testSetRead);
    CPPUNIT_TEST(testSetReadWhenTheResetFails);
    CPPUNIT_TEST(testGetElementsMultiBlocks);
    CPPUNIT_TEST(testShortDeliveriesLoseNothing);
    CPPUNIT_TEST(testWriteDoubles);
    CPPUNIT_TEST(testWriteElements);
    CPPUNIT_TEST(testWriteStrings);
    CPPUNIT_TEST(testIntegersToTextsReachTheEngineWithEveryFieldSet);
    CPPUNIT_TEST(testWriteBools);
    CPPUNIT_TEST(testWritesThatDoNotFitAreRefused);
    CPPUNIT_TEST(testSetWrite);
    CPPUNIT_TEST(testCloseDataWhileFlusherGivesWarningNotError);
    CPPUNIT_TEST(testFlushThreaded);
    CPPUNIT_TEST(testStopConfirmsOnlyTheRunningWrite);
    CPPUNIT_TEST(testThrowingWriteIsConfirmedAsFailed);
    CPPUNIT_TEST(testSecondOpenKeepsTheWriteQueue);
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
    void setUp() override
    {
        // The base class goes first, because getData below belongs to it and needs its session.
        UnitBaseTest::setUp();
        m_CallBack1 = new DataCallback();
        m_CallBack2 = new DataCallback();
        RAPI::Status status;
        m_Set = getData("S", RootSetType, status);
        m_Parameter = getData("P", AnyMultiDimensional, status);
        // Both lookups share the status, and the pointers are checked as well, so a case can use
        // m_Set and m_Parameter without testing them again.
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, status.flags);
        CPPUNIT_ASSERT(m_Set && m_Parameter);
    }

    void tearDown() override
    {
        // The base class tears down while the two data objects are still referenced here. They are
        // let go only afterwards, so they outlive whatever the base closes.
        UnitBaseTest::tearDown();
        m_Set = nullptr;
        m_Parameter = nullptr;
    }

    void testinit()
    {
        RAPI::Status status;
        const RAPI::SetDataInfo root = m_Set->initSetData(m_CallBack1.get(), status);
        CPPUNIT_ASSERT_EQUAL(std::string(""), root.ParentSet);
        CPPUNIT_ASSERT(!root.ReadOnly);
        Common::SmartPtr<Data> subset = getData("SubS", SubsetType, status);
        const RAPI::SetDataInfo sub = subset->initSetData(m_CallBack2.get(), status);
        CPPUNIT_ASSERT_EQUAL(std::string("S"), sub.ParentSet);

        // A set answers initData too and is described as data with one index. For the subset SubS
        // both the root set and the domain set of that index are "S".
        const RAPI::DataInfo subsetShape = subset->initData(m_CallBack1.get(), status);
        CPPUNIT_ASSERT_EQUAL(1, subsetShape.Dimension);
        CPPUNIT_ASSERT(subsetShape.RootSets == std::vector<std::string>{"S"});
        CPPUNIT_ASSERT(subsetShape.DomainSets == std::vector<std::string>{"S"});

        // P is indexed twice by S, so each list has one entry for each index, with the name
        // repeated instead of merged.
        const RAPI::DataInfo shape = m_Parameter->initData(m_CallBack1.get(), status);
        CPPUNIT_ASSERT_EQUAL(2, shape.Dimension);
        CPPUNIT_ASSERT((shape.RootSets == std::vector<std::string>{"S", "S"}));
        CPPUNIT_ASSERT((shape.DomainSets == std::vector<std::string>{"S", "S"}));
        CPPUNIT_ASSERT(!shape.ReadOnly);
        CPPUNIT_ASSERT(!m_Parameter->isReadOnly());

        Common::SmartPtr<Data> readOnly = getData("ConstP", DoubleMultiDimensional, status);
        // The flag in the returned shape and isReadOnly must agree: both true for ConstP, both
        // false for P above.
        CPPUNIT_ASSERT(readOnly->initData(m_CallBack2.get(), status).ReadOnly);
        CPPUNIT_ASSERT(readOnly->isReadOnly());
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, status.flags);
    }

    void testCard()
    {
        RAPI::Status status;
        CPPUNIT_ASSERT_EQUAL(10000, m_Set->getCardinality(status));
        CPPUNIT_ASSERT_EQUAL(13, getData("ErrorSet", RootSetType, status)->getCardinality(status));
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, status.flags);
    }

    void testgetRange()
    {
        RAPI::Status status;
        CPPUNIT_ASSERT_EQUAL(std::string("T"), getData("D", AnyDataType, status)->getRange(status));
        // A 27-character name: longer than any first guess, and without trailing NULs.
        CPPUNIT_ASSERT_EQUAL(std::string("ThisIsARootSetWithLongNames"),
                             getData("EpScalar", AnyDataType, status)->getRange(status));
        // The status has to be checked at this point, because the range of a set below leaves
        // RAPI_ERROR in it.
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, status.flags);
        // A set has no range: the engine's error, and the 16 NULs.
        const std::string none = m_Set->getRange(status);
        CPPUNIT_ASSERT_EQUAL(std::string(16, '\0'), none);
        CPPUNIT_ASSERT_EQUAL(RAPI_ERROR, status.flags);
    }

    void testEmpty()
    {
        RAPI::Status status;
        Common::SmartPtr<Data> subset = getData("SubSub", SubsetType, status);
        // Guards the case against an empty start, where the later count of 0 would say nothing.
        CPPUNIT_ASSERT(subset->getCardinality(status) > 0);
        subset->empty(status);
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, status.flags);
        CPPUNIT_ASSERT_EQUAL(0, subset->getCardinality(status));
        // Exactly one name with its trailing blank: emptying SubSub reports SubSub and not its
        // parent. Reading the report consumes it, so the next one is blank.
        CPPUNIT_ASSERT_EQUAL(std::string("SubSub "), changedNames());
        CPPUNIT_ASSERT_EQUAL(std::string(""), changedNames());
    }

    void testCloseWhileGettingChanges()
    {
        for (int round = 0; round < 20; ++round)
        {
            RAPI::Status status;
            Common::SmartPtr<Data> parameter = getData("P", AnyMultiDimensional, status);
            std::future<std::string> changes = std::async(std::launch::async, [this] { return changedNames(); });
            // The parameter is captured by value, so the closing thread owns a reference and does
            // not depend on the loop's local variable.
            std::future<void> close = std::async(std::launch::async, [parameter] { parameter->close(); });
            // Neither the change report nor the close may block the other, in whichever order they
            // get to run. Twenty rounds give the threads room for different orders.
            CPPUNIT_ASSERT(finishes(changes) && finishes(close));
            CPPUNIT_ASSERT_EQUAL(-2, parameter->getHandle());
        }
    }

    void testCloseDataAndSession()
    {
        RAPI::Status status;
        // Raised ahead of the closes, so that it is already set when an assertion inside
        // closeAtOnce ends the case early.
        m_ProjectClosed = true;
        // Five threads in all: four objects and the project. An object may be closed by its own
        // thread or through the project, and closeAtOnce requires one deletion of its handle
        // either way.
        closeAtOnce({closable(m_Set), closable(m_Parameter), closable(getData("D", AnyDataType, status)),
                     closable(getData("Factor", AnyDataType, status))},
                    [this] { m_Session->closeProject(); });
    }

    void testEngineClosed()
    {
        // From here on the data objects have no open project behind them. The calls below share
        // one status, which must end without a flag or a message.
        m_Session->closeProject();
        m_ProjectClosed = true;
        RAPI::Status status;
        // -1 keeps "cannot be counted" apart from 0, the answer for an emptied set.
        CPPUNIT_ASSERT_EQUAL(-1, m_Parameter->getCardinality(status));
        CPPUNIT_ASSERT_EQUAL(std::string(16, '\0'), m_Parameter->getRange(status));
        m_Parameter->empty(status);
        const RAPI::DataInfo shape = m_Parameter->initData(m_CallBack1.get(), status);
        // The dimension outlives the project because the object can still tell it; the set names
        // are gone and both lists are empty.
        CPPUNIT_ASSERT_EQUAL(2, shape.Dimension);
        CPPUNIT_ASSERT(shape.RootSets.empty() && shape.DomainSets.empty());
        const RAPI::SetDataInfo set = m_Set->initSetData(m_CallBack1.get(), status);
        CPPUNIT_ASSERT(set.ParentSet.empty());
        // Closing an object after its project is a valid order and must not raise an error.
        m_Set->close();
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, status.flags);
        CPPUNIT_ASSERT(status.messages.empty());
    }

    void testIteratorBlockSize()
    {
        // Each expected size fits the limit divided by the bytes of an entry, rounded down. Factor
        // is one 8-byte double, so 10000 / 8 = 1250; IntScalar is one 4-byte integer, so 10000 / 4
        // = 2500. With a limit of 4 the double no longer fits, but the result is still 1, since a
        // block of 0 entries could not move anything.
        const struct
        {
            const char* name;
            int maxTransmitSize;
            int blockSize;
        } cases[] = {{"P", 10000, 625},       {"BoolPar", 10000, 1250}, {"S", 10000, 3333}, {"Factor", 10000, 1250},
                     {"IntScalar", 10000, 2500}, {"SpStrings", 10000, 833}, {"P", 4, 1},       {"S", 4, 1},
                     {"Factor", 4, 1}};
        for (const auto& c : cases)
        {
            // The limit changes from row to row, so it is set before the object is fetched and
            // asked.
            setMaxTransmitSize(c.maxTransmitSize);
            RAPI::Status status;
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, c.blockSize, getData(c.name, AnyDataType, status)->getIteratorBlockSize());
        }
        // Kinds the test project never yields: a boolean parameter counts no value bytes.
        setMaxTransmitSize(10000);
        // Built directly with handle 0, dimension 1 and version 0. The block size depends on kind,
        // dimension and limit, so no engine identifier is needed.
        Common::SmartPtr<Data> booleans(
            new Data("B", nullptr, 0, 1, 0, BoolMultiDimensional, m_Session->getEngineLock(), m_Session.get()));
        CPPUNIT_ASSERT_EQUAL(3333, booleans->getIteratorBlockSize());
        setMaxTransmitSize(2000000000);
        Common::SmartPtr<Data> wide(
            new Data("W", nullptr, 0, 0, 0, BoolScalar, m_Session->getEngineLock(), m_Session.get()));
        // 2000000000 / 4 = 500000000. The limit itself is just inside the range of a 32-bit int,
        // so adding to it or multiplying it first could overflow.
        CPPUNIT_ASSERT_EQUAL(500000000, wide->getIteratorBlockSize());
    }

    void testKindsOfEngineIdentifiers()
    {
        // Each row gives the engine's attributes and then the expected kind and dimension. Types
        // 30 and 40 are told apart further by storage: 1 gives double, 2 and 3 give integer, 9
        // gives element. Types 31, 70 and 32 get their kind here with storage 0. The dimension
        // chooses between the scalar and the multi-dimensional kind.
        const struct
        {
            int type;
            int storage;
            int dimension;
            const char* rootName;
            int kind;
            int kindDimension;
        } cases[] = {
            {1, 0, 0, "", RootSetType, 1},
            {2, 0, 0, "Integers", IntegerSubsetType, 1},
            {2, 0, 0, "Integers2", SubsetType, 1},
            {2, 0, 0, "Integer", SubsetType, 1},
            {30, 1, 0, "", DoubleScalar, 0},
            {40, 1, 2, "", DoubleMultiDimensional, 2},
            {30, 2, 0, "", IntScalar, 0},
            {40, 3, 1, "", IntMultiDimensional, 1},
            {30, 9, 0, "", ElementScalar, 0},
            {31, 0, 1, "", ElementMultiDimensional, 1},
            {70, 0, 0, "", ElementScalar, 0},
            {32, 0, 0, "", StringScalar, 0},
            {32, 0, 3, "", StringMultiDimensional, 3},
            {60, 0, 1, "", NoDataType, -1},
        };
        for (const auto& c : cases)
        {
            // A new engine for each row, so no attribute carries over from the row before.
            AttributeVelmo engine;
            engine.m_Type = c.type;
            engine.m_Storage = c.storage;
            engine.m_Dimension = c.dimension;
            engine.m_RootName = c.rootName;
            // Starts at a value no row expects. A path of getDataType that forgets to set the
            // dimension is noticed, including the one for NoDataType, which has to write -1.
            int dimension = 99;
            CPPUNIT_ASSERT_EQUAL_MESSAGE(std::to_string(c.type), c.kind, getDataType(&engine, 1, dimension));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(std::to_string(c.type), c.kindDimension, dimension);
        }
    }

    // A double scalar of value 1.0 over the default 0.0: read, written, and written back to the
    // default; the stored version stays behind a successful write so the change is reported.
    void testScalar()
    {
        // The references below point into answer, which lives until the end of the case. They are
        // shorthand, not copies, so later calls keep using the same status and records.
        ScalarAnswer answer = initScalarOf("Factor", DoubleScalar, false);
        RAPI::Status& status = answer.status;
        Common::SmartPtr<Data> factor = answer.data;
        RAPI::Valuerecord& defvalue = answer.defvalue;
        RAPI::Valuerecord& val = answer.val;
        bool readOnly = false;
        CPPUNIT_ASSERT_EQUAL(1, defvalue.type);
        CPPUNIT_ASSERT_EQUAL(0.0, defvalue.dval);
        CPPUNIT_ASSERT_EQUAL(1, val.type);
        CPPUNIT_ASSERT_EQUAL(1.0, val.dval);
        // find returns true when the value differs from the default, not merely when it could be
        // read. Factor holds 1.0 over 0.0, so the answer is true.
        CPPUNIT_ASSERT(factor->find({}, val, status));

        // Remembered twice over: the successful write must leave this number as it is, and the
        // write with a failed status at the end must raise it.
        const int versionBefore = factor->getDataVersion();
        factor->setScalarValue(RAPI::Value(7.5), status);
        CPPUNIT_ASSERT_EQUAL(versionBefore, factor->getDataVersion());
        CPPUNIT_ASSERT(changedNames().find("Factor") != std::string::npos);
        RAPI::Valuerecord read;
        // A scalar ignores the tuple it is searched with.
        CPPUNIT_ASSERT(factor->find({4, 4, 4}, read, status));
        CPPUNIT_ASSERT_EQUAL(7.5, read.dval);
        factor->setScalarValue(RAPI::Value(0.0), status);
        // 0.0 is the default again, so find answers false. The read itself worked, which the type
        // code 1 and the clean status show.
        CPPUNIT_ASSERT(!factor->find({}, read, status));
        CPPUNIT_ASSERT_EQUAL(1, read.type);
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, status.flags);

        // A value without a known code never reaches the engine.
        for (int code : {0, 6, -1})
        {
            // The codes 0, 6 and -1 lie just outside 1 to 5, the codes used for double, integer,
            // element, boolean and text. Each round has its own status, since exactly one message
            // is expected.
            RAPI::Status refused;
            RAPI::Valuerecord bad;
            bad.type = code;
            factor->setScalarValue(bad, refused);
            CPPUNIT_ASSERT_EQUAL(RAPI_ERROR, refused.flags);
            CPPUNIT_ASSERT_EQUAL(size_t(1), refused.messages.size());
            CPPUNIT_ASSERT_EQUAL(8, refused.messages[0].code);
            CPPUNIT_ASSERT_EQUAL(std::string("Data Factor: error 0: value has no type"), refused.messages[0].message);
        }
        // The scalar still holds its default, so none of the three refused writes got through.
        CPPUNIT_ASSERT(!factor->find({}, read, status));

        // A status that arrives with its flag set: nothing is read, and a write brings the
        // stored version up to date even though the write itself succeeds.
        RAPI::Status failed;
        setError(failed, 0, "Test", "x", "earlier", VelmoBadRequest);
        RAPI::Valuerecord untouched;
        untouched.dval = 42.0;
        // One record stands for both the default and the value. Its type 0 and its 42.0 must
        // survive, which shows that neither argument was written.
        factor->initScalar(untouched, untouched, readOnly, failed);
        CPPUNIT_ASSERT_EQUAL(0, untouched.type);
        CPPUNIT_ASSERT_EQUAL(42.0, untouched.dval);
        factor->setScalarValue(RAPI::Value(2.0), failed);
        // Compared with the number taken before the first write. The earlier successful write did
        // not move it, so the rise comes from the write made with the failed status.
        CPPUNIT_ASSERT(factor->getDataVersion() > versionBefore);
    }

    void testScalarInteger()
    {
        // IntScalar starts at 3 over a default of 0. Its type code is 2 and its value travels in
        // ival.
        ScalarAnswer answer = initScalarOf("IntScalar", IntScalar, false);
        RAPI::Status& status = answer.status;
        Common::SmartPtr<Data> scalar = answer.data;
        const RAPI::Valuerecord& defvalue = answer.defvalue;
        const RAPI::Valuerecord& val = answer.val;
        CPPUNIT_ASSERT_EQUAL(2, defvalue.type);
        CPPUNIT_ASSERT_EQUAL(0, defvalue.ival);
        CPPUNIT_ASSERT_EQUAL(2, val.type);
        CPPUNIT_ASSERT_EQUAL(3, val.ival);
        RAPI::Value seven;
        seven.setInt(7);
        scalar->setScalarValue(seven, status);
        RAPI::Valuerecord read;
        CPPUNIT_ASSERT(scalar->find({}, read, status));
        CPPUNIT_ASSERT_EQUAL(7, read.ival);
        RAPI::Value zero;
        zero.setInt(0);
        scalar->setScalarValue(zero, status);
        // Writing 0 restores the default, so the scalar no longer differs and find answers false
        // without setting an error.
        CPPUNIT_ASSERT(!scalar->find({}, read, status));
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, status.flags);
    }

    void testScalarElement()
    {
        RAPI::Status status;
        Common::SmartPtr<Data> scalar = getData("EpScalar", ElementScalar, status);
        RAPI::Valuerecord read;
        CPPUNIT_ASSERT(scalar->find({}, read, status));
        CPPUNIT_ASSERT_EQUAL(3, read.type);
        // For an element, ival carries the element number, here 5, under type code 3.
        CPPUNIT_ASSERT_EQUAL(5, read.ival);
        RAPI::Value element;
        element.setElement(3);
        scalar->setScalarValue(element, status);
        CPPUNIT_ASSERT(scalar->find({}, read, status));
        CPPUNIT_ASSERT_EQUAL(3, read.ival);
        // Number 0 means no element. It is the default of an element scalar, so after this write
        // find answers false and gives back 0.
        element.setElement(0);
        scalar->setScalarValue(element, status);
        CPPUNIT_ASSERT(!scalar->find({}, read, status));
        CPPUNIT_ASSERT_EQUAL(0, read.ival);
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, status.flags);
    }

    // Longer than the first 16-byte buffer, so the read grows once and keeps the exact length.
    void testScalarString()
    {
        ScalarAnswer answer = initScalarOf("StrScalar", StringScalar, false);
        RAPI::Status& status = answer.status;
        Common::SmartPtr<Data> scalar = answer.data;
        const RAPI::Valuerecord& defvalue = answer.defvalue;
        const RAPI::Valuerecord& val = answer.val;
        // 56 characters, well beyond a 16-byte buffer.
        const std::string initial("This is the initial value of the scalar string parameter");
        CPPUNIT_ASSERT_EQUAL(5, defvalue.type);
        CPPUNIT_ASSERT_EQUAL(std::string(), defvalue.sval);
        CPPUNIT_ASSERT_EQUAL(5, val.type);
        CPPUNIT_ASSERT_EQUAL(initial, val.sval);
        RAPI::Valuerecord read;
        // The record comes in with 100 characters, more than the 56 to be read. Any leftover "x"
        // or a length that was not cut back would break the comparison.
        read.sval = std::string(100, 'x');
        CPPUNIT_ASSERT(scalar->find({}, read, status));
        CPPUNIT_ASSERT_EQUAL(initial, read.sval);
        scalar->setScalarValue(RAPI::Value("short"), status);
        CPPUNIT_ASSERT(scalar->find({}, read, status));
        // A short text after a long one in the same record: the length must shrink from 56 to 5.
        CPPUNIT_ASSERT_EQUAL(std::string("short"), read.sval);
        scalar->setScalarValue(RAPI::Value(""), status);
        CPPUNIT_ASSERT(!scalar->find({}, read, status));
        CPPUNIT_ASSERT_EQUAL(std::string(), read.sval);
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, status.flags);
    }

    void testScalarRO()
    {
        // The helper sends readOnly as false here, so the true it checks for must have been set by
        // initScalar.
        const ScalarAnswer answer = initScalarOf("Nineteen", DoubleScalar, true);
        CPPUNIT_ASSERT_EQUAL(1, answer.val.type);
        CPPUNIT_ASSERT_EQUAL(19.0, answer.val.dval);
    }

    // A boolean scalar built directly (the directory names it by its storage), and kinds without
    // values: a set fills a default only for a numeric code and leaves val as it came.
    void testScalarBoolAndUnknownKinds()
    {
        RAPI::Status status;
        Common::SmartPtr<Data> plain = getData("BoolScalar", AnyScalar, status);
        // The boolean object shares the engine handle of plain, so plain has to stay alive as long
        // as boolean is used.
        Common::SmartPtr<Data> boolean = booleanView(plain, BoolScalar);
        CPPUNIT_ASSERT(boolean);
        RAPI::Valuerecord defvalue, val;
        bool readOnly = true;
        boolean->initScalar(defvalue, val, readOnly, status);
        // Code 4 is boolean, and the value is kept in ival as 0 or 1.
        CPPUNIT_ASSERT_EQUAL(4, val.type);
        CPPUNIT_ASSERT_EQUAL(1, val.ival);
        CPPUNIT_ASSERT_EQUAL(4, defvalue.type);
        RAPI::Value no;
        no.setBool(false);
        boolean->setScalarValue(no, status);
        CPPUNIT_ASSERT(!boolean->find({}, val, status));
        CPPUNIT_ASSERT_EQUAL(0, val.ival);
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, status.flags);

        // None of these codes makes the set fill in anything: the default's type stays as sent,
        // and the value record keeps its type 7 and its text.
        for (int code : {5, 0, 9})
        {
            RAPI::Valuerecord setDefault, setValue;
            setDefault.type = code;
            setValue.type = 7;
            setValue.sval = "kept";
            m_Set->initScalar(setDefault, setValue, readOnly, status);
            CPPUNIT_ASSERT_EQUAL(code, setDefault.type);
            CPPUNIT_ASSERT_EQUAL(7, setValue.type);
            CPPUNIT_ASSERT_EQUAL(std::string("kept"), setValue.sval);
        }
        RAPI::Valuerecord setDefault;
        setDefault.type = 2;
        // Code 2 is numeric, so this is the branch where a default is filled in. The type must
        // stay 2 and the status clean.
        m_Set->initScalar(setDefault, setDefault, readOnly, status);
        CPPUNIT_ASSERT_EQUAL(2, setDefault.type);
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, status.flags);
    }

    // One search and its expected outcome: the element numbers, whether the value differs from the
    // default, and the status flags. A tuple of the wrong length is a legal case here.
    struct FindCase
    {
        std::vector<int> tuple;
        bool differs;
        int flags;
    };

    // Runs the cases on one identifier; every read sets the kind's value code.
    void checkFinds(const char* name, int kind, int code, const std::vector<FindCase>& cases)
    {
        RAPI::Status status;
        Common::SmartPtr<Data> data = getData(name, kind, status);
        CPPUNIT_ASSERT(data);
        for (const FindCase& entry : cases)
        {
            // A new status for each search, because an error flag stays set and would spoil the
            // cases that follow.
            RAPI::Status found;
            RAPI::Valuerecord val;
            // Names the failing case by tuple length and first element: {9, 5} on P reads "P at
            // 2:9". The empty tuple has no first element, so only its length is shown.
            const std::string where = std::string(name) + " at " + std::to_string(entry.tuple.size())
                                      + (entry.tuple.empty() ? "" : ":" + std::to_string(entry.tuple[0]));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(where, entry.differs, data->find(entry.tuple, val, found));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(where, entry.flags, found.flags);
            // A tuple of the wrong length is refused before the record is touched, so the code is
            // checked only when the length fits. It must be set even when the engine rejects an
            // element, as for {1, 5}.
            if (entry.tuple.size() == static_cast<size_t>(data->getDimension()))
                CPPUNIT_ASSERT_EQUAL_MESSAGE(where, code, val.type);
        }
    }

    void testFindDouble()
    {
        // {5, 5} differs from the default, while {9, 5} and {4, 5} do not. The elements of S start
        // at 2, so {1, 5} has the right length but names no element and ends in an error. The last
        // three tuples have 1, 0 and 3 entries for 2 indices.
        checkFinds("P", DoubleMultiDimensional, 1,
                   {{{9, 5}, false, RAPI_OK}, {{5, 5}, true, RAPI_OK}, {{4, 5}, false, RAPI_OK},
                    {{1, 5}, false, RAPI_ERROR}, {{5}, false, RAPI_ERROR}, {{}, false, RAPI_ERROR},
                    {{5, 5, 5}, false, RAPI_ERROR}});
        RAPI::Status status;
        RAPI::Valuerecord val;
        CPPUNIT_ASSERT(m_Parameter->find({5, 5}, val, status));
        CPPUNIT_ASSERT_EQUAL(3.0, val.dval);
        // A wrong-length tuple is refused before the engine sees it; the flag stays set through
        // a later search that succeeds.
        CPPUNIT_ASSERT(!m_Parameter->find({5}, val, status));
        CPPUNIT_ASSERT_EQUAL(8, status.messages.at(0).code);
        CPPUNIT_ASSERT_EQUAL(std::string("Data P: error 0: the tuple has 1 element numbers, the data 2 indices"),
                             status.messages[0].message);
        // (7, 7) holds 5.0 and is found although the status already carries an error, so find does
        // not depend on a clean status.
        CPPUNIT_ASSERT(m_Parameter->find({7, 7}, val, status));
        CPPUNIT_ASSERT_EQUAL(5.0, val.dval);
        CPPUNIT_ASSERT_EQUAL(RAPI_ERROR, status.flags);
        // A set carries no values: false, status untouched.
        RAPI::Status setStatus;
        CPPUNIT_ASSERT(!m_Set->find({5}, val, setStatus));
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, setStatus.flags);
    }

    void testFindInt()
    {
        // The same positions as in P, but the values are integers: code 2, with the 3 at (5, 5) in
        // ival.
        checkFinds("IntP", IntMultiDimensional, 2,
                   {{{9, 5}, false, RAPI_OK}, {{5, 5}, true, RAPI_OK}, {{1, 5}, false, RAPI_ERROR}});
        RAPI::Status status;
        RAPI::Valuerecord val;
        CPPUNIT_ASSERT(getData("IntP", IntMultiDimensional, status)->find({5, 5}, val, status));
        CPPUNIT_ASSERT_EQUAL(3, val.ival);
    }

    void testFindElement()
    {
        // D has one index. Element 19 holds a value other than the default, 8 holds the default,
        // and 1 is not in the domain.
        checkFinds("D", ElementMultiDimensional, 3,
                   {{{8}, false, RAPI_OK}, {{19}, true, RAPI_OK}, {{1}, false, RAPI_ERROR}});
        RAPI::Status status;
        RAPI::Valuerecord val;
        CPPUNIT_ASSERT(getData("D", ElementMultiDimensional, status)->find({19}, val, status));
        CPPUNIT_ASSERT_EQUAL(3, val.ival);
    }

    void testFindString()
    {
        checkFinds("SpStrings", StringMultiDimensional, 5,
                   {{{8}, true, RAPI_OK}, {{6}, false, RAPI_OK}, {{10}, true, RAPI_OK}, {{1}, false, RAPI_ERROR}});
        RAPI::Status status;
        Common::SmartPtr<Data> strings = getData("SpStrings", StringMultiDimensional, status);
        RAPI::Valuerecord val;
        CPPUNIT_ASSERT(strings->find({8}, val, status));
        CPPUNIT_ASSERT_EQUAL(std::string("shop"), val.sval);
        CPPUNIT_ASSERT(strings->find({10}, val, status));
        CPPUNIT_ASSERT_EQUAL(std::string("spaces in a long string"), val.sval);
        // val still holds the long text of element 10. The search must clear it, although element
        // 6 has only the default to offer.
        CPPUNIT_ASSERT(!strings->find({6}, val, status));
        CPPUNIT_ASSERT_EQUAL(std::string(), val.sval);
    }

    void testFindBoolean()
    {
        RAPI::Status status;
        Common::SmartPtr<Data> plain = getData("BoolPar", AnyMultiDimensional, status);
        // Reading through the boolean kind changes how the same stored values are reported: type
        // code 4 with 0 or 1 in ival.
        Common::SmartPtr<Data> boolean = booleanView(plain, BoolMultiDimensional);
        RAPI::Valuerecord val;
        CPPUNIT_ASSERT(boolean->find({3}, val, status));
        CPPUNIT_ASSERT_EQUAL(4, val.type);
        CPPUNIT_ASSERT_EQUAL(1, val.ival);
        CPPUNIT_ASSERT(!boolean->find({5}, val, status));
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, status.flags);
        // Element 1 fails in the engine. A plain false would look like the default at element 5,
        // so only the flag tells the two apart.
        CPPUNIT_ASSERT(!boolean->find({1}, val, status));
        CPPUNIT_ASSERT_EQUAL(RAPI_ERROR, status.flags);
    }

    // Through the skeleton: the value arguments carry the type and only the member it selects.
    void testValuesTravelCompact()
    {
        RAPI::Status status;
        Common::SmartPtr<Data> scalar = getData("IntScalar", IntScalar, status);
        zidltest::FieldPacket request;
        // The fields are inserted by argument position inside the method's own scope: default,
        // value, readOnly, status. The scope has to be left before the packet is handed to the
        // skeleton.
        request.enterScope(RAPI::DataIds::Method::initScalar::InArg::Names);
        request.insertRecord(0, RAPI::Value());
        request.insertRecord(1, RAPI::Value());
        // Sent as true and expected back as false, so the reply must carry the object's answer and
        // not an echo of the request.
        request.insertBool(2, true);
        request.insertRecord(3, RAPI::Status());
        request.leaveScope();
        zidltest::FieldPacket reply;
        scalar->initScalarInvoke(request, reply);
        const std::string initText = reply.text();
        // Comparing with position 0 pins the start of the reply, the order of the fields and their
        // values, but leaves the status behind them open.
        CPPUNIT_ASSERT_MESSAGE(initText, initText.find("defvalue.type=2, defvalue.ival=0, val.type=2, val.ival=3, "
                                                       "readOnly=false") == 0);
        CPPUNIT_ASSERT_MESSAGE(initText, initText.find("dval") == std::string::npos
                                             && initText.find("sval") == std::string::npos);

        zidltest::FieldPacket findRequest;
        findRequest.enterScope(RAPI::DataIds::Method::find::InArg::Names);
        findRequest.insertIntSequence(0, std::vector<int>{5, 5});
        // The request carries a text in the value. P answers with a double, so neither this text
        // nor an sval field may turn up in the reply.
        findRequest.insertRecord(1, RAPI::Value("ignored"));
        findRequest.insertRecord(2, RAPI::Status());
        findRequest.leaveScope();
        zidltest::FieldPacket findReply;
        m_Parameter->findInvoke(findRequest, findReply);
        const std::string findText = findReply.text();
        CPPUNIT_ASSERT_MESSAGE(findText, findText.find("val.type=1, val.dval=3") == 0);
        CPPUNIT_ASSERT_MESSAGE(findText, findText.find("ival") == std::string::npos
                                             && findText.find("sval") == std::string::npos);
        CPPUNIT_ASSERT_MESSAGE(findText, findText.find("returnValue=true") != std::string::npos);

        zidltest::FieldPacket setRequest;
        setRequest.enterScope(RAPI::DataIds::Method::setScalarValue::InArg::Names);
        RAPI::Value nine;
        nine.setInt(9);
        setRequest.insertRecord(0, nine);
        setRequest.insertRecord(1, RAPI::Status());
        setRequest.leaveScope();
        zidltest::FieldPacket setReply;
        // Only the type and ival are needed to write the integer. The 9 read back through find
        // shows that the record was rebuilt correctly on the receiving side.
        scalar->setScalarValueInvoke(setRequest, setReply);
        RAPI::Valuerecord read;
        CPPUNIT_ASSERT(scalar->find({}, read, status));
        CPPUNIT_ASSERT_EQUAL(9, read.ival);
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, status.flags);
    }

    void testSetRead()
    {
        RAPI::Status status;
        Common::SmartPtr<Data> subset = getData("SubS", SubsetType, status);
        subset->initSetData(m_CallBack1.get(), status);
        // The elements do not come back as a result. They go to the callback given to initSetData,
        // marked with the request number 17.
        subset->getSetData(17);
        // takeBlocks hands over the collected blocks and starts afresh, so each later count covers
        // one request only.
        std::vector<DataCallback::Block> blocks = m_CallBack1->takeBlocks();
        CPPUNIT_ASSERT_EQUAL(size_t(1), blocks.size());
        CPPUNIT_ASSERT_EQUAL(17, blocks[0].requestNr);
        CPPUNIT_ASSERT_EQUAL(0, blocks[0].offset);
        CPPUNIT_ASSERT(blocks[0].elements == (std::vector<int>{2, 4, 5, 6, 7, 10, 11, 12, 13, 14}));
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, blocks[0].status.flags);

        // An emptied set: one block without elements; a parameter: one refusal.
        subset->empty(status);
        // An empty set still sends one block, so a client waiting for request 18 gets an answer.
        subset->getSetData(18);
        blocks = m_CallBack1->takeBlocks();
        CPPUNIT_ASSERT_EQUAL(size_t(1), blocks.size());
        CPPUNIT_ASSERT(blocks[0].elements.empty());
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, blocks[0].status.flags);
        // initData attaches the callback here, since P is not a set. Its refusal then arrives as a
        // block with code 8.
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
        // Kept for the end of the case, because after close the object answers -2 and no longer
        // tells which handle it had.
        const int handle = subset->getHandle();
        m_Velmo->m_FailReset = true;
        subset->getSetData(21);
        // The failure is switched off at once, so that the next request works on a healthy engine.
        m_Velmo->m_FailReset = false;
        std::vector<DataCallback::Block> blocks = m_CallBack1->takeBlocks();
        CPPUNIT_ASSERT_EQUAL(size_t(1), blocks.size());
        CPPUNIT_ASSERT_EQUAL(21, blocks[0].requestNr);
        CPPUNIT_ASSERT_EQUAL(0, blocks[0].offset);
        CPPUNIT_ASSERT(blocks[0].elements.empty());
        CPPUNIT_ASSERT_EQUAL(RAPI_ERROR, blocks[0].status.flags);
        CPPUNIT_ASSERT_EQUAL(size_t(1), blocks[0].status.messages.size());
        // Code 5 goes with errors that come from the engine, unlike the 8 used when the service
        // itself refuses a request.
        CPPUNIT_ASSERT_EQUAL(5, blocks[0].status.messages[0].code);
        CPPUNIT_ASSERT_EQUAL(std::string("Data SubS: error 500: the read failed"), blocks[0].status.messages[0].message);

        subset->getSetData(22);
        blocks = m_CallBack1->takeBlocks();
        CPPUNIT_ASSERT_EQUAL(size_t(1), blocks.size());
        CPPUNIT_ASSERT(blocks[0].elements == (std::vector<int>{2, 4, 5, 6, 7, 10, 11, 12, 13, 14}));
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, blocks[0].status.flags);
        // The object's own handle survived the failure and is deleted once, with the object.
        CPPUNIT_ASSERT_EQUAL(handle, subset->getHandle());
        CPPUNIT_ASSERT_EQUAL(0, m_Velmo->identifierDeletions(handle));
        subset->close();
        // Exactly one deletion, made by this close. The failed read must not have dropped the
        // handle earlier.
        CPPUNIT_ASSERT_EQUAL(1, m_Velmo->identifierDeletions(handle));
    }

    // Blocks placed at their offsets rebuild the set in order, each element once.
    void testGetElementsMultiBlocks()
    {
        RAPI::Status status;
        m_Set->initSetData(m_CallBack1.get(), status);
        // Each element takes 4 bytes: a limit of 500 gives 500 / 4 = 125 elements in a block and
        // 10000 / 125 = 80 blocks. At 40000 the whole set fits into one.
        const struct
        {
            int maxTransmitSize;
            size_t blocks;
            size_t blockSize;
        } cases[] = {{10000, 4, 2500}, {500, 80, 125}, {4, 10000, 1}, {40000, 1, 10000}};
        for (const auto& entry : cases)
        {
            setMaxTransmitSize(entry.maxTransmitSize);
            // The limit doubles as the request number, which ties the received blocks to their row
            // of the table.
            m_Set->getSetData(entry.maxTransmitSize);
            const std::vector<DataCallback::Block> blocks = m_CallBack1->takeBlocks();
            CPPUNIT_ASSERT_EQUAL(entry.blocks, blocks.size());
            // Starts out as zeros. The smallest element is 2, so a place that no block covers is
            // noticed.
            std::vector<int> rebuilt(10000, 0);
            for (const DataCallback::Block& block : blocks)
            {
                CPPUNIT_ASSERT_EQUAL(entry.blockSize, block.elements.size());
                CPPUNIT_ASSERT_EQUAL(RAPI_OK, block.status.flags);
                CPPUNIT_ASSERT_EQUAL(entry.maxTransmitSize, block.requestNr);
                std::copy(block.elements.begin(), block.elements.end(), rebuilt.begin() + block.offset);
            }
            // S holds 2 to 10001 in order, so place i must hold i + 2. Together with the block
            // count and size this also rules out overlaps.
            for (int i = 0; i < 10000; ++i)
                CPPUNIT_ASSERT_EQUAL(i + 2, rebuilt[static_cast<size_t>(i)]);
        }

        // A large block is read in several engine calls; one that comes short ends its block there.
        setMaxTransmitSize(40000);
        // At most 5000 elements are delivered for one call, although the block has room for 10000.
        // Setting the cap back to -1 lifts it.
        m_Velmo->m_DeliveryCap = 5000;
        m_Set->getSetData(1);
        m_Velmo->m_DeliveryCap = -1;
        const std::vector<DataCallback::Block> blocks = m_CallBack1->takeBlocks();
        CPPUNIT_ASSERT_EQUAL(size_t(2), blocks.size());
        for (size_t i = 0; i < blocks.size(); ++i)
        {
            CPPUNIT_ASSERT_EQUAL(RAPI_OK, blocks[i].status.flags);
            // The offset follows the elements delivered and not the room in a block. The first
            // block covers 2 to 5001 at offset 0, the second 5002 to 10001 at offset 5000.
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
        // A limit of 40 leaves room for all 10 elements in one block, but the engine gives 3 at a
        // time. The blocks hold 3, 3, 3 and 1 elements, which explains the offsets 0, 3, 6 and 9.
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

        // With nothing delivered the offset could not move, and a loop waiting for the remaining
        // elements would not end. The message counts all 10 as remaining, so the second request
        // began at the start of the set again.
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

    void testWriteDoubles()
    {
        RAPI::Status status;
        m_Parameter->initData(m_CallBack1.get(), status);
        // Throws away changes reported so far, so that the report after the write names P alone.
        changedNames();
        // Two numbers for each value, in order: (4, 3), (4, 4), (5, 4), (5, 7) and (6, 3). The
        // fourth value, 3.5, therefore belongs to (5, 7).
        const std::vector<int> tuples{4, 3, 4, 4, 5, 4, 5, 7, 6, 3};
        m_Parameter->flushDoubles(1, tuples, {0.5, 1.5, 2.5, 3.5, 4.5});
        // The write is queued and carried out on another thread. Nothing about it may be checked
        // before its confirmation has arrived.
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
        // flushDoubles has no status of its own, so the refusal for read-only data also reaches
        // the client as a confirmation with an error.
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
        // Reading the report consumes it, so this can be asked once for each write. It must also
        // run before anything else that fetches the changes.
        m_Session->getChanged(data, spaces, status);
        for (const RAPI::DataChange& change : data)
            if (change.DataName == name)
            {
                CPPUNIT_ASSERT_EQUAL(version, change.DataVersion);
                return;
            }
        // Reached only when name was not listed; the assertion fails the case instead of letting a
        // missing change pass.
        CPPUNIT_FAIL(std::string(name) + " is not reported changed");
    }

    void testWriteElements()
    {
        RAPI::Status status;
        Common::SmartPtr<Data> elements = getData("D", ElementMultiDimensional, status);
        elements->initData(m_CallBack1.get(), status);
        // One index, so one number for each value. Element 5 appears twice, with 0 and then 2, and
        // a repeated tuple must not make the write fail.
        elements->flushInts(1, {3, 2, 5, 5, 6}, {5, 8, 0, 2, 6});
        const std::vector<std::pair<int, RAPI::Status>> flushes = m_CallBack1->awaitFlushes(1);
        CPPUNIT_ASSERT_EQUAL(size_t(1), flushes.size());
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, flushes[0].second.flags);
        // An identifier unchanged since the open has version 1, so its first write brings it to 2.
        checkVersionAfterWrite("D", 2);
    }

    void testWriteStrings()
    {
        RAPI::Status status;
        Common::SmartPtr<Data> strings = getData("SpStrings", StringMultiDimensional, status);
        strings->initData(m_CallBack1.get(), status);
        // Element 5 is set back to the default text in the same write that sets the other two, so
        // find later answers false for it.
        strings->flushStrings(1, {3, 12, 5}, {"silence", "solved", ""});
        const std::vector<std::pair<int, RAPI::Status>> flushes = m_CallBack1->awaitFlushes(1);
        CPPUNIT_ASSERT_EQUAL(size_t(1), flushes.size());
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, flushes[0].second.flags);
        checkVersionAfterWrite("SpStrings", 2);
        RAPI::Valuerecord val;
        CPPUNIT_ASSERT(strings->find({12}, val, status));
        CPPUNIT_ASSERT_EQUAL(std::string("solved"), val.sval);
        CPPUNIT_ASSERT(!strings->find({5}, val, status));
    }

    // Integers written to texts: the engine reads the text form, which must hold nothing left over.
    void testIntegersToTextsReachTheEngineWithEveryFieldSet()
    {
        RAPI::Status status;
        Common::SmartPtr<Data> strings = getData("SpStrings", StringMultiDimensional, status);
        strings->initData(m_CallBack1.get(), status);
        strings->flushInts(1, {3, 12}, {7, -1});
        CPPUNIT_ASSERT_EQUAL(size_t(1), m_CallBack1->awaitFlushes(1).size());
        const auto assigned = m_Velmo->assignedValues();
        CPPUNIT_ASSERT_EQUAL(size_t(2), assigned.size());
        const int written[] = {7, -1};
        for (size_t k = 0; k < assigned.size(); ++k)
        {
            int value = 0;
            // The value is copied out as bytes, which needs no alignment of the recorded buffer.
            std::memcpy(&value, assigned[k].data(), sizeof value);
            CPPUNIT_ASSERT_EQUAL(written[k], value);
            // Everything behind the four bytes of the integer must be zero. With -1, a value
            // wrongly widened to eight bytes would show up here as bytes of 255.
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
        // The baseline for the count at the end. True at an element that was false adds an entry,
        // and false at one that was true removes it; the five values together must take the count
        // from 4 to 5.
        CPPUNIT_ASSERT_EQUAL(4, boolean->getCardinality(status));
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
        // P needs two numbers for each value. The four writes bring 3 instead of 4, 0 instead of
        // 2, 6 instead of 4 and 1 instead of 2, so too many is refused as well as too few.
        m_Parameter->flushDoubles(1, {5, 5, 7}, {1.0, 2.0});
        m_Parameter->flushDoubles(2, {}, {1.0});
        m_Parameter->flushInts(3, {5, 5, 7, 7, 8, 8}, {1, 2});
        m_Parameter->flushStrings(4, {5}, {"a"});
        const std::vector<std::pair<int, RAPI::Status>> flushes = m_CallBack1->awaitFlushes(4);
        CPPUNIT_ASSERT_EQUAL(size_t(4), flushes.size());
        for (size_t i = 0; i < flushes.size(); ++i)
        {
            // Refusals are confirmed under their own request numbers and in the order of the
            // calls.
            CPPUNIT_ASSERT_EQUAL(static_cast<int>(i) + 1, flushes[i].first);
            CPPUNIT_ASSERT_EQUAL(RAPI_ERROR, flushes[i].second.flags);
            CPPUNIT_ASSERT_EQUAL(8, flushes[i].second.messages.at(0).code);
        }
        // No change is reported, and (5, 5) keeps its 3.0: a write that does not fit has no
        // partial effect.
        CPPUNIT_ASSERT_EQUAL(std::string(), changedNames());
        RAPI::Valuerecord val;
        CPPUNIT_ASSERT(m_Parameter->find({5, 5}, val, status));
        CPPUNIT_ASSERT_EQUAL(3.0, val.dval);
    }

    bool holds(const Common::SmartPtr<Data>& set, int element)
    {
        // The answer is collected from m_CallBack2, so the set must have been given that callback
        // by initSetData beforehand. A set with another callback would look as if it did not hold
        // the element.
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
        // The callback is switched to m_CallBack1 for the confirmation. m_CallBack2 is kept for
        // the blocks that holds reads, so the two do not mix.
        m_Set->initSetData(m_CallBack1.get(), status);
        m_Set->flushDeletes(1, {10, 9, 17, 89, 4, 12});
        // Waiting for 0 confirmations means not waiting at all, so the one found here was already
        // delivered when flushDeletes returned.
        std::vector<std::pair<int, RAPI::Status>> flushes = m_CallBack1->awaitFlushes(0);
        CPPUNIT_ASSERT_EQUAL(size_t(1), flushes.size());
        CPPUNIT_ASSERT_EQUAL(1, flushes[0].first);
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, flushes[0].second.flags);
        // Deleting elements from the root set also removes them from its subset, so both are
        // reported changed.
        CPPUNIT_ASSERT_EQUAL(std::string("S SubSub "), changedNames());
        m_Set->initSetData(m_CallBack2.get(), status);
        subSub->initSetData(m_CallBack2.get(), status);
        CPPUNIT_ASSERT(!holds(m_Set, 10) && !holds(subSub, 10) && !holds(m_Set, 17));

        subSub->initSetData(m_CallBack1.get(), status);
        // The last argument decides whether the subset takes the elements. With false, 10 returns
        // to S but not to SubSub; with true, as in the next call, 4 ends up in both.
        subSub->flushInserts(2, {5, 7, 10, 17}, false);
        subSub->flushInserts(3, {4}, true);
        flushes = m_CallBack1->awaitFlushes(0);
        // Confirmations pile up in the callback, unlike blocks. The first entry is still the
        // deletion, so the two insertions are at positions 1 and 2.
        CPPUNIT_ASSERT_EQUAL(size_t(3), flushes.size());
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, flushes[1].second.flags);
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, flushes[2].second.flags);
        subSub->initSetData(m_CallBack2.get(), status);
        CPPUNIT_ASSERT(holds(subSub, 4) && !holds(subSub, 10));
        CPPUNIT_ASSERT(holds(m_Set, 10) && holds(m_Set, 17) && holds(m_Set, 4));
    }

    void testCloseDataWhileFlusherGivesWarningNotError()
    {
        RAPI::Status status;
        m_Parameter->initData(m_CallBack1.get(), status);
        // The object closes while the session's queue goes on running. The write can no longer be
        // carried out, but the client still gets its confirmation, as a warning with code 2 and no
        // error flag.
        m_Parameter->close();
        m_Parameter->flushDoubles(7, {5, 5}, {1.0});
        const std::vector<std::pair<int, RAPI::Status>> flushes = m_CallBack1->awaitFlushes(1);
        CPPUNIT_ASSERT_EQUAL(size_t(1), flushes.size());
        CPPUNIT_ASSERT_EQUAL(7, flushes[0].first);
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, flushes[0].second.flags);
        CPPUNIT_ASSERT_EQUAL(size_t(1), flushes[0].second.messages.size());
        CPPUNIT_ASSERT_EQUAL(2, flushes[0].second.messages[0].code);
        CPPUNIT_ASSERT_EQUAL(std::string("Data P: warning: Identifier was closed before data was assigned"),
                             flushes[0].second.messages[0].message);
    }

    // Writes from two threads, one large: both confirmed, the later value read back.
    void testFlushThreaded()
    {
        RAPI::Status status;
        m_Parameter->initData(m_CallBack1.get(), status);
        // 700 entries on the diagonal, (2, 2) to (701, 701), all set to 19.0. They include (700,
        // 700), which the second write changes.
        std::vector<int> tuples;
        std::vector<double> values;
        for (int x = 2; x < 702; ++x)
        {
            tuples.insert(tuples.end(), {x, x});
            values.push_back(19.0);
        }
        auto first = std::async(std::launch::async, [&] { m_Parameter->flushDoubles(1, tuples, values); });
        // The first call must have returned before the second begins. That fixes the order in the
        // queue, so 3.14 is written after 19.0.
        CPPUNIT_ASSERT(finishes(first));
        auto second = std::async(std::launch::async, [&] { m_Parameter->flushDoubles(2, {700, 700}, {3.14}); });
        CPPUNIT_ASSERT(finishes(second));
        const std::vector<std::pair<int, RAPI::Status>> flushes = m_CallBack1->awaitFlushes(2);
        CPPUNIT_ASSERT_EQUAL(size_t(2), flushes.size());
        CPPUNIT_ASSERT_EQUAL(1, flushes[0].first);
        CPPUNIT_ASSERT_EQUAL(2, flushes[1].first);
        RAPI::Valuerecord val;
        CPPUNIT_ASSERT(m_Parameter->find({700, 700}, val, status));
        CPPUNIT_ASSERT_DOUBLES_EQUAL(3.14, val.dval, 0.01);
    }

    // Closing stops the queue: the write in progress is finished and confirmed, the two behind it
    // are dropped unconfirmed; a write after that finds no queue and is refused at once. An idle
    // queue stops while another thread holds the engine lock.
    void testStopConfirmsOnlyTheRunningWrite()
    {
        RAPI::Status status;
        m_Parameter->initData(m_CallBack1.get(), status);
        // Holds the worker inside an engine assignment, which makes "in progress" a state the case
        // can rely on.
        m_Velmo->holdAssignments(true);
        m_Parameter->flushDoubles(1, {5, 5}, {1.0});
        // Without this wait the worker might not have taken write 1 yet, and the close could drop
        // it together with the other two.
        CPPUNIT_ASSERT(m_Velmo->awaitHeldAssignment());
        m_Parameter->flushDoubles(2, {5, 5}, {2.0});
        m_Parameter->flushDoubles(3, {5, 5}, {3.0});
        // On a thread of its own, because the close waits for the held write, and this thread has
        // to release it.
        auto closing = std::async(std::launch::async, [this] { m_Session->closeProject(); });
        // The stop request needs no lock the held write keeps; give it ample time to be made.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        m_Velmo->holdAssignments(false);
        CPPUNIT_ASSERT(finishes(closing));
        std::vector<std::pair<int, RAPI::Status>> flushes = m_CallBack1->awaitFlushes(1);
        CPPUNIT_ASSERT_EQUAL(size_t(1), flushes.size());
        CPPUNIT_ASSERT_EQUAL(1, flushes[0].first);
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, flushes[0].second.flags);

        m_Parameter->flushDoubles(4, {5, 5}, {4.0});
        // Two confirmations in total, the second for request 4. Requests 2 and 3 stay unconfirmed,
        // and nothing arrived late for them.
        flushes = m_CallBack1->awaitFlushes(2);
        CPPUNIT_ASSERT_EQUAL(size_t(2), flushes.size());
        CPPUNIT_ASSERT_EQUAL(4, flushes[1].first);
        CPPUNIT_ASSERT_EQUAL(8, flushes[1].second.messages.at(0).code);

        FlushQueue idle(m_Session->getEngineLock(), *m_Session);
        idle.start();
        // This thread keeps the engine lock until the case ends. The stop runs on another thread
        // and must finish meanwhile, so an idle queue may not need the lock to stop.
        Common::AutoLock engine(m_Session->getEngineLock().mutex());
        auto stopping = std::async(std::launch::async, [&idle] { idle.stop(); });
        CPPUNIT_ASSERT(finishes(stopping));
    }

    // A second project open, through either entry, keeps the session's one write queue: the writes
    // queued behind one in progress are neither dropped nor run beside it, every write is confirmed
    // once and in order, and no second worker is started.
    void testSecondOpenKeepsTheWriteQueue()
    {
        RAPI::Status status;
        m_Parameter->initData(m_CallBack1.get(), status);
        // A worker names itself once it runs.
        CPPUNIT_ASSERT(selftest::waitUntil([] { return flushWorkers() == 1; }));
        RAPI::SessionOptions options;
        options.MaxTransmitSize = 10000;
        const std::function<RAPI::Status()> opens[] = {
            [this] { return openMockProject(); },
            [this, options] {
                RAPI::Status named;
                m_Session->openProject("model", options, named);
                return named;
            },
        };
        // Counts on across both ways of opening: the first round uses requests 1 to 4, the second
        // 5 to 8. Numbers are thus unique and match the position in the list of confirmations.
        int request = 0;
        for (const std::function<RAPI::Status()>& open : opens)
        {
            m_Velmo->holdAssignments(true);
            ++request;
            m_Parameter->flushDoubles(request, {5, 5}, {double(request)});
            // The worker must be inside the first write before more are queued, so that the next
            // two are waiting behind it when the project is opened again.
            CPPUNIT_ASSERT(m_Velmo->awaitHeldAssignment());
            for (int queued = 0; queued < 2; ++queued)
            {
                ++request;
                m_Parameter->flushDoubles(request, {5, 5}, {double(request)});
            }
            // Runs beside this thread, because the open cannot get past the held write until the
            // hold is released below.
            std::future<RAPI::Status> opening = std::async(std::launch::async, open);
            // The open waits for the engine behind the held write; let it get that far.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            m_Velmo->holdAssignments(false);
            CPPUNIT_ASSERT(finishes(opening));
            // The engine has its project open already and says so.
            const RAPI::Status second = opening.get();
            CPPUNIT_ASSERT_EQUAL(RAPI_ERROR, second.flags);
            CPPUNIT_ASSERT_EQUAL(5, second.messages.at(0).code);

            ++request;
            m_Parameter->flushDoubles(request, {5, 5}, {double(request)});
            // Confirmations add up over the rounds, so 4 are expected after the first and 8 after
            // the second.
            const std::vector<std::pair<int, RAPI::Status>> flushes = m_CallBack1->awaitFlushes(size_t(request));
            CPPUNIT_ASSERT_EQUAL(size_t(request), flushes.size());
            for (int i = 0; i < request; ++i)
            {
                // Position i must hold request i + 1. A dropped, doubled or overtaken write shifts
                // the numbers and is caught here.
                CPPUNIT_ASSERT_EQUAL(i + 1, flushes[i].first);
                CPPUNIT_ASSERT_EQUAL(RAPI_OK, flushes[i].second.flags);
            }
            CPPUNIT_ASSERT_EQUAL(1, flushWorkers());
            RAPI::Valuerecord val;
            CPPUNIT_ASSERT(m_Parameter->find({5, 5}, val, status));
            // Each write stores its own request number, so the last one wins: 4.0 after the first
            // round, 8.0 after the second.
            CPPUNIT_ASSERT_EQUAL(double(request), val.dval);
        }
    }

    void testThrowingWriteIsConfirmedAsFailed()
    {
        RAPI::Status status;
        m_Parameter->initData(m_CallBack1.get(), status);
        m_Velmo->m_ThrowOnAssign = true;
        m_Parameter->flushDoubles(1, {5, 5}, {1.0});
        std::vector<std::pair<int, RAPI::Status>> flushes = m_CallBack1->awaitFlushes(1);
        // Switched off only after the confirmation has arrived, because the write runs on the
        // worker and could otherwise miss the flag.
        m_Velmo->m_ThrowOnAssign = false;
        CPPUNIT_ASSERT_EQUAL(size_t(1), flushes.size());
        CPPUNIT_ASSERT_EQUAL(RAPI_ERROR, flushes[0].second.flags);
        CPPUNIT_ASSERT_EQUAL(5, flushes[0].second.messages.at(0).code);
        CPPUNIT_ASSERT_EQUAL(std::string("Data P: error 0: the adapter could not convert the value"),
                             flushes[0].second.messages[0].message);
        // The worker goes on with the next write, also after a confirmation that failed.
        m_Parameter->initData(new GoneCallback(), status);
        // Request 2 reports to the client that throws. m_CallBack1 is back in place for request 3,
        // so it collects 1 and 3 and does not see 2.
        m_Parameter->flushDoubles(2, {5, 5}, {1.0});
        m_Parameter->initData(m_CallBack1.get(), status);
        m_Parameter->flushDoubles(3, {5, 5}, {1.0});
        flushes = m_CallBack1->awaitFlushes(2);
        CPPUNIT_ASSERT_EQUAL(size_t(2), flushes.size());
        CPPUNIT_ASSERT_EQUAL(3, flushes[1].first);
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, flushes[1].second.flags);
    }

    // An iterator of its own handle; the block size is only lowered; data version 1 for an
    // identifier unchanged since the project opened.
    void testopenIterator()
    {
        int blockSize = 10;
        int version = -1;
        // 10 is below the limit of 625 for P and comes back unchanged. The helper's references let
        // the case see both the block size and the version.
        Common::SmartPtr<Iterator> it = openIterator(m_Parameter, blockSize, version);
        CPPUNIT_ASSERT_EQUAL(10, blockSize);
        CPPUNIT_ASSERT_EQUAL(1, version);
        CPPUNIT_ASSERT_EQUAL(2, it->getDimension());
        // Taken now because the closed iterator answers -2. The number is needed to count its
        // deletions.
        const int handle = it->getHandle();
        CPPUNIT_ASSERT(handle != m_Parameter->getHandle());
        blockSize = 10000000;
        // The huge request is cut to 625, the same block size that P itself gives for a limit of
        // 10000.
        CPPUNIT_ASSERT_EQUAL(625, openIterator(m_Parameter, blockSize, version)->getBlockSize());
        it->close();
        CPPUNIT_ASSERT_EQUAL(-2, it->getHandle());
        CPPUNIT_ASSERT_EQUAL(1, m_Velmo->identifierDeletions(handle));

        // A handle made before a later step failed is deleted again.
        RAPI::Status status;
        m_Velmo->m_FailReset = true;
        CPPUNIT_ASSERT(!m_Parameter->openIterator(nullptr, blockSize, version, status));
        m_Velmo->m_FailReset = false;
        CPPUNIT_ASSERT_EQUAL(RAPI_ERROR, status.flags);
        // No iterator came back, so no one could close its handle later. The failed call itself
        // must delete the handle it created, and only once.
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
        Common::SmartPtr<Data> first = openView(m_Parameter, filterOf({"", ""}, {NotSliced, 7}), status);
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, status.flags);
        CPPUNIT_ASSERT(first);
        // P has two indices, and the slice at element 7 fixes the second, which leaves one.
        CPPUNIT_ASSERT_EQUAL(1, first->getDimension());
        CPPUNIT_ASSERT_EQUAL(int(DoubleMultiDimensional), first->getType());
        CPPUNIT_ASSERT_EQUAL(std::string("P_0"), first->getLogName());
        // Closing P_0 before the next view opens shows that its number is not handed out again:
        // the second view becomes P_1.
        first->close();
        CPPUNIT_ASSERT_EQUAL(-2, first->getHandle());
        Common::SmartPtr<Data> second = openView(m_Parameter, filterOf({"", ""}, {7, NotSliced}), status);
        CPPUNIT_ASSERT_EQUAL(std::string("P_1"), second->getLogName());
        CPPUNIT_ASSERT_EQUAL(1, second->initData(m_CallBack1.get(), status).Dimension);
        // A view of a view with call domains only takes the new filter alone.
        Common::SmartPtr<Data> subset = getData("SubS", SubsetType, status);
        // A call domain without a slice keeps both indices, so this view can take another
        // two-entry filter.
        Common::SmartPtr<Data> narrowed = openView(m_Parameter, filterOf({"SubS", ""}, {NotSliced, NotSliced}), status);
        Common::SmartPtr<Data> ofView = openView(narrowed, filterOf({"", ""}, {NotSliced, 5}), status);
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, status.flags);
        CPPUNIT_ASSERT_EQUAL(1, ofView->getDimension());
        // The call domain SubS of the view narrowed is not passed on, so both entries are 0. In
        // the slices, 0 stands for an index that is not sliced, and 5 is the new slice.
        CPPUNIT_ASSERT((ofView->getCallDomains() == std::vector<int>{0, 0}));
        CPPUNIT_ASSERT((ofView->getSlices() == std::vector<int>{0, 5}));

        // Remembered before the parent closes, to check below that the handle is deleted once.
        const int handle = second->getHandle();
        // Closing P also closes the views opened from it, including the one opened from another
        // view.
        m_Parameter->close();
        CPPUNIT_ASSERT_EQUAL(-2, second->getHandle());
        CPPUNIT_ASSERT_EQUAL(-2, narrowed->getHandle());
        CPPUNIT_ASSERT_EQUAL(-2, ofView->getHandle());
        CPPUNIT_ASSERT_EQUAL(1, m_Velmo->identifierDeletions(handle));
        // A second close of a closed view does nothing; the deletion count stays at 1.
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
        // No index is left, so an entry is only the 8-byte double: 10000 / 8 = 1250.
        CPPUNIT_ASSERT_EQUAL(1250, view->getIteratorBlockSize());
        RAPI::Valuerecord val;
        // An empty tuple is enough, since both elements are fixed by the slices. The result is the
        // value of P at (7, 7), the same 5.0 that testFindDouble reads.
        CPPUNIT_ASSERT(view->find({}, val, status));
        CPPUNIT_ASSERT_EQUAL(5.0, val.dval);
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, status.flags);
        // A view with slices has fewer indices than the identifier: it cannot be filtered again.
        CPPUNIT_ASSERT(!openView(view, filterOf({}, {}), status));
        CPPUNIT_ASSERT_EQUAL(RAPI_ERROR, status.flags);
        CPPUNIT_ASSERT_EQUAL(8, status.messages.at(0).code);
    }

    void testFiltersThatDoNotFitAreRefused()
    {
        const std::string wrongDimension = "Data P: error 0: Filter dimension does not match the data dimension.";
        // P has two indices, so both lists need two entries; the first three rows break this in
        // different ways. Element 0 is no valid slice, and an unknown domain name is reported by
        // the session and not by the data object.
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
            RAPI::Status status;
            // The same filter goes to both ways of opening, which must refuse it alike. Both add
            // to one status, so two messages with the same code and text are expected.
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
        // The helper asks for 100, which the limit allows, so the size is neither lowered nor
        // raised.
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
        // An iterator belongs to the view it was opened on and is closed with it, even though the
        // parameter P stays open.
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
        // Compare testOpenFilteredIterator, where a slice leaves one index. Restricting the second
        // index to SubS keeps both.
        CPPUNIT_ASSERT_EQUAL(2, it->getDimension());
    }

    void testCloseViewAndParent()
    {
        for (int round = 0; round < 20; ++round)
        {
            RAPI::Status status;
            Common::SmartPtr<Data> parent = getData("Large", AnyMultiDimensional, status);
            const std::vector<Common::SmartPtr<Data>> objects = {
                openView(parent, filterOf({"", ""}, {NotSliced, 53}), status),
                openView(parent, filterOf({"", ""}, {53, NotSliced}), status), parent};
            CPPUNIT_ASSERT_EQUAL(RAPI_OK, status.flags);
            // Closing the parent also closes its views, so each view can be reached by two threads
            // at once. Whichever comes first, its handle may be deleted only once.
            closeAtOnce({closable(objects[0]), closable(objects[1]), closable(objects[2])});
        }
    }

    void testCloseIteratorAndParent()
    {
        for (int round = 0; round < 20; ++round)
        {
            RAPI::Status status;
            Common::SmartPtr<Data> parent = getData("Large", AnyMultiDimensional, status);
            int blockSize = 100;
            int version = 0;
            // The block size and version are shared by both calls and not looked at here. Only the
            // closing matters.
            const Common::SmartPtr<Iterator> one = openIterator(parent, blockSize, version);
            const Common::SmartPtr<Iterator> two = openIterator(parent, blockSize, version);
            closeAtOnce({closable(one), closable(two), closable(parent)});
        }
    }

private:
    // What one initScalar call returns, kept with the data object and the status, so that a case
    // can go on working with all of them.
    struct ScalarAnswer
    {
        Common::SmartPtr<Data> data;
        RAPI::Valuerecord defvalue;
        RAPI::Valuerecord val;
        bool readOnly = false;
        RAPI::Status status;
    };

    // initScalar on a fresh data object of name, with readOnly sent as the opposite of expected.
    ScalarAnswer initScalarOf(const char* name, int kind, bool expectedReadOnly)
    {
        ScalarAnswer answer;
        answer.data = getData(name, kind, answer.status);
        // A value opposite to the expected one goes in, so an initScalar that leaves readOnly
        // alone fails the check below.
        answer.readOnly = !expectedReadOnly;
        answer.data->initScalar(answer.defvalue, answer.val, answer.readOnly, answer.status);
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, answer.status.flags);
        CPPUNIT_ASSERT_EQUAL(expectedReadOnly, answer.readOnly);
        return answer;
    }

    // The directory names an identifier by its storage and never answers a boolean kind: a second
    // object on the same handle with that kind. The directory's object keeps the handle.
    Common::SmartPtr<Data> booleanView(const Common::SmartPtr<Data>& plain, int kind)
    {
        CPPUNIT_ASSERT(plain);
        // Handle, dimension and version are taken from plain, and only the kind is replaced. The
        // two objects address the same engine data, so a write through one is visible through the
        // other.
        return Common::SmartPtr<Data>(new Data(plain->getName(), nullptr, plain->getHandle(), plain->getDimension(),
                                               plain->getDataVersion(), kind, m_Session->getEngineLock(),
                                               m_Session.get()));
    }

    // What closeAtOnce needs of an object: its close and its engine handle.
    struct Closable
    {
        // Plain functions in place of a common base type, so that closeAtOnce can treat Data and
        // Iterator objects in one list.
        std::function<void()> close;
        std::function<int()> handle;
    };
    template <class Object>
    static Closable closable(const Common::SmartPtr<Object>& object)
    {
        // Both lambdas hold a counted reference, so the object stays alive until the last check of
        // its handle, even when the caller passed a temporary.
        return Closable{[object] { object->close(); }, [object] { return object->getHandle(); }};
    }
    // Closes every object, and runs alongside if given, each on a thread of its own at the same
    // time: all return, and each object is closed with its handle deleted exactly once.
    void closeAtOnce(const std::vector<Closable>& objects, std::function<void()> alongside = nullptr)
    {
        // The handles must be collected before any close starts, because a closed object answers
        // -2 and the deletions are counted by the original number.
        std::vector<int> handles;
        for (const Closable& object : objects)
            handles.push_back(object.handle());
        std::vector<std::future<void>> closes;
        for (const Closable& object : objects)
            closes.push_back(std::async(std::launch::async, object.close));
        // An empty function, the default, starts no extra thread.
        if (alongside)
            closes.push_back(std::async(std::launch::async, alongside));
        // All threads are started before the first is waited for, which lets them overlap. The
        // state of the objects is checked only after the last one is done.
        for (std::future<void>& close : closes)
            CPPUNIT_ASSERT(finishes(close));
        for (size_t i = 0; i < objects.size(); ++i)
        {
            CPPUNIT_ASSERT_EQUAL(-2, objects[i].handle());
            // 0 would be a handle left open, 2 a handle deleted by both the object and its parent
            // or session.
            CPPUNIT_ASSERT_EQUAL(1, m_Velmo->identifierDeletions(handles[i]));
        }
    }

    // An iterator on data, asserted opened.
    Common::SmartPtr<Iterator> openIterator(const Common::SmartPtr<Data>& data, int& blockSize, int& version)
    {
        RAPI::Status status;
        // openIterator answers with the interface type. The cast gives null both for a failed open
        // and for an object of another class, and the checks below stop the case either way.
        Common::SmartPtr<Iterator> it(dynamic_cast<Iterator*>(data->openIterator(nullptr, blockSize, version, status)));
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, status.flags);
        CPPUNIT_ASSERT(it);
        return it;
    }
    Common::SmartPtr<Iterator> openFilteredIterator(const Common::SmartPtr<Data>& data, const RAPI::Filter& filter,
                                                    RAPI::Status& status)
    {
        // Both are local, so the caller does not see what the call makes of them and has to ask
        // the iterator for its block size.
        int blockSize = 100;
        int version = -1;
        // May be null. Nothing is asserted here, because some cases expect the refusal and check
        // the status themselves.
        return Common::SmartPtr<Iterator>(
            dynamic_cast<Iterator*>(data->openFilteredIterator(nullptr, filter, blockSize, version, status)));
    }
    Common::SmartPtr<Data> openView(const Common::SmartPtr<Data>& data, const RAPI::Filter& filter,
                                    RAPI::Status& status)
    {
        // m_CallBack1 is the view's callback from the start. As above, a refusal gives a null
        // pointer and leaves the reason in status.
        return Common::SmartPtr<Data>(dynamic_cast<Data*>(data->openDataView(filter, m_CallBack1.get(), status)));
    }

    std::string changedNames()
    {
        std::vector<RAPI::DataChange> data;
        std::vector<std::string> spaces;
        RAPI::Status status;
        // Fetching the changes also clears them, so a call whose result is ignored serves to start
        // from a clean report.
        m_Session->getChanged(data, spaces, status);
        std::string joined;
        // Names are kept in the order of the report, each followed by a blank: "S SubSub " stands
        // for two changes.
        for (const RAPI::DataChange& change : data)
            joined += change.DataName + " ";
        return joined;
    }

    // Two receivers let a case keep answers apart, for example confirmations in one and set
    // elements in the other. Which one an object reports to is decided by its latest initData or
    // initSetData.
    Common::SmartPtr<DataCallback> m_CallBack1;
    Common::SmartPtr<DataCallback> m_CallBack2;
    // The root set S with the elements 2 to 10001, fetched anew for each case.
    Common::SmartPtr<Data> m_Set;
    // The two-index double parameter P over S, writable, with 3.0 at (5, 5) and 5.0 at (7, 7)
    // until a case changes it.
    Common::SmartPtr<Data> m_Parameter;
};

void UnitTest::registerDataTest()
{
    // Makes the suite known under the name "DataTest"; its cases are the ones listed at the top of
    // the class.
    selftest::registerSuite<DataTest>("DataTest");
}

} // namespace q7rapilib
