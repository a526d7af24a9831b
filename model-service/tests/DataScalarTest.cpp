// Scalars of every kind read and written, and the compact form their values travel in.
#include "DataFixture.h"
#include "ServiceSuites.h"

#include "q7rapilib/ErrorHandling.h"
#include "zidltest/FieldPacket.h"

#include "RAPI/rapiIds.h"

#include "selftest/SuiteRegistry.h"

#include <cppunit/extensions/HelperMacros.h>

namespace q7rapilib {

// Reads scalars through initScalar and find, writes them through setScalarValue and reads them
// back. The record's type code selects the member that holds the value: 1 is a double in dval, 2
// an integer, 3 an element and 4 a boolean, all three in ival, and 5 a string in sval. Most tests
// open their scalar with initScalarOf and pass its status on from call to call; as a raised flag
// stays set, a final check for RAPI_OK covers the calls before it. The last test sends the same
// operations as packets through the Invoke methods and looks at the reply text.
class DataScalarTest : public DataFixture
{
    CPPUNIT_TEST_SUITE(DataScalarTest);
    CPPUNIT_TEST(testScalar);
    CPPUNIT_TEST(testScalarInteger);
    CPPUNIT_TEST(testScalarElement);
    CPPUNIT_TEST(testScalarString);
    CPPUNIT_TEST(testScalarRO);
    CPPUNIT_TEST(testScalarBoolAndUnknownKinds);
    CPPUNIT_TEST(testValuesTravelCompact);
    CPPUNIT_TEST_SUITE_END();

public:
    // A double scalar of value 1.0 over the default 0.0: read, written, and written back to the
    // default; the stored version stays behind a successful write so the change is reported.
    void testScalar()
    {
        ScalarAnswer answer = initScalarOf("Factor", DoubleScalar, false);
        // The names below are references into answer, so they stay valid only as long as it does,
        // and later calls change the status held there.
        RAPI::Status& status = answer.status;
        Common::SmartPtr<Data> factor = answer.data;
        RAPI::Valuerecord& defvalue = answer.defvalue;
        RAPI::Valuerecord& val = answer.val;
        bool readOnly = false;
        CPPUNIT_ASSERT_EQUAL(1, defvalue.type);
        CPPUNIT_ASSERT_EQUAL(0.0, defvalue.dval);
        CPPUNIT_ASSERT_EQUAL(1, val.type);
        CPPUNIT_ASSERT_EQUAL(1.0, val.dval);
        CPPUNIT_ASSERT(factor->find({}, val, status));

        const int versionBefore = factor->getDataVersion();
        factor->setScalarValue(RAPI::Value(7.5), status);
        CPPUNIT_ASSERT_EQUAL(versionBefore, factor->getDataVersion());
        CPPUNIT_ASSERT(changedNames().find("Factor") != std::string::npos);
        RAPI::Valuerecord read;
        // A scalar ignores the tuple it is searched with.
        CPPUNIT_ASSERT(factor->find({4, 4, 4}, read, status));
        CPPUNIT_ASSERT_EQUAL(7.5, read.dval);
        // Writing the default's own value makes find return false, as for a scalar that was never
        // changed; the type code and the clear flags show that this is an answer and not a
        // refusal.
        factor->setScalarValue(RAPI::Value(0.0), status);
        CPPUNIT_ASSERT(!factor->find({}, read, status));
        CPPUNIT_ASSERT_EQUAL(1, read.type);
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, status.flags);

        // A value without a known code never reaches the engine.
        for (int code : {0, 6, -1})
        {
            // The codes tried lie just outside the known range of 1 to 5, on both sides, and below
            // zero. A new status for each keeps the count at exactly one message.
            RAPI::Status refused;
            RAPI::Valuerecord bad;
            bad.type = code;
            factor->setScalarValue(bad, refused);
            CPPUNIT_ASSERT_EQUAL(RAPI_ERROR, refused.flags);
            CPPUNIT_ASSERT_EQUAL(size_t(1), refused.messages.size());
            CPPUNIT_ASSERT_EQUAL(8, refused.messages[0].code);
            CPPUNIT_ASSERT_EQUAL(std::string("Data Factor: error 0: value has no type"), refused.messages[0].message);
        }
        // The scalar still reads as its default 0.0 after the three refusals, and status was not
        // touched by them.
        CPPUNIT_ASSERT(!factor->find({}, read, status));

