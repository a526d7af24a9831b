// Master and slave child processes: the master's tables, slaves that register, are found and
// close, and slaves that register late, vanish or lose their master.
#include "CoreHolder.h"
#include "ProcessTestSupport.h"

#include "Common/IProcessStartInfo.h"
#include "Common/ProcessFactory.h"
#include "Common/SmartPtr.h"
#include "ZERB/IChildProcess.h"
#include "ZERB/IChildProcessFactory.h"
#include "ZERB/IObjectRegister.h"
#include "ZERB/IObjectRegistrar.h"
#include "ZERB/ISlaveProcess.h"
#include "ZERB/InternalException.h"
#include "ZERB/InvalidUseException.h"
#include "ZERB/TimeOutException.h"
#include "ZERB/process/ChildProcess.h"
#include "ZERB/process/MasterImpl.h"
#include "selftest/ArgumentStartInfo.h"
#include "selftest/CapturingAppender.h"
#include "selftest/SuiteRegistry.h"
#include "zerbhelper/HelperProbeStub.h"

#include <cppunit/extensions/HelperMacros.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

using Common::SmartPtr;
using selftest::ArgumentStartInfo;
using zerbtest::CoreHolder;

namespace {

// A servant of "Slave" that only stands in the master's table.
class TableSlave : public SlaveMaster::SlaveSkeleton
{
public:
    void terminate() override {}
};

// The program gets its role, the path of its report and then the options. The tests later read
// that report through the folder under the same short name.
SmartPtr<ArgumentStartInfo> slaveStart(const proctest::HelperFolder& folder, const std::string& report,
                                       const std::vector<std::string>& options = {})
{
    std::vector<std::string> arguments = {proctest::slaveProgram(), "slave", folder.path(report)};
    arguments.insert(arguments.end(), options.begin(), options.end());
    return new ArgumentStartInfo(arguments);
}

// The exception's text when call throws E, "" when it returns.
template <class E>
std::string thrownText(const std::function<void()>& call)
{
    try
    {
        call();
    }
    catch (const E& e)
    {
        // Only E is caught. An exception of another type leaves the function and fails the test,
        // so comparing the text checks the type as well.
        return e.what();
    }
    // Differs from the messages the tests expect, so a call that wrongly returns fails the same
    // comparison.
    return "";
}

// libcommon's start, for helpers that no core of this process starts.
class CommonStartInfo : public Common::IProcessStartInfo
{
public:
    // The variables come as a flat list of names and values in turn, so its length must be even.
    CommonStartInfo(std::vector<std::string> arguments, std::vector<std::string> variables)
        : m_arguments(std::move(arguments)), m_variables(std::move(variables))
    {
    }
    size_t getNumberOfArguments() override { return m_arguments.size(); }
    const char* getArgument(size_t i) override { return m_arguments[i].c_str(); }
    // The child is meant to see just the listed variables. The "unset" row of
    // testRunWithoutAReachableMaster depends on this, even when the test's own environment has a
    // master's variables.
    bool getMergeEnvironment() override { return false; }
    size_t getNumberOfEnvVars() override { return m_variables.size() / 2; }
    // Variable i takes the entries 2i and 2i + 1: variable 1 has its name at 2 and its value at 3.
    const char* getEnvVarsKey(size_t i) override { return m_variables[2 * i].c_str(); }
    const char* getEnvVarsVal(size_t i) override { return m_variables[2 * i + 1].c_str(); }
    EnvVarMode getEnvVarsMode(size_t) override { return Set; }

private:
    // The getters give out pointers into these strings, so they stay constant and the object must
    // outlive the use of the pointers.
    const std::vector<std::string> m_arguments;
    const std::vector<std::string> m_variables; // name, value, name, value, ...
};

} // namespace

