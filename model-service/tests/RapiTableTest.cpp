// Version tags, activation log names, method ids and name tables of the remote model protocol.
#include "EngineSuites.h"

#include "Common/SmartPtr.h"
#include "RAPI/rapiRecorder.h"
#include "selftest/SuiteRegistry.h"
#include "zidltest/Samples.h"

#include <cppunit/extensions/HelperMacros.h>

#include <stdexcept>
#include <string>
#include <vector>

using Common::SmartPtr;

namespace {

using zidltest::namesOf;

// One recorder seen through two interfaces. Only skeleton owns it; object is a plain pointer to
// the same recorder and is valid just as long as skeleton, or a copy of it, holds on.
struct Servant
{
    SmartPtr<ZERB::ISkeletonObject> skeleton;
    ZERB::IObject* object;
};

// Converts the new recorder to both interfaces while its concrete type is still known, so the
// tests need no cast from one interface to the other.
template <typename Recorder>
Servant servant()
{
    Recorder* recorder = new Recorder();
    return {SmartPtr<ZERB::ISkeletonObject>(recorder), recorder};
}

class RapiTableTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(RapiTableTest);
    CPPUNIT_TEST(testVersionTagsAndLogNames);
    CPPUNIT_TEST(testMethodIds);
    CPPUNIT_TEST(testArgumentNameTables);
    CPPUNIT_TEST_SUITE_END();

public:
    void testVersionTagsAndLogNames()
    {
        // The table holds its servants by value, which keeps the recorders alive through the loop
        // below.
        const struct
        {
            Servant servant;
            const wchar_t* tag;
            const char* logName;
        } cases[] = {
            {servant<RAPI::ServerRecorder>(), L"f0f0e164b7f345f06af6264ff4b1d00873d189d8", "Server"},
            {servant<RAPI::SessionRecorder>(), L"fbebc0e174d757a7a19dbf568b9978950598cf2e", "Session"},
            {servant<RAPI::SessionCallbackRecorder>(), L"6f3da30f61c3b400a117fa576ba487a6eb77b938", "SessionCallback"},
            {servant<RAPI::ElementSpaceRecorder>(), L"a3c71aeb3ba6f8fc81b3e66454d8340aef18ec0d", "ElementSpace"},
            {servant<RAPI::ElementSpaceCallBackRecorder>(), L"5fb9c88039677b45444692925780d8eb477e381b",
             "ElementSpaceCallBack"},
            {servant<RAPI::ProcedureRecorder>(), L"df961b9e39484bb4c087f21751f90146dc6e98d8", "Procedure"},
            {servant<RAPI::ProcedureCallBackRecorder>(), L"43976182e559804098fac6c9b5456e7c26b9ad5e",
             "ProcedureCallBack"},
            {servant<RAPI::DataRecorder>(), L"6872250729e9bed603769f2c0458a8d5c7d455bc", "Data"},
            {servant<RAPI::DataCallBackRecorder>(), L"e495be9edd7bcd89023cc49dcc2c659b1a9426be", "DataCallBack"},
            {servant<RAPI::IteratorRecorder>(), L"f064cb62215db4cc06d1c31642b0b559f56eb221", "Iterator"},
            {servant<RAPI::IteratorCallBackRecorder>(), L"66de61c7ba200953161ef13e4cbf9eb4a1b587f0",
             "IteratorCallBack"},
        };
        for (const auto& c : cases)
        {
            CPPUNIT_ASSERT_EQUAL(std::string(c.logName), std::string(c.servant.skeleton->getActivateLogName()));
            // CPPUNIT_ASSERT_EQUAL would have to print both values to a narrow stream, which wide
            // strings don't support, so the log name tells which row failed.
            CPPUNIT_ASSERT_MESSAGE(c.logName, c.servant.object->getVersion() == c.tag);
            // Ids 0 and 1 mean the same two methods in all eleven interfaces, so an interface's
            // own methods come after them: createSession of the server has id 2.
            CPPUNIT_ASSERT_EQUAL(0, c.servant.skeleton->getMethodId("heartbeat"));
            CPPUNIT_ASSERT_EQUAL(1, c.servant.skeleton->getMethodId("getVersion"));
            CPPUNIT_ASSERT_EQUAL(0, c.servant.object->getLocalObjectId()); // until activated
        }
        // The constant in the interface has to match the tag its recorder reports in the first
        // row; a new tag must be entered in both places.
        CPPUNIT_ASSERT(RAPI::IServer::VersionString == std::wstring(L"f0f0e164b7f345f06af6264ff4b1d00873d189d8"));
    }