        // A status that arrives with its flag set: nothing is read, and a write brings the
        // stored version up to date even though the write itself succeeds.
        RAPI::Status failed;
        setError(failed, 0, "Test", "x", "earlier", VelmoBadRequest);
        RAPI::Valuerecord untouched;
        untouched.dval = 42.0;
        // One record serves as both default and value: type 0 and the 42.0 set above would change
        // if initScalar wrote to either argument.
        factor->initScalar(untouched, untouched, readOnly, failed);
        CPPUNIT_ASSERT_EQUAL(0, untouched.type);
        CPPUNIT_ASSERT_EQUAL(42.0, untouched.dval);
        // The same call with a clear status left the version at versionBefore; the flag raised
        // beforehand is what makes it move here.
        factor->setScalarValue(RAPI::Value(2.0), failed);
        CPPUNIT_ASSERT(factor->getDataVersion() > versionBefore);
    }

    void testScalarInteger()
    {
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
        // Zero is the default asserted above, so the write succeeds and find still returns false.
        scalar->setScalarValue(zero, status);
        CPPUNIT_ASSERT(!scalar->find({}, read, status));
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, status.flags);
    }

    void testScalarElement()
    {
        RAPI::Status status;
        Common::SmartPtr<Data> scalar = getData("EpScalar", ElementScalar, status);
        RAPI::Valuerecord read;
        // find works on a scalar that has not been through initScalar; the element 5 arrives in
        // ival under type 3.
        CPPUNIT_ASSERT(scalar->find({}, read, status));
        CPPUNIT_ASSERT_EQUAL(3, read.type);
        CPPUNIT_ASSERT_EQUAL(5, read.ival);
        RAPI::Value element;
        element.setElement(3);
        scalar->setScalarValue(element, status);
        CPPUNIT_ASSERT(scalar->find({}, read, status));
        CPPUNIT_ASSERT_EQUAL(3, read.ival);
        // Element 0 puts the scalar back to its default: find returns false with ival 0, and the
        // flags stay clear.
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
        // These 56 characters do not fit in 16 bytes, which is what forces the larger buffer.
        const std::string initial("This is the initial value of the scalar string parameter");
        CPPUNIT_ASSERT_EQUAL(5, defvalue.type);
        CPPUNIT_ASSERT_EQUAL(std::string(), defvalue.sval);
        CPPUNIT_ASSERT_EQUAL(5, val.type);
        CPPUNIT_ASSERT_EQUAL(initial, val.sval);
        RAPI::Valuerecord read;
        // The record starts with 100 characters, more than the 56 to be read, so a find that only
        // wrote over the front would leave a tail of x and fail the comparison.
        read.sval = std::string(100, 'x');
        CPPUNIT_ASSERT(scalar->find({}, read, status));
        CPPUNIT_ASSERT_EQUAL(initial, read.sval);
        // A shorter text after a longer one: nothing of the old 56 characters may follow the five
        // new ones.
        scalar->setScalarValue(RAPI::Value("short"), status);
        CPPUNIT_ASSERT(scalar->find({}, read, status));
        CPPUNIT_ASSERT_EQUAL(std::string("short"), read.sval);
        scalar->setScalarValue(RAPI::Value(""), status);
        CPPUNIT_ASSERT(!scalar->find({}, read, status));
        CPPUNIT_ASSERT_EQUAL(std::string(), read.sval);
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, status.flags);
    }

    void testScalarRO()
    {
        // Here initScalarOf sends readOnly as false and expects true back, the reverse of the
        // writable scalars.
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
        Common::SmartPtr<Data> boolean = booleanView(plain, BoolScalar);
        CPPUNIT_ASSERT(boolean);
        RAPI::Valuerecord defvalue, val;
        bool readOnly = true;
        boolean->initScalar(defvalue, val, readOnly, status);
        // A boolean travels in ival as 1 or 0, and type 4 is what sets it apart from an integer.
        CPPUNIT_ASSERT_EQUAL(4, val.type);
        CPPUNIT_ASSERT_EQUAL(1, val.ival);
        CPPUNIT_ASSERT_EQUAL(4, defvalue.type);
        RAPI::Value no;
        no.setBool(false);
        // False is the default here, so find returns false for it while the flags stay clear.
        boolean->setScalarValue(no, status);
        CPPUNIT_ASSERT(!boolean->find({}, val, status));
        CPPUNIT_ASSERT_EQUAL(0, val.ival);
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, status.flags);

        for (int code : {5, 0, 9})
        {
            RAPI::Valuerecord setDefault, setValue;
            setDefault.type = code;
            // Type 7 and the text are markers: they belong to no known kind, so a write to the
            // value by initScalar would show.
            setValue.type = 7;
            setValue.sval = "kept";
            m_Set->initScalar(setDefault, setValue, readOnly, status);
            CPPUNIT_ASSERT_EQUAL(code, setDefault.type);
            CPPUNIT_ASSERT_EQUAL(7, setValue.type);
            CPPUNIT_ASSERT_EQUAL(std::string("kept"), setValue.sval);
        }
        RAPI::Valuerecord setDefault;
        setDefault.type = 2;
        m_Set->initScalar(setDefault, setDefault, readOnly, status);
        CPPUNIT_ASSERT_EQUAL(2, setDefault.type);
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, status.flags);
    }

    // Through the skeleton: the value arguments carry the type and only the member it selects.
    void testValuesTravelCompact()
    {
        RAPI::Status status;
        Common::SmartPtr<Data> scalar = getData("IntScalar", IntScalar, status);
        zidltest::FieldPacket request;
        // The numbers in the inserts are argument positions in the scope just entered: default,
        // value, readOnly, then status.
        request.enterScope(RAPI::DataIds::Method::initScalar::InArg::Names);
        request.insertRecord(0, RAPI::Value());
        request.insertRecord(1, RAPI::Value());
        request.insertBool(2, true);
        request.insertRecord(3, RAPI::Status());
        request.leaveScope();
        zidltest::FieldPacket reply;
        scalar->initScalarInvoke(request, reply);
        const std::string initText = reply.text();
        // The reply must begin with this text, so the order of the fields is checked as well as
        // their values; readOnly went in as true and comes back false.
        CPPUNIT_ASSERT_MESSAGE(initText, initText.find("defvalue.type=2, defvalue.ival=0, val.type=2, val.ival=3, "
                                                       "readOnly=false") == 0);
        CPPUNIT_ASSERT_MESSAGE(initText, initText.find("dval") == std::string::npos &&
                                             initText.find("sval") == std::string::npos);

        zidltest::FieldPacket findRequest;
        findRequest.enterScope(RAPI::DataIds::Method::find::InArg::Names);
        findRequest.insertIntSequence(0, std::vector<int>{5, 5});
        // The value sent in is a string on purpose. The reply must hold the double 3 and no sval,
        // which shows that nothing of the caller's record is sent back.
        findRequest.insertRecord(1, RAPI::Value("ignored"));
        findRequest.insertRecord(2, RAPI::Status());
        findRequest.leaveScope();
        zidltest::FieldPacket findReply;
        m_Parameter->findInvoke(findRequest, findReply);
        const std::string findText = findReply.text();
        CPPUNIT_ASSERT_MESSAGE(findText, findText.find("val.type=1, val.dval=3") == 0);
        CPPUNIT_ASSERT_MESSAGE(findText, findText.find("ival") == std::string::npos &&
                                             findText.find("sval") == std::string::npos);
        CPPUNIT_ASSERT_MESSAGE(findText, findText.find("returnValue=true") != std::string::npos);

        zidltest::FieldPacket setRequest;
        setRequest.enterScope(RAPI::DataIds::Method::setScalarValue::InArg::Names);
        RAPI::Value nine;
        nine.setInt(9);
        setRequest.insertRecord(0, nine);
        setRequest.insertRecord(1, RAPI::Status());
        setRequest.leaveScope();
        zidltest::FieldPacket setReply;
        // The reply is not examined; the proof of the write is the direct find below, which must
        // read 9 from the same object.
        scalar->setScalarValueInvoke(setRequest, setReply);
        RAPI::Valuerecord read;
        CPPUNIT_ASSERT(scalar->find({}, read, status));
        CPPUNIT_ASSERT_EQUAL(9, read.ival);
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, status.flags);
    }

private:
    // What initScalarOf hands back, with the status so that a test can go on using it. The tests
    // above may use the type before this point because member function bodies are compiled as if
    // the class were complete.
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
        // Sending the opposite makes the check below meaningful: for Factor, true goes in and
        // false must come out, so an initScalar that left the argument alone would fail.
        answer.readOnly = !expectedReadOnly;
        // The status from getData is passed on unchanged; a flag raised there would still be set
        // at the check that follows.
        answer.data->initScalar(answer.defvalue, answer.val, answer.readOnly, answer.status);
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, answer.status.flags);
        CPPUNIT_ASSERT_EQUAL(expectedReadOnly, answer.readOnly);
        return answer;
    }
};

// Defined in this file because the suite class is declared here and in no header.
void UnitTest::registerDataScalarTest()
{
    selftest::registerSuite<DataScalarTest>("DataScalarTest");
}

} // namespace q7rapilib
