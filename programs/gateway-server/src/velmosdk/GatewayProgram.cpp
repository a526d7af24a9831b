#include "velmosdk/GatewayProgram.h"

#include "Common/BlockingQueue.h"
#include "Common/FileLimits.h"
#include "Common/Logging.h"
#include "Common/OwnedThread.h"
#include "Common/Redaction.h"
#include "Common/Time.h"
#include "velmosdk/GatewayFiles.h"
#include "velmosdk/StartFailureRecorder.h"
#include "velmosdk/TextLogger.h"

#include "ProductVersion/Info.h"

#include "net/LogThrottle.h"
#include "runkel/ServerApp.h"
#include "zerbsvc/IConfig.h"
#include "zerbsvc/IMainService.h"

#include "Common/SmartPtr.h"

#include <boost/filesystem.hpp>

#include <log4cxx/logger.h>

#include <malloc.h>

#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace velmosdk {

namespace {

COMMON_DEFINE_LOGGER(logger, "velmosdk.main")

// Hands the allocator's free pages back to the system once a minute, from a thread of its own that
// ends with the object. A burst of connections (hostile ones above all) frees its buffers into the
// allocator's per-thread arenas, which keep those pages for the next burst; without this the
// gateway would hold the peak of the largest burst for good, long after the connections are gone.
class FreedMemoryReturner
{
public:
    FreedMemoryReturner()
    {
        m_thread.start("velmosdk.trim", [this] {
            int unused;
            while (m_stop.pop(unused, Common::Time::Now() + Common::TimeDelta::FromSeconds(60)) ==
                   Common::BlockingQueue<int>::PopResult::TimedOut)
                malloc_trim(0);
        });
    }
    ~FreedMemoryReturner()
    {
        m_stop.close();
        m_thread.join();
    }
    FreedMemoryReturner(const FreedMemoryReturner&) = delete;
    FreedMemoryReturner& operator=(const FreedMemoryReturner&) = delete;

private:
    Common::BlockingQueue<int> m_stop; // closed to end the thread
    Common::OwnedThread m_thread;
};

// The loggers whose warnings and errors during the start reach standard error: the gateway
// service's (rules, listen services) and the TLS set-up's (which names the file it could not load).
const char* const startLoggers[] = {"zerbsvc", "trellon.tools.SSLContext"};

// What a started gateway tells the operator besides its log: its warnings on err, and on out
// where a listen URI that left its port to the system listens, when the log does not go to the
// console already.
struct StartReport
{
    std::vector<std::string> warnings;
    std::vector<bool> showLocalUri; // per listen URI
};

// Runs the gateway service for the runner, remembers whether it started, and ends the recording
// of the start when it returned: a started gateway writes its report. The runner calls
// initInstance and exitInstance on one thread, after a daemon's fork, so the returner's thread
// belongs to the process that serves.
class RecordedStart : public runkel::IService
{
public:
    RecordedStart(zerbsvc::IMainService& service, const std::shared_ptr<StartFailureRecorder>& recorder,
                  StartReport report, std::ostream& out, std::ostream& err)
        : m_service(service), m_recorder(recorder), m_report(std::move(report)), m_out(out), m_err(err)
    {
        for (const char* name : startLoggers)
            log4cxx::Logger::getLogger(name)->addAppender(m_recorder);
    }
    ~RecordedStart() override { stopRecording(); }

    bool initInstance(runkel::IServiceControl* control) override
    {
        m_started = m_service.initInstance(control);
        stopRecording();
        if (m_started)
        {
            for (const std::string& warning : m_report.warnings)
                m_err << "warning: " << warning << '\n';
            for (const std::string& warning : m_recorder->warnings())
                m_err << "warning: " << warning << '\n';
            const std::vector<std::string> local = m_service.getLocalUris();
            for (size_t i = 0; i < local.size() && i < m_report.showLocalUri.size(); ++i)
            {
                if (m_report.showLocalUri[i])
                    m_out << "listening on '" << Common::Redaction::maskPassword(local[i]) << "'\n";
            }
            m_out.flush();
            m_err.flush();
            m_returner.reset(new FreedMemoryReturner);
        }
        return m_started;
    }
    void exitInstance() override
    {
        m_returner.reset();
        m_service.exitInstance();
    }
    void reportError(const wchar_t* message) override { m_service.reportError(message); }

    bool started() const { return m_started; }

private:
    void stopRecording()
    {
        for (const char* name : startLoggers)
            log4cxx::Logger::getLogger(name)->removeAppender(m_recorder);
    }

    zerbsvc::IMainService& m_service;
    const std::shared_ptr<StartFailureRecorder> m_recorder;
    const StartReport m_report;
    std::ostream& m_out;
    std::ostream& m_err;
    bool m_started = false;
    std::unique_ptr<FreedMemoryReturner> m_returner;
};

StartReport startReportOf(const GatewaySettings& settings, bool logOnlyOnConsole)
{
    StartReport report;
    if (settings.ruleFolder.empty())
        report.warnings.push_back("no rule folder is given (--rule-folder, or rule-folder in the configuration "
                                  "file): no request can be served");
    // A daemon's console is the null device once it has started.
    if (settings.daemon && logOnlyOnConsole)
        report.warnings.push_back(
            (settings.logConfig.empty()
                 ? std::string("no log file is given (--logfile, or logfile in the configuration file, is empty)")
                 : "the logger configuration file '" + settings.logConfig + "' writes to the console alone") +
            ": once started, the daemon's log lines, access lines included, go nowhere; name a log file there to "
            "keep them");
    const bool logOnConsole = settings.logFile.empty() && settings.logConfig.empty();
    for (const std::string& uri : settings.listenUris)
        report.showLocalUri.push_back(!logOnConsole && GatewayCommandLine::leavesPortToSystem(uri));
    return report;
}

// Closes the service when leaving scope, whatever the run threw.
struct ServiceCloser
{
    void operator()(zerbsvc::IMainService* service) const { service->close(); }
};

} // namespace

