// The model service's entry points and its load hook.
#include "q7rapisvc/EntryPoints.h"

#include "q7rapilib/Server.h"

#include "ZERB/IConfig.h"
#include "ZERB/IConnectionService.h"
#include "ZERB/ICore.h"

#include "net/Redaction.h"

#include "Common/Lock.h"
#include "Common/Logging.h"
#include "Common/SmartPtr.h"

#ifdef VELMO_UNIT_TESTS
#include "EngineSuites.h"
#include "ServiceSuites.h"
#endif

#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <new>
#include <string>

namespace {

COMMON_DEFINE_LOGGER(logger, "q7rapisvc")

const char* const kServerName = "Server";
// A cancel must reach a running procedure while other calls of the session wait for the engine.
const int kLeastDispatcherThreads = 4;

// The process-wide state of the service. Made once and never destroyed: a host that exits without
// stopService must not tear a core down from a static destructor, after logging has gone.
struct ServiceState
{
    Common::LockImpl lock;                      // g_q7rapiLock
    Common::SmartPtr<ZERB::ICore> core;         // g_ZerbCore
    Common::SmartPtr<q7rapilib::Server> server; // g_Server
};

ServiceState& state()
{
    static ServiceState* instance = new ServiceState;
    return *instance;
}

// Arguments as the log shows them: null said so, option values and URI passwords masked.
std::string shown(const char* text)
{
    return text ? text : "(null)";
}

std::string shownUri(const char* uri)
{
    return uri ? net::maskUriSecrets(uri) : "(null)";
}

std::string shownOptions(const char* options)
{
    return options ? net::maskOptionSecrets(options) : "(null)";
}

void warnOfKillingCloseTimeout(int closeTimeout)
{
    if (closeTimeout == 0 || closeTimeout < -1)
        LOG4CXX_WARN(logger(), "close time-out "
                                   << closeTimeout
                                   << " leaves no time to close a project: the process kills itself at close");
}

Common::SmartPtr<ZERB::IConfig> loadConfiguration(const char* configFile)
{
    const Common::SmartPtr<ZERB::IConfig> config(ZERB::ICore::standardConfig());
    if (configFile)
    {
        // A file that cannot be opened reads as empty input, which leaves the defaults.
        std::ifstream in(configFile);
        config->load(in);
    }
    config->setActiveCharSet("UTF8");
    LOG4CXX_INFO(logger(), "Encoding: UnicodeOnly(3.14+)");
    if (config->getDispatcherThreads() < kLeastDispatcherThreads)
    {
        LOG4CXX_INFO(logger(), "DispatcherThreads raised from " << config->getDispatcherThreads() << " to "
                                                                << kLeastDispatcherThreads);
        config->setDispatcherThreads(kLeastDispatcherThreads);
    }
    return config;
}

// REQUIRES: the state's lock. A start finds a server there already: said at ERROR.
bool serverExists()
{
    if (!state().server)
        return false;
    LOG4CXX_ERROR(logger(), "server instance already exists");
    return true;
}

// REQUIRES: the state's lock. A core left by a failed start is reused as it is.
ZERB::ICore* ensureCore(const char* configFile)
{
    const Common::SmartPtr<ZERB::IConfig> config = loadConfiguration(configFile);
    if (!state().core)
        state().core = ZERB::ICore::createInstance(nullptr, config.get());
    return state().core.get();
}

char* copyForCaller(const char* text)
{
    const size_t size = std::strlen(text) + 1;
    char* copy = static_cast<char*>(std::malloc(size));
    if (!copy)
        throw std::bad_alloc();
    std::memcpy(copy, text, size);
    return copy;
}

// REQUIRES: the state's lock. Drops the server and shuts the core down, after a slave run.
void endSlaveRun()
{
    state().server = nullptr;
    const Common::SmartPtr<ZERB::ICore> core = state().core;
    state().core = nullptr;
    if (core)
        core->shutdown(true);
}

int reportCaught() noexcept
{
    try
    {
        throw;
    }
    catch (const std::exception& e)
    {
        LOG4CXX_ERROR(logger(), "exception caught: " << e.what());
    }
    catch (...)
    {
        LOG4CXX_ERROR(logger(), "caught unknown exception");
    }
    return -2;
}

} // namespace

