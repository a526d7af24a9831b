// The data objects' shape, counts, range, emptying and closing, and the kinds engine identifiers
// are given.
#include "DataFixture.h"
#include "ServiceSuites.h"

#include "q7ifc/VelmoBase.h"

#include "selftest/SuiteRegistry.h"

#include <cppunit/extensions/HelperMacros.h>

#include <cstring>
#include <future>

namespace q7rapilib {

namespace {

// An engine that knows one identifier, handle 1, with the attributes a case gives it.
class AttributeVelmo : public q7ifc::VelmoBase
{
public:
    // The handle is ignored here and in the overrides below, so identifier 1 and the root set 2
    // that AttributeRootDomain names get the same answers. The attribute under test comes from the
    // members alone.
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
        roots[0] = 2;
        return 1;
    }
    // The root set's name as the engine tells it: Length counts the terminating zero.
    int AttributeName(int, q7ifc::StringRecord* name) override
    {
        // Length is the room for the copy on entry and the needed size on return, so the copy must
        // read it before the next line overwrites it. For "Integers" the returned size is 9, even
        // if the copy was cut short.
        std::strncpy(name->String, m_RootName, static_cast<size_t>(name->Length));
        name->Length = static_cast<int>(std::strlen(m_RootName)) + 1;
        return 1;
    }

    int m_Type = 0;
    int m_Storage = 0;
    int m_Dimension = 0;
    const char* m_RootName = "";
};

} // namespace

