// Programs started by a core's process manager: what they are started with, failed starts, and a
// client's request joined with the program that registers back for it.
#include "CoreHolder.h"
#include "ProcessTestSupport.h"

#include "Common/SmartPtr.h"
#include "ZERB/IChildProcess.h"
#include "ZERB/IChildProcessFactory.h"
#include "ZERB/IObjectRegister.h"
#include "ZERB/IProcessManager.h"
#include "ZERB/IResolveResult.h"
#include "ZERB/IResourceResolver.h"
#include "ZERB/ISpawnedProcess.h"
#include "ZERB/InternalException.h"
#include "ZERB/InvalidUseException.h"
#include "selftest/ArgumentStartInfo.h"
#include "selftest/CapturingAppender.h"
#include "selftest/SuiteRegistry.h"
#include "zerbhelper/HelperProbeStub.h"

#include <cppunit/extensions/HelperMacros.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

using Common::SmartPtr;
using selftest::ArgumentStartInfo;
using zerbtest::CoreHolder;

namespace {

// Starts the register-back helper for every request and parks the request under its cookie.
class SpawningResolver : public ZERB::IResourceResolver
{
public:
    explicit SpawningResolver(std::string report) : m_report(std::move(report)) {}
    void onResolve(ZERB::ICore* core, net::IChannel* channel, const char*, const std::vector<std::string>& encodings,
                   ZERB::IResolveResult* result) override
    {
        const SmartPtr<ArgumentStartInfo> info(new ArgumentStartInfo({proctest::registerBackProgram(), m_report}));
        const SmartPtr<ZERB::ISpawnedProcess> process = core->getProcessManager()->spawnProcess(info.get());
        result->acceptSpawned(channel, encodings, process.get());
    }

private:
    const std::string m_report;
};

// A descriptor that a started program must not inherit, open while the test runs.
class OpenFile
{
public:
    OpenFile() : m_fd(open("/dev/null", O_RDONLY)) {}
    ~OpenFile() { close(m_fd); }
    int fd() const { return m_fd; }

private:
    const int m_fd;
};

// A description that tells when the last reference to it has gone.
class WatchedStartInfo : public ArgumentStartInfo
{
public:
    WatchedStartInfo(std::vector<std::string> arguments, bool& gone)
        : ArgumentStartInfo(std::move(arguments)), m_gone(gone)
    {
    }
    ~WatchedStartInfo() override { m_gone = true; }

private:
    bool& m_gone;
};

} // namespace

class SpawnedProcessTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(SpawnedProcessTest);
    CPPUNIT_TEST(testProgramGetsTheDescribedStartAndTheCallbackVariablesLast);
    CPPUNIT_TEST(testProgramThatCannotStartFailsAtOnce);
    CPPUNIT_TEST(testRequestIsJoinedWithTheProgramThatRegistersBack);
    CPPUNIT_TEST(testManagerForgetsProcessesWhoseCookiesExpired);
    CPPUNIT_TEST_SUITE_END();

