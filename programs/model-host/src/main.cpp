// q7rapihost: runs the model service for one client session.
#include "Common/FileLimits.h"
#include "Common/Logging.h"
#include "Common/ProcessFactory.h"
#include "q7rapihost/HostOptions.h"
#include "q7rapihost/NilAppender.h"

#include "q7rapisvc/EntryPoints.h"

#include "ProductVersion/Description.h"
#include "ProductVersion/Info.h"

#include "net/Redaction.h"

#include <log4cxx/basicconfigurator.h>
#include <log4cxx/logger.h>
#include <log4cxx/xml/domconfigurator.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

namespace {

COMMON_DEFINE_LOGGER(logger, "q7rapihost")

void setUpLogger(const q7rapihost::HostOptions& options)
{
    if (options.hasLogConfig)
    {
        log4cxx::xml::DOMConfigurator::configure(options.logConfig);
        return;
    }
    log4cxx::BasicConfigurator::configure();
    const log4cxx::LoggerPtr root = log4cxx::Logger::getRootLogger();
    root->removeAllAppenders();
    root->setLevel(log4cxx::Level::getOff());
    root->addAppender(std::make_shared<q7rapihost::NilAppender>());
}

const char* orNull(bool present, const std::string& text)
{
    return present ? text.c_str() : nullptr;
}

int listen(const q7rapihost::HostOptions& options)
{
    // The gateway's children share its standard output: a listen URI's password and the channel
    // options' passwords are shown masked, and passed on as they are.
    const std::string shownUri = net::maskUriSecrets(options.listenUri);
    std::cout << "starting service at '" << shownUri << "' using options '"
              << net::maskOptionSecrets(options.listenOptions.c_str()) << "' and ZERB config file '"
              << options.coreConfig << "'" << std::endl;
    char* reported = nullptr;
    const int started = startService(options.closeTimeout, options.listenUri.c_str(),
                                     orNull(options.hasListenOptions, options.listenOptions),
                                     orNull(options.hasCoreConfig, options.coreConfig), reported);
    const std::string actualUri = reported ? reported : "";
    std::free(reported);
    if (started != 0)
    {
        // The service has logged why; a caller sees it in the status.
        std::cerr << "error: the model service did not start at '" << shownUri << "'" << std::endl;
        // A failed start keeps its core, and so the core's threads, for a later start: returning
        // from main would destroy the logging they still use under them.
        std::cout.flush();
        std::_Exit(1);
    }
    std::cout << "waiting indefinitely for session to connect at '" << net::maskUriSecrets(actualUri)
              << "' and next disconnect" << std::endl;
    awaitStopService(-1);
    std::cout << "stopping service" << std::endl;
    return stopService() == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    // A parent that ignored SIGCHLD must not make the service's children unwaitable; what else it
    // left ignored (nohup's SIGHUP) stays, as for any program.
    Common::ProcessFactory::restoreDefaultChildSignal();
    // A client that goes away mid-write must end its session, never the process.
    std::signal(SIGPIPE, SIG_IGN);

    const q7rapihost::HostOptions options = q7rapihost::HostOptions::parse(argc, argv);
    if (options.help)
    {
        std::cout << q7rapihost::HostOptions::helpText();
        return 0;
    }
    setUpLogger(options);
    ProductVersion::Description description;
    LOG4CXX_INFO(logger(), "VELMO SDK HOST " << description.getDescription(ProductVersion::Info::instance()));
    LOG4CXX_INFO(logger(), "Open file limit: " << Common::FileLimits::raiseOpenFileLimit() << " descriptors");

    if (options.service)
    {
        if (runServer(orNull(options.hasCoreConfig, options.coreConfig), options.closeTimeout) != 0)
        {
            std::cerr << "error: the model service could not run as a slave" << std::endl;
            return 1;
        }
        return 0;
    }
    return listen(options);
}