// The cases work on the set m_Set, the parameter m_Parameter, two callbacks and the session, all
// inherited from the fixture. Most cases pass one status through several calls and check its flags
// at the end.
class DataShapeTest : public DataFixture
{
    CPPUNIT_TEST_SUITE(DataShapeTest);
    CPPUNIT_TEST(testinit);
    CPPUNIT_TEST(testCard);
    CPPUNIT_TEST(testgetRange);
    CPPUNIT_TEST(testEmpty);
    CPPUNIT_TEST(testCloseWhileGettingChanges);
    CPPUNIT_TEST(testCloseDataAndSession);
    CPPUNIT_TEST(testEngineClosed);
    CPPUNIT_TEST(testIteratorBlockSize);
    CPPUNIT_TEST(testKindsOfEngineIdentifiers);
    CPPUNIT_TEST_SUITE_END();

public:
    void testinit()
    {
        RAPI::Status status;
        const RAPI::SetDataInfo root = m_Set->initSetData(m_CallBack1.get(), status);
        CPPUNIT_ASSERT_EQUAL(std::string(""), root.ParentSet);
        CPPUNIT_ASSERT(!root.ReadOnly);
        Common::SmartPtr<Data> subset = getData("SubS", SubsetType, status);
        const RAPI::SetDataInfo sub = subset->initSetData(m_CallBack2.get(), status);
        CPPUNIT_ASSERT_EQUAL(std::string("S"), sub.ParentSet);

        // initData also describes a set: one index, whose root set and domain set are both the
        // parent "S".
        const RAPI::DataInfo subsetShape = subset->initData(m_CallBack1.get(), status);
        CPPUNIT_ASSERT_EQUAL(1, subsetShape.Dimension);
        CPPUNIT_ASSERT(subsetShape.RootSets == std::vector<std::string>{"S"});
        CPPUNIT_ASSERT(subsetShape.DomainSets == std::vector<std::string>{"S"});

        const RAPI::DataInfo shape = m_Parameter->initData(m_CallBack1.get(), status);
        CPPUNIT_ASSERT_EQUAL(2, shape.Dimension);
        CPPUNIT_ASSERT((shape.RootSets == std::vector<std::string>{"S", "S"}));
        CPPUNIT_ASSERT((shape.DomainSets == std::vector<std::string>{"S", "S"}));
        CPPUNIT_ASSERT(!shape.ReadOnly);
        CPPUNIT_ASSERT(!m_Parameter->isReadOnly());

        Common::SmartPtr<Data> readOnly = getData("ConstP", DoubleMultiDimensional, status);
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
        // Checked before the next call, because asking the set for its range puts an error into
        // this same status.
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
        // The subset must hold something first, or the count of 0 below would prove nothing about
        // empty.
        CPPUNIT_ASSERT(subset->getCardinality(status) > 0);
        subset->empty(status);
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, status.flags);
        CPPUNIT_ASSERT_EQUAL(0, subset->getCardinality(status));
        // changedNames puts a blank after each name, hence "SubSub " for one change. The report
        // uses the change up, so the second call has nothing left to tell.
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
            // The lambda holds its own counted reference to the parameter, so the object lives as
            // long as the closing thread needs it. Repeating the race for 20 rounds gives the two
            // threads a chance to meet in different orders.
            std::future<void> close = std::async(std::launch::async, [parameter] { parameter->close(); });
            CPPUNIT_ASSERT(finishes(changes) && finishes(close));
            // -2 is the handle a data object answers with once it is closed.
            CPPUNIT_ASSERT_EQUAL(-2, parameter->getHandle());
        }
    }

    void testCloseDataAndSession()
    {
        RAPI::Status status;
        // Set before the closes start, so the flag is already true if a failed assertion in
        // closeAtOnce leaves the case early.
        m_ProjectClosed = true;
        closeAtOnce({closable(m_Set), closable(m_Parameter), closable(getData("D", AnyDataType, status)),
                     closable(getData("Factor", AnyDataType, status))},
                    [this] { m_Session->closeProject(); });
    }

    void testEngineClosed()
    {
        // The project goes first while the data objects stay. Each call after it must return a
        // neutral answer and leave the status without an error or a message: -1 for the count, 16
        // NULs for the range.
        m_Session->closeProject();
        m_ProjectClosed = true;
        RAPI::Status status;
        CPPUNIT_ASSERT_EQUAL(-1, m_Parameter->getCardinality(status));
        CPPUNIT_ASSERT_EQUAL(std::string(16, '\0'), m_Parameter->getRange(status));
        m_Parameter->empty(status);
        const RAPI::DataInfo shape = m_Parameter->initData(m_CallBack1.get(), status);
        // The dimension is still known after the close, while the names of the root and domain
        // sets come back as empty lists.
        CPPUNIT_ASSERT_EQUAL(2, shape.Dimension);
        CPPUNIT_ASSERT(shape.RootSets.empty() && shape.DomainSets.empty());
        const RAPI::SetDataInfo set = m_Set->initSetData(m_CallBack1.get(), status);
        CPPUNIT_ASSERT(set.ParentSet.empty());
        m_Set->close();
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, status.flags);
        CPPUNIT_ASSERT(status.messages.empty());
    }

    void testIteratorBlockSize()
    {
        // The expected sizes behave like the transmit limit divided by the bytes of one entry,
        // rounded down. P matches 16 bytes, two 4-byte indices and an 8-byte double: 10000 / 16 =
        // 625. SpStrings matches 12: 10000 / 12 = 833. A limit of 4 is smaller than an entry of P,
        // yet the block size stays at 1.
        const struct
        {
            const char* name;
            int maxTransmitSize;
            int blockSize;
            // clang-format off
        } cases[] = {{"P", 10000, 625},       {"BoolPar", 10000, 1250}, {"S", 10000, 3333}, {"Factor", 10000, 1250},
                     {"IntScalar", 10000, 2500}, {"SpStrings", 10000, 833}, {"P", 4, 1},       {"S", 4, 1},
                     {"Factor", 4, 1}};
        // clang-format on
        for (const auto& c : cases)
        {
            setMaxTransmitSize(c.maxTransmitSize);
            RAPI::Status status;
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, c.blockSize,
                                         getData(c.name, AnyDataType, status)->getIteratorBlockSize());
        }
        // Kinds the test project never yields: a boolean parameter counts no value bytes.
        setMaxTransmitSize(10000);
        Common::SmartPtr<Data> booleans(
            new Data("B", nullptr, 0, 1, 0, BoolMultiDimensional, m_Session->getEngineLock(), m_Session.get()));
        CPPUNIT_ASSERT_EQUAL(3333, booleans->getIteratorBlockSize());
        // Close to the top of a 32-bit int, which ends at 2147483647. The expected 500000000 is a
        // quarter of it, so the calculation must not overflow on the way.
        setMaxTransmitSize(2000000000);
        Common::SmartPtr<Data> wide(
            new Data("W", nullptr, 0, 0, 0, BoolScalar, m_Session->getEngineLock(), m_Session.get()));
        CPPUNIT_ASSERT_EQUAL(500000000, wide->getIteratorBlockSize());
    }

    void testKindsOfEngineIdentifiers()
    {
        // For types 30 and 40 the storage picks double, integer or element, and a dimension of 0
        // picks the scalar kind. Sets answer dimension 1 although the engine says 0. Only the
        // exact root name "Integers" makes an integer subset: one character more or less leaves a
        // plain subset.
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
            AttributeVelmo engine;
            engine.m_Type = c.type;
            engine.m_Storage = c.storage;
            engine.m_Dimension = c.dimension;
            engine.m_RootName = c.rootName;
            // 99 is no expected result, so a dimension that getDataType leaves unwritten fails the
            // comparison, also for the unknown type 60, which must give -1.
            int dimension = 99;
            CPPUNIT_ASSERT_EQUAL_MESSAGE(std::to_string(c.type), c.kind, getDataType(&engine, 1, dimension));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(std::to_string(c.type), c.kindDimension, dimension);
        }
    }
};

void UnitTest::registerDataShapeTest()
{
    selftest::registerSuite<DataShapeTest>("DataShapeTest");
}

} // namespace q7rapilib
