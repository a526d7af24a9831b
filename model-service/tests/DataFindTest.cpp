// Values found by their tuples in parameters of every kind: hits, defaults and refused tuples.
#include "DataFixture.h"
#include "ServiceSuites.h"

#include "selftest/SuiteRegistry.h"

#include <cppunit/extensions/HelperMacros.h>

namespace q7rapilib {

// Searches parameters of five value kinds by tuple through Data::find and checks the returned
// bool, the status flags and the type code in the value record. find returns true when the stored
// value differs from the default; false stands for a default as well as a refused tuple, and the
// flags tell these two apart. Four tests run a table through checkFinds and then read exact values
// with find directly; the boolean test makes its calls itself, because its object comes from
// booleanView.
class DataFindTest : public DataFixture
{
    CPPUNIT_TEST_SUITE(DataFindTest);
    CPPUNIT_TEST(testFindDouble);
    CPPUNIT_TEST(testFindInt);
    CPPUNIT_TEST(testFindElement);
    CPPUNIT_TEST(testFindString);
    CPPUNIT_TEST(testFindBoolean);
    CPPUNIT_TEST_SUITE_END();

public:
    // One search and its expected outcome: differs is what find must return, flags what it must
    // leave in a fresh status.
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
            // Both are new for each case: a raised flag would stay set, and a type code left by
            // the case before could hide one that was not written.
            RAPI::Status found;
            RAPI::Valuerecord val;
            // Labels a failing case, so {9, 5} on P gives "P at 2:9"; the condition keeps tuple[0]
            // from being read on an empty tuple.
            const std::string where = std::string(name) + " at " + std::to_string(entry.tuple.size()) +
                                      (entry.tuple.empty() ? "" : ":" + std::to_string(entry.tuple[0]));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(where, entry.differs, data->find(entry.tuple, val, found));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(where, entry.flags, found.flags);
            // Refused tuples of the right length are checked too: {1, 5} on P must raise the flag
            // and still set type 1, while for {5} the result and the flags are enough.
            if (entry.tuple.size() == static_cast<size_t>(data->getDimension()))
                CPPUNIT_ASSERT_EQUAL_MESSAGE(where, code, val.type);
        }
    }

    void testFindDouble()
    {
        // clang-format off
        checkFinds("P", DoubleMultiDimensional, 1,
                   {{{9, 5}, false, RAPI_OK}, {{5, 5}, true, RAPI_OK}, {{4, 5}, false, RAPI_OK},
                    {{1, 5}, false, RAPI_ERROR}, {{5}, false, RAPI_ERROR}, {{}, false, RAPI_ERROR},
                    {{5, 5, 5}, false, RAPI_ERROR}});
        // clang-format on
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
        checkFinds("IntP", IntMultiDimensional, 2,
                   {{{9, 5}, false, RAPI_OK}, {{5, 5}, true, RAPI_OK}, {{1, 5}, false, RAPI_ERROR}});
        RAPI::Status status;
        RAPI::Valuerecord val;
        CPPUNIT_ASSERT(getData("IntP", IntMultiDimensional, status)->find({5, 5}, val, status));
        CPPUNIT_ASSERT_EQUAL(3, val.ival);
    }

    void testFindElement()
    {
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
        // val still holds the long string found at 10, so this also checks that a default
        // overwrites what an earlier hit left in the record.
        CPPUNIT_ASSERT(!strings->find({6}, val, status));
        CPPUNIT_ASSERT_EQUAL(std::string(), val.sval);
    }

    void testFindBoolean()
    {
        RAPI::Status status;
        Common::SmartPtr<Data> plain = getData("BoolPar", AnyMultiDimensional, status);
        Common::SmartPtr<Data> boolean = booleanView(plain, BoolMultiDimensional);
        RAPI::Valuerecord val;
        CPPUNIT_ASSERT(boolean->find({3}, val, status));
        CPPUNIT_ASSERT_EQUAL(4, val.type);
        CPPUNIT_ASSERT_EQUAL(1, val.ival);
        // The default is searched before the refused tuple because both calls share status: once
        // {1} has raised the flag, the check for RAPI_OK could no longer pass.
        CPPUNIT_ASSERT(!boolean->find({5}, val, status));
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, status.flags);
        CPPUNIT_ASSERT(!boolean->find({1}, val, status));
        CPPUNIT_ASSERT_EQUAL(RAPI_ERROR, status.flags);
    }
};

void UnitTest::registerDataFindTest()
{
    selftest::registerSuite<DataFindTest>("DataFindTest");
}

} // namespace q7rapilib