// Runs helper programs as real child processes and reads what they did from report files in a
// folder each test makes for itself. waitForLine takes the start of a line and gives the whole
// line, and it is also how a test waits for another process to reach a point. The slave's exit
// code tells how it ended: 0 after a close, -2 when its master was lost, -3 when it was given no
// master variables, -4 when its registration was refused.
class ChildProcessTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(ChildProcessTest);
    CPPUNIT_TEST(testMasterTablesDecideRegistrationsAndWaits);
    CPPUNIT_TEST(testSlavesRegisterAreFoundAndCloseWithZero);
    CPPUNIT_TEST(testProgramThatNeverRegistersTimesOutWithTheMastersVariables);
    CPPUNIT_TEST(testLateRegistrationIsRefusedAndTheSlaveLeavesWithMinusFour);
    CPPUNIT_TEST(testCloseTimesOutWhenTheSlaveEndedWithoutUnregistering);
    CPPUNIT_TEST(testKilledMasterIsReportedLostOnce);
    CPPUNIT_TEST(testRunWithoutAReachableMaster);
    CPPUNIT_TEST_SUITE_END();

public:
    void testMasterTablesDecideRegistrationsAndWaits()
    {
        const SmartPtr<ZERB::MasterImpl> master(new ZERB::MasterImpl());
        const SmartPtr<TableSlave> slave(new TableSlave());
        // Lookups and waits below run with the master's lock held. The two lambdas give it up
        // around registerSlave and unregisterSlave, so these are entered without it, as they are
        // from the other thread further down.
        Common::AutoLock guard(master->getLock());
        const auto registering = [&](const wchar_t* id) {
            // Takes the lock again on leaving the lambda, also when registerSlave throws; the
            // lookups that follow a refused registration rely on that.
            Common::AutoUnlock unlocked(master->getLock());
            master->registerSlave(slave.get(), id);
        };
        const auto unregistering = [&](const wchar_t* id) {
            Common::AutoUnlock unlocked(master->getLock());
            master->unregisterSlave(id);
        };
        selftest::LogCapture capture("ZERB.Core.MasterImpl");

        registering(L"a");
        CPPUNIT_ASSERT(master->getSlave(L"a") == slave.get());
        // A timeout of 0 is enough because the slave is already in the table.
        CPPUNIT_ASSERT(master->awaitSlaveRegistered(L"a", 0) == slave.get());
        CPPUNIT_ASSERT_EQUAL(std::string("registerSlave: duplicate id 'a' found"),
                             thrownText<ZERB::InternalException>([&] { registering(L"a"); }));
        // The refused duplicate must not have removed or replaced the first entry.
        CPPUNIT_ASSERT(master->getSlave(L"a") == slave.get());
        // Unregistering an unknown id is no error to the caller; it leaves one warning in the log.
        unregistering(L"b");
        CPPUNIT_ASSERT_EQUAL(
            size_t(1), capture.count(log4cxx::Level::getWarn(), "unregisterSlave: slave with id 'b' was not found"));

        // A wait that timed out refuses the late registration once, then takes the next one.
        const auto begin = std::chrono::steady_clock::now();
        CPPUNIT_ASSERT_EQUAL(std::string("timeout while waiting for child process to register"),
                             thrownText<ZERB::TimeOutException>([&] { master->awaitSlaveRegistered(L"c", 100); }));
        CPPUNIT_ASSERT(std::chrono::steady_clock::now() - begin >= std::chrono::milliseconds(100));
        CPPUNIT_ASSERT_EQUAL(std::string("wait for slave registration was abandoned"),
                             thrownText<ZERB::InternalException>([&] { registering(L"c"); }));
        // The refused registration must leave no entry behind, or the next one would fail as a
        // duplicate.
        CPPUNIT_ASSERT(!master->getSlave(L"c"));
        registering(L"c");
        CPPUNIT_ASSERT(master->getSlave(L"c") == slave.get());

        // Nobody unregisters "c" during this wait. The timeout leaves it registered, which the
        // next wait needs.
        CPPUNIT_ASSERT_EQUAL(std::string("timeout while waiting for child process to unregister"),
                             thrownText<ZERB::TimeOutException>([&] { master->awaitSlaveUnregistered(L"c", 50); }));
        // A registration from another thread ends a wait early.
        std::thread late([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            master->unregisterSlave(L"c");
        });
        // The other thread unregisters "c" after about 50 ms. A wait that ran out would throw, as
        // above, so a plain return shows that the unregistration ended it.
        master->awaitSlaveUnregistered(L"c", 5000);
        late.join();
        CPPUNIT_ASSERT(!master->getSlave(L"c"));
        // The id has bytes outside ASCII, two-byte UTF-8 sequences around a "t", and is refused
        // rather than widened.
        CPPUNIT_ASSERT_THROW(ZERB::MasterImpl::wideSlaveId("\xc3\xa9t\xc3\xa9"), ZERB::InternalException);
    }

    void testSlavesRegisterAreFoundAndCloseWithZero()
    {
        proctest::HelperFolder folder;
        CoreHolder master;
        const SmartPtr<ZERB::IObjectRegistrar> registrar(master->getObjectRegistrar());
        // The master object is not published when the core starts; the first start of a child does
        // that, as the same lookup shows further down.
        CPPUNIT_ASSERT(!registrar->lookupObject("SlaveDriver"));

        // Two starts at once: the second program starts while the first one's wait goes on.
        SmartPtr<ZERB::IChildProcess> children[2];
        // Each thread writes only its own slot of children and failures, and the slots are read
        // after both joins, so no lock is needed.
        std::string failures[2];
        std::thread starts[2];
        for (int i = 0; i < 2; ++i)
            starts[i] = std::thread([&, i] {
                // An exception that left the thread's function would end the whole test program,
                // so its text is kept for the main thread to assert.
                try
                {
                    const SmartPtr<ArgumentStartInfo> info = slaveStart(folder, "slave" + std::to_string(i));
                    children[i] = master->getChildProcessFactory()->createProcess(info.get());
                }
                catch (const std::exception& e)
                {
                    failures[i] = e.what();
                }
            });
        for (std::thread& start : starts)
            start.join();
        // The joined text is empty only if both starts succeeded; otherwise the message shows what
        // failed.
        CPPUNIT_ASSERT_EQUAL(std::string(), failures[0] + failures[1]);
        CPPUNIT_ASSERT(registrar->lookupObject("SlaveDriver"));

        for (int i = 0; i < 2; ++i)
        {
            const std::string report = "slave" + std::to_string(i);
            // The handle names the slave by the id its program was given.
            const std::string procId = folder.waitForLine(report, "procid ").substr(7);
            // The line's first seven characters, "procid ", are cut off, which leaves the bare id.
            CPPUNIT_ASSERT_EQUAL(size_t(36), procId.size());
            // Widening one character at a time is right for ASCII text only, which is enough here
            // because wideSlaveId refuses the non-ASCII id tried above.
            CPPUNIT_ASSERT(dynamic_cast<ZERB::ChildProcess*>(children[i].get())->getId() ==
                           std::wstring(procId.begin(), procId.end()));
            // One master object and one listen service for every start.
            CPPUNIT_ASSERT_EQUAL(folder.waitForLine("slave0", "master "), folder.waitForLine(report, "master "));
            // The register reaches what the slave published, over the connection it registered on.
            ZERB::IObjectRegister* objects = children[i]->getObjectRegister();
            // A second call must give the same register, not a new one.
            CPPUNIT_ASSERT(objects == children[i]->getObjectRegister());
            const SmartPtr<zerbhelper::IHelperProbe> probe(objects->lookupSingleton<zerbhelper::IHelperProbe>("Probe"));
            CPPUNIT_ASSERT(probe);
            // The call is answered in the slave's process. Its process id must match the one in
            // the report, so a handle that reached the other slave would fail here.
            CPPUNIT_ASSERT_EQUAL(folder.pid(report), probe->processId());
        }
        const std::string firstMaster = folder.waitForLine("slave0", "master ");
        CPPUNIT_ASSERT(firstMaster.find(" SlaveDriver") != std::string::npos);

        for (int i = 0; i < 2; ++i)
        {
            const std::string report = "slave" + std::to_string(i);
            children[i]->close();
            // The exit line is awaited before the counts below, so that a deactivate still to come
            // is not missed.
            CPPUNIT_ASSERT_EQUAL(std::string("exit 0"), folder.waitForLine(report, "exit "));
            const std::vector<std::string> lines = folder.lines(report);
            CPPUNIT_ASSERT_EQUAL(size_t(1), folder.count(report, "activate"));
            CPPUNIT_ASSERT_EQUAL(size_t(1), folder.count(report, "deactivate"));
        }

        // The core's shutdown withdraws the master object.
        master->shutdown(false);
        CPPUNIT_ASSERT(!registrar->lookupObject("SlaveDriver"));
    }

    void testProgramThatNeverRegistersTimesOutWithTheMastersVariables()
    {
        proctest::HelperFolder folder;
        // Shortens the wait from the default 30000 ms, as the probe program never registers and
        // the full time has to pass.
        CoreHolder master([](ZERB::IConfig& config) { config.setSlaveRegisterTimeout(300); });
        const SmartPtr<ArgumentStartInfo> info(
            new ArgumentStartInfo({proctest::probeProgram(), folder.path("probe")}, false));
        // The caller sets the master's three variables itself. The start must replace these
        // values, or the probe would report "forged".
        for (const char* name : {"KVR_MASTER_URI", "KVR_MASTER_NAME", "KVR_PROCID"})
            info->addVariable(name, "forged", 1);
        info->addVariable("OWN", "kept", 1);
        CPPUNIT_ASSERT_EQUAL(
            std::string("timeout while waiting for child process to register"), thrownText<ZERB::TimeOutException>([&] {
                // The smart pointer takes charge of a child in case createProcess returns one
                // after all.
                SmartPtr<ZERB::IChildProcess>(master->getChildProcessFactory()->createProcess(info.get()));
            }));
        const proctest::ProbeReport report = folder.probe("probe");
        CPPUNIT_ASSERT_EQUAL(std::string("SlaveDriver"), report.variable("KVR_MASTER_NAME"));
        CPPUNIT_ASSERT_EQUAL(size_t(36), report.variable("KVR_PROCID").size());
        CPPUNIT_ASSERT_MESSAGE(report.variable("KVR_MASTER_URI"),
                               report.variable("KVR_MASTER_URI").rfind("tcp://", 0) == 0);
        CPPUNIT_ASSERT_EQUAL(std::string("kept"), report.variable("OWN"));
        // The master's three variables and OWN: nothing came from the test's own environment, and
        // the forged values added no second entries.
        CPPUNIT_ASSERT_EQUAL(size_t(4), report.environment.size());
        // Just the standard input, output and error; the sockets and files this process has open
        // must not reach the child.
        CPPUNIT_ASSERT(report.descriptors == std::vector<int>({0, 1, 2}));
    }

    void testLateRegistrationIsRefusedAndTheSlaveLeavesWithMinusFour()
    {
        proctest::HelperFolder folder;
        CoreHolder master([](ZERB::IConfig& config) { config.setSlaveRegisterTimeout(300); });
        // The slave registers after about 1500 ms, long after the wait of 300 ms was given up, so
        // it meets the refusal kept for an abandoned wait and exits with -4.
        const SmartPtr<ArgumentStartInfo> info = slaveStart(folder, "late", {"--delay-ms", "1500"});
        const auto begin = std::chrono::steady_clock::now();
        CPPUNIT_ASSERT_EQUAL(
            std::string("timeout while waiting for child process to register"), thrownText<ZERB::TimeOutException>([&] {
                SmartPtr<ZERB::IChildProcess>(master->getChildProcessFactory()->createProcess(info.get()));
            }));
        // The text says the wait ended before the slave's late registration; the ceiling only says
        // it did not hang.
        const auto waited = std::chrono::steady_clock::now() - begin;
        CPPUNIT_ASSERT(waited >= std::chrono::milliseconds(300) && waited < std::chrono::milliseconds(15000));
        CPPUNIT_ASSERT_EQUAL(std::string("exit -4"), folder.waitForLine("late", "exit "));
        // The slave was activated although its registration was refused, and it must be
        // deactivated exactly once before it leaves.
        CPPUNIT_ASSERT_EQUAL(size_t(1), folder.count("late", "activate"));
        CPPUNIT_ASSERT_EQUAL(size_t(1), folder.count("late", "deactivate"));
    }

    void testCloseTimesOutWhenTheSlaveEndedWithoutUnregistering()
    {
        proctest::HelperFolder folder;
        CoreHolder master([](ZERB::IConfig& config) { config.setSlaveUnregisterTimeout(400); });
        // The slave polls its master every 100 ms and ends after a heartbeat, without telling the
        // master.
        const SmartPtr<ArgumentStartInfo> info =
            slaveStart(folder, "vanishing", {"--poll-ms", "100", "--exit-after-heartbeat"});
        const SmartPtr<ZERB::IChildProcess> child(master->getChildProcessFactory()->createProcess(info.get()));
        // Waiting for this line makes sure close is called when the slave is already on its way
        // out.
        CPPUNIT_ASSERT_EQUAL(std::string("vanish"), folder.waitForLine("vanishing", "vanish"));
        const auto begin = std::chrono::steady_clock::now();
        // The end of the process does not count as an unregistration: close waits the full 400 ms
        // and then throws.
        CPPUNIT_ASSERT_EQUAL(std::string("timeout while waiting for child process to unregister"),
                             thrownText<ZERB::TimeOutException>([&] { child->close(); }));
        CPPUNIT_ASSERT(std::chrono::steady_clock::now() - begin >= std::chrono::milliseconds(400));
    }

    void testKilledMasterIsReportedLostOnce()
    {
        proctest::HelperFolder folder;
        // The master has to be a helper process of its own because the test kills it. That helper
        // starts the slave, which is why it gets the report paths of both.
        CommonStartInfo info(
            {proctest::slaveProgram(), "master", folder.path("master"), folder.path("slave"), "--poll-ms", "100"}, {});
        Common::ProcessFactory::createProcess(&info);
        CPPUNIT_ASSERT_EQUAL(std::string("registered"), folder.waitForLine("master", "registered"));
        // A heartbeat must have succeeded before the kill, so that the slave loses a master it had
        // reached.
        CPPUNIT_ASSERT_EQUAL(std::string("heartbeat"), folder.waitForLine("slave", "heartbeat"));
        folder.kill("master");

        CPPUNIT_ASSERT_EQUAL(std::string("exit -2"), folder.waitForLine("slave", "exit "));
        const std::vector<std::string> lines = folder.lines("slave");
        CPPUNIT_ASSERT_EQUAL(size_t(1), folder.count("slave", "heartbeatFail"));
        const auto fail = std::find(lines.begin(), lines.end(), "heartbeatFail");
        // Searching from the failure onwards checks the order: no heartbeat may follow it, while
        // deactivate must.
        CPPUNIT_ASSERT(std::find(fail, lines.end(), "heartbeat") == lines.end());
        CPPUNIT_ASSERT(std::find(fail, lines.end(), "deactivate") != lines.end());
    }

    void testRunWithoutAReachableMaster()
    {
        CoreHolder core;
        CPPUNIT_ASSERT_EQUAL(std::string("ICore::run: argument 'slaveProcess' should not be null"),
                             thrownText<ZERB::InvalidUseException>([&] { core->run(nullptr); }));

        // A master core that publishes nothing under the name, and no master at all.
        proctest::HelperFolder folder;
        // This core can be reached under the URI but publishes no object called "Nobody".
        const std::string uri = core.listen();
        // With a reachable core but an unknown name the slave leaves with 0; without the variables
        // it leaves with -3. Neither slave may be activated.
        const struct
        {
            const char* report;
            std::vector<std::string> variables;
            const char* exit;
        } rows[] = {
            {"nameless", {"KVR_MASTER_URI", uri, "KVR_MASTER_NAME", "Nobody", "KVR_PROCID", "id"}, "exit 0"},
            {"unset", {}, "exit -3"},
        };
        for (const auto& row : rows)
        {
            CommonStartInfo info({proctest::slaveProgram(), "slave", folder.path(row.report)}, row.variables);
            Common::ProcessFactory::createProcess(&info);
            // The count of 0 below proves something only once the process has reported its exit,
            // so this wait comes first.
            CPPUNIT_ASSERT_EQUAL_MESSAGE(row.report, std::string(row.exit), folder.waitForLine(row.report, "exit "));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(row.report, size_t(0), folder.count(row.report, "activate"));
        }
    }
};

SELFTEST_SUITE(ChildProcessTest);
