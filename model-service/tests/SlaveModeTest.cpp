// runServer in a model host that this process starts as its master: the master finds "Server", a
// session opens and closes through it, the master ends the slave and runServer returns 0.
#include "ServiceSuites.h"
#include "selftest/ArgumentStartInfo.h"
#include "selftest/CustomTests.h"
#include "selftest/SuiteRegistry.h"
#include "selftest/WaitUntil.h"

#include "RAPI/rapi.h"
#include "RAPI/rapiStub.h"

#include "ZERB/IChildProcess.h"
#include "ZERB/IChildProcessFactory.h"
#include "ZERB/IConfig.h"
#include "ZERB/ICore.h"
#include "ZERB/IObjectRegister.h"

#include "Common/SmartPtr.h"

#include <cppunit/extensions/HelperMacros.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Common::SmartPtr;

// The file is opened anew and read from its start on each call, so this can be polled while
// another process writes the report. A file that does not exist yet gives a failed stream and the
// answer false. The whole line must match.
bool reported(const std::string& reportFile, const std::string& line)
{
    std::ifstream in(reportFile);
    std::string text;
    while (std::getline(in, text))
        if (text == line)
            return true;
    return false;
}

class SlaveModeTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(SlaveModeTest);
    CPPUNIT_TEST_SUITE_ADD_CUSTOM_TESTS(addTestsWhenHosted);
    CPPUNIT_TEST_SUITE_END();

public:
    // The test needs the host program its CTest entry names; in the library's other entry the
    // suite stays empty.
    static void addTestsWhenHosted(TestSuiteBuilderContextType& context)
    {
        // Checked while the suite is built. The test relies on it: it makes a std::string from the
        // same getenv result, which must not be null.
        if (std::getenv("VELMO_TEST_MODEL_HOST"))
            selftest::addCustomTest(context, "testMasterRunsTheServiceAsItsSlave",
                                    &SlaveModeTest::testMasterRunsTheServiceAsItsSlave);
    }

    void testMasterRunsTheServiceAsItsSlave()
    {
        char folder[4096];
        CPPUNIT_ASSERT(getcwd(folder, sizeof folder));
        // An absolute path names the same file in the slave, whatever directory that process works
        // in.
        const std::string reportFile = std::string(folder) + "/slave-host.report";
        // A report left by an earlier run could already hold the awaited line and end the wait too
        // early. The result is ignored because the file may well be missing.
        std::remove(reportFile.c_str());

        const SmartPtr<ZERB::IConfig> config(ZERB::ICore::standardConfig());
        const SmartPtr<ZERB::ICore> master(ZERB::ICore::createInstance(nullptr, config.get()));
        try
        {
            // The model host in slave mode, writing its report to reportFile.
            const SmartPtr<selftest::ArgumentStartInfo> start(
                new selftest::ArgumentStartInfo({std::getenv("VELMO_TEST_MODEL_HOST"), "--slave", reportFile}));
            // Declared outside the inner block, so the slave's handle outlives the server and
            // session references obtained through it.
            const SmartPtr<ZERB::IChildProcess> slave(master->getChildProcessFactory()->createProcess(start.get()));
            {
                const SmartPtr<RAPI::IServer> server(
                    slave->getObjectRegister()->lookupSingleton<RAPI::IServer>("Server"));
                CPPUNIT_ASSERT(server);
                RAPI::Status status;
                const SmartPtr<RAPI::ISession> session(server->createSession("1.0", nullptr, status));
                RAPI::SessionOptions options;
                options.MaxTransmitSize = 10000;
                session->openProject("model", options, status);
                CPPUNIT_ASSERT_EQUAL(0, status.flags);
                session->close(status);
                CPPUNIT_ASSERT_EQUAL(0, status.flags);
            }
            // The references into the slave are released by now; closing it first would leave them
            // pointing into an ended process.
            slave->close();
            CPPUNIT_ASSERT(selftest::waitUntil([&] { return reported(reportFile, "runServer 0"); }, 10000));
        }
        catch (...)
        {
            // Failed CppUnit assertions are exceptions and come through here too: the core is shut
            // down, then the failure goes on to the runner. The report stays on disk in that case.
            master->shutdown(false);
            throw;
        }
        master->shutdown(false);
        std::remove(reportFile.c_str());
    }
};

} // namespace

void q7rapisvc::UnitTest::registerSlaveModeTest()
{
    selftest::registerSuite<SlaveModeTest>("SlaveModeTest");
}