std::string GatewayProgram::serverPath()
{
    boost::system::error_code error;
    const boost::filesystem::path self = boost::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        throw std::runtime_error("cannot tell where this program lies: " + error.message());
    return self.lexically_normal().parent_path().parent_path().string();
}

int GatewayProgram::run(const GatewaySettings& settings, std::ostream& out, std::ostream& err)
{
    const Common::SmartPtr<zerbsvc::IConfig> config(zerbsvc::IMainService::createDefaultConfig());
    if (settings.hasRuleFolder)
        config->setRuleFolder(settings.ruleFolder.c_str());
    if (!settings.listenUris.empty())
        config->setListenUris(settings.listenUris);
    config->setListenOptions(settings.listenOptions.c_str());
    config->setMaxStartsPerAddress(settings.maxStartsPerAddress);
    config->setMaxStarts(settings.maxStarts);
    config->setIPv6PrefixLength(settings.ipv6PrefixLength);
    config->setVariable("ImageFolder", settings.imageFolder.c_str());
    const std::string root = serverPath();
    config->setVariable("ServerPath", root.c_str());

    // Listed before any log file is made, which could be taken for a rule then. The log is set up
    // first, so it is the log that is refused where it would be the daemon's pid file.
    const GatewayFiles files(settings, config.get());
    std::vector<runkel::OtherFile> besidesLog = files.read();
    besidesLog.insert(besidesLog.end(), files.started().begin(), files.started().end());
    if (settings.daemon)
        besidesLog.push_back({"the pid file", settings.pidFile});
    TextLogger::setUp(settings.verbose, settings.logFile, settings.logConfig,
                      [&](const std::string& path) { return files.refusal(path, besidesLog); });
    const bool logOnlyOnConsole = TextLogger::writesOnlyToConsole();
    const ProductVersion::Info& info = ProductVersion::Info::instance();
    LOG4CXX_INFO(logger(), "Starting VELMO SDK Server " << info.getMajor() << '.' << info.getMinor() << '.'
                                                        << info.getRelease() << '.' << info.getPatch() << " ("
                                                        << info.getArchitecture() << ", " << info.getBuildConfig()
                                                        << ")");
    LOG4CXX_INFO(logger(), "Build at " << info.getBuildHost() << " on " << info.getBuildDate() << " from git-hash "
                                       << info.getHash());
    LOG4CXX_INFO(logger(), "Server root detected at '" << root << "'");
    LOG4CXX_INFO(logger(), "Using '" << settings.imageFolder << "' for detecting VELMO (installfree) images");
    LOG4CXX_INFO(logger(), "Open file limit: " << Common::FileLimits::raiseOpenFileLimit() << " descriptors");
    for (const std::string& warning : settings.warnings)
        LOG4CXX_WARN(logger(), warning);

    const auto recorder = std::make_shared<StartFailureRecorder>();
    int exitCode = 0;
    bool started = false;
    {
        const std::unique_ptr<zerbsvc::IMainService, ServiceCloser> service(
            zerbsvc::IMainService::createService(config.get()));
        RecordedStart run(*service, recorder, startReportOf(settings, logOnlyOnConsole), out, err);
        if (settings.daemon)
        {
            // In the detached process only, and in there with the start's report and error lines
            // on their way to the command that waits for them.
            // A file already there is compared by the runner with the files the gateway reads, a rule
            // file among them.
            const std::string amongRules = files.readAsRule(settings.pidFile);
            if (!amongRules.empty())
                err << "error: the pid file '" << settings.pidFile << "' " << amongRules << '\n';
            exitCode =
                amongRules.empty() ? runkel::ServerApp::runDaemon(&run, settings.pidFile.c_str(), files.read()) : -1;
            // -1 with no start: no daemon was made (its pid file is held by another or refused, or the fork
            // failed), and the runner has said why on standard error.
            if (exitCode == -1 && !run.started())
            {
                LOG4CXX_ERROR(logger(), "no daemon was started (standard error says why)");
                exitCode = 1;
                started = true;
            }
        }
        else
            exitCode = runkel::ServerApp::runConsole(&run);
        started = started || run.started();
    }
    if (!started)
    {
        const std::string reason = recorder->text();
        err << "error: the gateway could not start" << (reason.empty() ? std::string() : ": " + reason) << '\n';
        exitCode = 1;
    }
    net::LogThrottle::writeHeldLines();
    LOG4CXX_INFO(logger(), "VELMO SDK Server has terminated with exitcode " << exitCode);
    return exitCode;
}

} // namespace velmosdk