    void testMethodIds()
    {
        // Named locals, because the rows below refer to these servants instead of owning them.
        const Servant data = servant<RAPI::DataRecorder>();
        const Servant procedure = servant<RAPI::ProcedureRecorder>();
        const Servant iterator = servant<RAPI::IteratorRecorder>();
        const Servant session = servant<RAPI::SessionRecorder>();
        const Servant server = servant<RAPI::ServerRecorder>();
        const Servant callback = servant<RAPI::SessionCallbackRecorder>();
        // Ids belong to one interface: "close" is 20, 6, 5 or 8 depending on the servant, and the
        // server has none. The -1 rows show that a name must match exactly: an empty name, a
        // capital letter or a trailing blank is not found, nor is "getData", which is a method of
        // the session, on the data servant.
        const struct
        {
            const Servant& servant;
            const char* name;
            // The -1 is only this table's marker; getMethodId reports an unknown name by throwing,
            // not by returning it.
            int id; // -1: not found
        } cases[] = {
            {data, "close", 20},          {procedure, "close", 6},
            {iterator, "close", 5},       {session, "close", 8},
            {server, "createSession", 2}, {data, "openDataView", 19},
            {data, "flushStrings", 16},   {callback, "serverShutdown", 3},
            {session, "getChanged", 6},   {data, "", -1},
            {data, "Close", -1},          {data, "getData", -1},
            {server, "close", -1},        {iterator, "heartbeat ", -1},
        };
        for (const auto& c : cases)
        {
            if (c.id >= 0)
            {
                CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, c.id, c.servant.skeleton->getMethodId(c.name));
                continue;
            }
            try
            {
                c.servant.skeleton->getMethodId(c.name);
                // The failure raised here is a CppUnit::Exception, which is no std::runtime_error,
                // so the handler below lets it through to the test runner.
                CPPUNIT_FAIL(std::string(c.name) + " was found");
            }
            catch (const std::runtime_error& e)
            {
                CPPUNIT_ASSERT_EQUAL(std::string("method name not found"), std::string(e.what()));
            }
        }
        // The constants known at compile time must agree with the lookup by name: 20 is also what
        // the first row expects for "close".
        CPPUNIT_ASSERT_EQUAL(20, RAPI::DataIds::Method::Info::close.id);
        CPPUNIT_ASSERT_EQUAL(std::string("close"), std::string(RAPI::DataIds::Method::Info::close.name));
        CPPUNIT_ASSERT_EQUAL(RAPI::SessionIds::Method::Info::getChanged.id,
                             RAPI::g_mapSessionMethodName.find("getChanged")->id);
    }

    // The vectors compare element by element, so the order of the names is checked as well as
    // their spelling. In the output tables the out parameters come first, then "status", and
    // "returnValue" is last.
    void testArgumentNameTables()
    {
        namespace server = RAPI::ServerIds::Method;
        namespace session = RAPI::SessionIds::Method;
        namespace data = RAPI::DataIds::Method;
        using Names = std::vector<std::string>;
        // "status" travels both ways: it is listed among the inputs here and among the outputs in
        // the next check.
        CPPUNIT_ASSERT(namesOf(server::createSession::InArg::Names) == Names({"apiVersion", "callback", "status"}));
        CPPUNIT_ASSERT(namesOf(server::createSession::OutArg::Names) == Names({"status", "returnValue"}));
        CPPUNIT_ASSERT(namesOf(session::getData::OutArg::Names) == Names({"Name", "type", "status", "returnValue"}));
        CPPUNIT_ASSERT(namesOf(session::getChanged::OutArg::Names) ==
                       Names({"ChangedData", "ChangedElementSpaces", "status"}));
        CPPUNIT_ASSERT(namesOf(data::openIterator::OutArg::Names) ==
                       Names({"blocksize", "dataversion", "status", "returnValue"}));
        CPPUNIT_ASSERT(namesOf(RAPI::IteratorIds::Method::reset::OutArg::Names) == Names({"dataVersion", "status"}));
        CPPUNIT_ASSERT(namesOf(data::empty::OutArg::Names) == Names({"status"}));
        // The empty tables: close has no input names at all, and the callback's serverShutdown
        // returns nothing, not even a status. getVersion is the opposite edge, a return value
        // without a status.
        CPPUNIT_ASSERT(namesOf(data::close::InArg::Names).empty());
        CPPUNIT_ASSERT(namesOf(RAPI::SessionCallbackIds::Method::serverShutdown::OutArg::Names).empty());
        CPPUNIT_ASSERT(namesOf(data::getVersion::OutArg::Names) == Names({"returnValue"}));
    }
};

} // namespace

// Defined outside the unnamed namespace so that other files can call it, while the fixture stays
// local to this one.
void q7ifc::UnitTest::registerRapiTableTest()
{
    selftest::registerSuite<RapiTableTest>("RapiTableTest");
}