extern "C" int startService(int closeTimeout, const char* listenUri, const char* listenOptions, const char* configFile,
                            char*& outUri)
{
    try
    {
        LOG4CXX_INFO(logger(), "startService('," << closeTimeout << "," << shownUri(listenUri) << "', '"
                                                 << shownOptions(listenOptions) << ", " << shown(configFile) << "')");
        warnOfKillingCloseTimeout(closeTimeout);
        Common::AutoLock hold(state().lock);
        if (serverExists())
            return -1;
        ZERB::ICore* core = ensureCore(configFile);
        const Common::SmartPtr<q7rapilib::Server> server(new q7rapilib::Server(kServerName, closeTimeout));
        server->onActivateServices(core);
        const Common::SmartPtr<ZERB::IConnectionService> service(core->startListenService(listenUri, listenOptions));
        const std::string uri = service->getLocalURI();
        // Allocated before the server is kept, so a failure leaves no half-started state behind.
        char* copy = copyForCaller(uri.c_str());
        state().server = server;
        LOG4CXX_INFO(logger(), "server instance started at '" << net::maskUriSecrets(uri) << "'");
        outUri = copy;
        return 0;
    }
    catch (...)
    {
        return reportCaught();
    }
}

extern "C" int awaitStopService(int timeoutMs)
{
    try
    {
        LOG4CXX_INFO(logger(), "awaitStopService(" << timeoutMs << ")");
        Common::AutoLock hold(state().lock);
        Common::SmartPtr<q7rapilib::Server> server = state().server;
        if (!server)
        {
            LOG4CXX_ERROR(logger(), "no server instance");
            return -1;
        }
        q7rapilib::Server::WaitEnd ended;
        {
            // stopService may run meanwhile: it ends the wait.
            Common::AutoUnlock wait(state().lock);
            ended = server->awaitSessionConnectAndDisconnect(timeoutMs);
        }
        if (ended == q7rapilib::Server::WaitEnd::TimedOut)
            LOG4CXX_WARN(logger(), "timeout expired while waiting for a client connection");
        LOG4CXX_DEBUG(logger(), "await to stop service completed");
        return 0;
    }
    catch (...)
    {
        return reportCaught();
    }
}

extern "C" int stopService()
{
    try
    {
        LOG4CXX_TRACE(logger(), "stopService()");
        Common::AutoLock hold(state().lock);
        Common::SmartPtr<q7rapilib::Server> server = state().server;
        if (!server)
        {
            LOG4CXX_ERROR(logger(), "no server instance");
            return -1;
        }
        // Before anything that may fail: a second stopService then finds no server.
        state().server = nullptr;
        ZERB::ICore* core = state().core.get();
        server->onDeactivateServices(core);
        core->stopListenServices();
        core->shutdown(true);
        state().core = nullptr;
        LOG4CXX_INFO(logger(), "server instance stopped");
        return 0;
    }
    catch (...)
    {
        return reportCaught();
    }
}

extern "C" int runServer(const char* configFile, int closeTimeout)
{
    try
    {
        LOG4CXX_INFO(logger(), "runServer(" << shown(configFile) << "," << closeTimeout << ")");
        warnOfKillingCloseTimeout(closeTimeout);
        Common::AutoLock hold(state().lock);
        if (serverExists())
            return -1;
        ZERB::ICore* core = ensureCore(configFile);
        state().server = new q7rapilib::Server(kServerName, closeTimeout);
        int ended = 0;
        try
        {
            ended = core->run(state().server.get());
        }
        catch (...)
        {
            // Nothing of this run may stay behind for the next start.
            endSlaveRun();
            throw;
        }
        LOG4CXX_INFO(logger(), "slave loop ended with " << ended);
        endSlaveRun();
        LOG4CXX_INFO(logger(), "server instance stopped");
        return 0;
    }
    catch (...)
    {
        return reportCaught();
    }
}

// Runs when the library is loaded. The library exports no registerUnitTests: loading it registers
// its self-test suites. Hidden, so it never meets the channel library's hook of the same name.
extern "C" __attribute__((constructor)) void _server_core_lib_init()
{
#ifdef VELMO_UNIT_TESTS
    q7ifc::UnitTest::Register();
    q7rapisvc::UnitTest::Register();
    q7rapilib::UnitTest::Register();
#endif
}

extern "C" __attribute__((destructor)) void _server_core_lib_fini() {}