public:
    void testProgramGetsTheDescribedStartAndTheCallbackVariablesLast()
    {
        proctest::HelperFolder folder;
        CoreHolder core;
        const OpenFile inherited;
        const char* path = std::getenv("PATH");

        // Two spawns of one manager, with the merge flag off and on.
        SmartPtr<ArgumentStartInfo> bare(
            new ArgumentStartInfo({proctest::probeProgram(), folder.path("bare"), "two words"}, false));
        bare->addVariable("_ZERB_REGISTER_COOKIE", "forged", 1);
        bare->addVariable("_ZERB_REGISTER_SERVER", "tcp://elsewhere:1/", 1);
        bare->addVariable("JOINED", "mid", 1);
        bare->addVariable("JOINED", "front", 0);
        bare->addVariable("JOINED", "back", 2);
        bare->addVariable("REPLACED", "first", 1);
        bare->addVariable("REPLACED", "second", 7);
        SmartPtr<ArgumentStartInfo> merged(new ArgumentStartInfo({proctest::probeProgram(), folder.path("merged")}));
        merged->addVariable("PATH", "/front", 0);
        const SmartPtr<ZERB::ISpawnedProcess> first = core->getProcessManager()->spawnProcess(bare.get());
        const SmartPtr<ZERB::ISpawnedProcess> second = core->getProcessManager()->spawnProcess(merged.get());

        const proctest::ProbeReport one = folder.probe("bare");
        const proctest::ProbeReport two = folder.probe("merged");
        CPPUNIT_ASSERT(one.arguments ==
                       std::vector<std::string>({proctest::probeProgram(), folder.path("bare"), "two words"}));
        CPPUNIT_ASSERT_EQUAL(std::string(first->getCallbackId()), one.variable("_ZERB_REGISTER_COOKIE"));
        CPPUNIT_ASSERT_EQUAL(std::string(second->getCallbackId()), two.variable("_ZERB_REGISTER_COOKIE"));
        CPPUNIT_ASSERT_EQUAL(size_t(36), std::string(first->getCallbackId()).size());
        CPPUNIT_ASSERT(std::string(first->getCallbackId()) != second->getCallbackId());
        // One callback service for every spawn, on the loopback interface.
        const std::string server = one.variable("_ZERB_REGISTER_SERVER");
        CPPUNIT_ASSERT_EQUAL(server, two.variable("_ZERB_REGISTER_SERVER"));
        CPPUNIT_ASSERT_MESSAGE(server,
                               server.rfind("tcp://localhost:", 0) == 0 || server.rfind("tcp://127.0.0.1:", 0) == 0);
        CPPUNIT_ASSERT_EQUAL(std::string("front:mid:back"), one.variable("JOINED"));
        CPPUNIT_ASSERT_EQUAL(std::string("second"), one.variable("REPLACED"));
        // Without merging, nothing of this process's environment.
        CPPUNIT_ASSERT_EQUAL(size_t(4), one.environment.size());
        if (path)
            CPPUNIT_ASSERT_EQUAL("/front:" + std::string(path), two.variable("PATH"));
        // Only the standard descriptors, though the core's sockets and the test's file are open.
        CPPUNIT_ASSERT(fcntl(inherited.fd(), F_GETFD) >= 0 && inherited.fd() > 2);
        for (const proctest::ProbeReport* report : {&one, &two})
            CPPUNIT_ASSERT(report->descriptors == std::vector<int>({0, 1, 2}));
    }

    void testProgramThatCannotStartFailsAtOnce()
    {
        // The same refusal from the process manager and from the child process factory, long
        // before the factory's registration wait would end; a bare name is not looked up along PATH.
        CoreHolder core([](ZERB::IConfig& config) { config.setSlaveRegisterTimeout(30000); });
        const std::vector<std::string> programs = {"/nonexistent/velmo-program", "sh"};
        for (const std::string& program : programs)
        {
            const SmartPtr<ArgumentStartInfo> info(new ArgumentStartInfo({program}));
            const std::vector<std::pair<const char*, std::function<void()>>> starts = {
                {"spawnProcess", [&] { core->getProcessManager()->spawnProcess(info.get()); }},
                {"createProcess",
                 [&] { SmartPtr<ZERB::IChildProcess>(core->getChildProcessFactory()->createProcess(info.get())); }},
            };
            for (const auto& start : starts)
            {
                const std::string label = program + " via " + start.first;
                selftest::LogCapture capture("ZERB.Core");
                const auto begin = std::chrono::steady_clock::now();
                std::string text;
                try
                {
                    start.second();
                }
                catch (const ZERB::InternalException& e)
                {
                    text = e.what();
                }
                CPPUNIT_ASSERT_MESSAGE(label, std::chrono::steady_clock::now() - begin < std::chrono::seconds(5));
                CPPUNIT_ASSERT_MESSAGE(label + ": " + text, text.rfind("posix_spawn: ", 0) == 0);
                CPPUNIT_ASSERT_MESSAGE(label + ": " + text,
                                       text.find("No such file or directory") != std::string::npos);
                CPPUNIT_ASSERT_EQUAL_MESSAGE(label, size_t(1),
                                             capture.count(log4cxx::Level::getError(), "posix_spawn: "));
            }
        }
        // Descriptions without a program, or none at all, are refused before anything starts.
        const SmartPtr<ArgumentStartInfo> empty(new ArgumentStartInfo({}));
        CPPUNIT_ASSERT_THROW(core->getProcessManager()->spawnProcess(empty.get()), ZERB::InvalidUseException);
        CPPUNIT_ASSERT_THROW(core->getProcessManager()->spawnProcess(nullptr), ZERB::InvalidUseException);
        CPPUNIT_ASSERT_THROW(core->getChildProcessFactory()->createProcess(empty.get()), ZERB::InvalidUseException);
        CPPUNIT_ASSERT_THROW(core->getChildProcessFactory()->createProcess(nullptr), ZERB::InvalidUseException);
    }

    void testRequestIsJoinedWithTheProgramThatRegistersBack()
    {
        proctest::HelperFolder folder;
        const SmartPtr<SpawningResolver> resolver(new SpawningResolver(folder.path("helper")));
        // The first call waits for a program to start and register back, which a sanitizer's
        // runtime on a busy machine can stretch past the usual bounds.
        // The client's connection waits as long as the gateway does for the program.
        CoreHolder client([](ZERB::IConfig& config) {
            config.setInvocationTimeout(30000);
            config.setConnectTimeout(30000);
        });
        int helper = 0;
        {
            CoreHolder gateway([](ZERB::IConfig& config) { config.setConnectTimeout(20000); }, resolver.get());
            const std::string uri = gateway.listen() + "/echo";
            const SmartPtr<ZERB::IObjectRegister> objects(client->getRemoteObjectRegister(uri.c_str(), nullptr));
            const SmartPtr<zerbhelper::IHelperProbe> echo(objects->lookupSingleton<zerbhelper::IHelperProbe>("Echo"));
            CPPUNIT_ASSERT(echo);
            CPPUNIT_ASSERT(echo->echo(L"through the gateway") == L"through the gateway");
            // It is the started program's object that answers.
            CPPUNIT_ASSERT(!folder.waitForLine("helper", "registered").empty());
            helper = folder.pid("helper");
            CPPUNIT_ASSERT_EQUAL(helper, echo->processId());
        }
        // The gateway's shutdown closes its callback service, and the program keeps running.
        CPPUNIT_ASSERT_EQUAL(0, ::kill(helper, 0));
        CPPUNIT_ASSERT_EQUAL(size_t(0), folder.count("helper", "stopped"));
    }

    void testManagerForgetsProcessesWhoseCookiesExpired()
    {
        // A parked request waits "ConnectTimeout" for its program; the manager keeps a process
        // (and its description) no longer than twice that, and one that failed to start not at all.
        proctest::HelperFolder folder;
        CoreHolder core([](ZERB::IConfig& config) { config.setConnectTimeout(100); });
        ZERB::IProcessManager* manager = core->getProcessManager();
        bool failedGone = false;
        bool startedGone = false;
        bool laterGone = false;
        CPPUNIT_ASSERT_THROW(
            manager->spawnProcess(
                SmartPtr<WatchedStartInfo>(new WatchedStartInfo({"/nonexistent/program"}, failedGone)).get()),
            ZERB::InternalException);
        CPPUNIT_ASSERT(failedGone);
        manager->spawnProcess(SmartPtr<WatchedStartInfo>(
                                  new WatchedStartInfo({proctest::probeProgram(), folder.path("first")}, startedGone))
                                  .get());
        CPPUNIT_ASSERT(!startedGone);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        manager->spawnProcess(SmartPtr<WatchedStartInfo>(
                                  new WatchedStartInfo({proctest::probeProgram(), folder.path("later")}, laterGone))
                                  .get());
        CPPUNIT_ASSERT(startedGone);
        CPPUNIT_ASSERT(!laterGone);
        CPPUNIT_ASSERT(!folder.probe("later").arguments.empty());
    }
};

SELFTEST_SUITE(SpawnedProcessTest);
