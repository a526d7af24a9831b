/*
 * Brings the gateway up and down as one service: the rules are loaded into a resolver, a core is
 * created on top of it, and one listen service is opened for each configured URI. initInstance
 * either completes all of this or undoes it and returns false, with the reason in the log.
 * exitInstance takes the parts down in a fixed order, because requests may still be in progress.
 * The open listen services and the core are kept as members between the two calls, and
 * getLocalUris reads both.
 */
#include "zerbsvc/MainService.h"

#include "zerbsvc/Config.h"
#include "zerbsvc/ResourceResolver.h"
#include "zerbsvc/Rule.h"
#include "zerbsvc/URI.h"
#include "zerbsvc/VariableMap.h"

#include "ZERB/IConfig.h"
#include "ZERB/IConnectionService.h"
#include "ZERB/ICore.h"

#include "Common/Logging.h"
#include "Common/Redaction.h"

#include <exception>
#include <string>

namespace zerbsvc {

namespace {

COMMON_DEFINE_LOGGER(logger, "zerbsvc.MainService")

// The text of the exception being handled. REQUIRES: called inside a catch block.
std::string caughtText()
{
    // Rethrowing lets one catch (...) at the call site get the text of any exception type. With no
    // exception being handled, the bare throw would end the process through std::terminate.
    try
    {
        throw;
    }
    catch (const std::exception& e)
    {
        return e.what();
    }
    catch (...)
    {
        return "unknown exception caught";
    }
}

// The port a URI names, 0 for none or for a text that is no URI.
uint16_t portOf(const std::string& uri)
{
    try
    {
        return URI::FromString(uri).getPort();
    }
    catch (const std::exception&)
    {
        // A bad URI must not throw here, since this only helps to word an error message; 0 makes
        // overlappingListener skip the comparison.
        return 0;
    }
}

} // namespace

IConfig* IMainService::createDefaultConfig()
{
    LOG4CXX_TRACE(logger(), "createDefaultConfig");
    return new Config();
}

IMainService* IMainService::createService(IConfig* config)
{
    LOG4CXX_TRACE(logger(), "createService");
    // A null config, or one of another class, is not refused: the cast gives null and a fresh
    // default Config takes its place.
    Config* own = dynamic_cast<Config*>(config);
    const Common::SmartPtr<Config> chosen(own ? own : new Config());
    return new MainService(chosen.get());
}

bool IMainService::isRuleFileName(const char* fileName)
{
    return ResourceResolver::isRuleFileName(fileName);
}

std::pair<std::string, std::string> IMainService::startedFiles(const char* ruleFile, IConfig* config)
{
    // Unlike createService, a null or foreign config brings no default here: the rule file is then
    // read with a null variable map.
    const Config* own = dynamic_cast<const Config*>(config);
    return Rule::startedFiles(ruleFile, own ? own->getVariableMap() : nullptr);
}

MainService::MainService(Config* config, const StartTiming& timing, ZERB::IConfig* coreConfig,
                         ResourceResolver* resolver)
    : m_config(config), m_timing(timing), m_coreConfig(coreConfig), m_givenResolver(resolver)
{
    LOG4CXX_TRACE(logger(), "ctor");
}

MainService::~MainService()
{
    LOG4CXX_TRACE(logger(), "dtor");
}

bool MainService::initInstance(runkel::IServiceControl*)
{
    LOG4CXX_TRACE(logger(), "initInstance");
    // A resolver passed to the constructor takes precedence over a new one.
    m_resolver = m_givenResolver ? m_givenResolver : Common::SmartPtr<ResourceResolver>(new ResourceResolver());
    LOG4CXX_INFO(logger(), "scanning '" << m_config->getRuleFolder() << "' for rules");
    Common::SmartPtr<ZERB::ICore> core;
    try
    {
        // The rules are complete before the core exists, so no request meets a partial list.
        m_resolver->startMonitoring(m_config->getRuleFolder(), m_config->getVariableMap(), m_timing);
        Common::SmartPtr<ZERB::IConfig> coreConfig(m_coreConfig);
        if (!coreConfig)
        {
            // The limits from m_config go only into this standard configuration; a core
            // configuration given to the constructor is used as it is.
            coreConfig = ZERB::ICore::standardConfig();
            coreConfig->setResolveTasksPerAddress(m_config->getMaxStartsPerAddress());
            coreConfig->setResolveTasksInProgress(m_config->getMaxStarts());
            coreConfig->setClientIPv6PrefixLength(m_config->getIPv6PrefixLength());
            // Sessions relayed at once share every processor the gateway may use.
            coreConfig->reactor_setCount(0);
        }
        core = ZERB::ICore::createInstance(m_resolver.get(), coreConfig.get());
    }
    catch (...)
    {
        // Also reached when startMonitoring itself threw, so stopMonitoring must cope with a start
        // that got only part of the way.
        LOG4CXX_ERROR(logger(), caughtText());
        m_resolver->stopMonitoring();
        return false;
    }

    const std::vector<std::string> uris = m_config->getListenUris();
    // The first URI that fails ends the start: listeners opened before it are closed again and the
    // core is shut down.
    for (const std::string& uri : uris)
    {
        const std::string shown = Common::Redaction::maskPassword(uri);
        LOG4CXX_INFO(logger(), "starting listen service '" << shown << "'");
        Common::SmartPtr<ZERB::IConnectionService> service;
        std::string failure;
        try
        {
            service = core->startListenService(uri.c_str(), m_config->getListenOptions());
        }
        catch (...)
        {
            // A failed start shows itself as an exception or as a null service. Only the first
            // brings a text, so both end in the null check below.
            failure = caughtText();
        }
        if (!service)
        {
            failure += overlappingListener(uri, uris);
            if (!failure.empty())
                LOG4CXX_ERROR(logger(), failure);
            LOG4CXX_ERROR(logger(), "failed starting listenservice '" << shown << "'");
            stopListenServices();
            core->shutdown(false);
            return false;
        }
        // Appended in the order of the URIs, so index i means the same entry in both lists;
        // overlappingListener relies on that.
        m_listenServices.push_back(service);
        LOG4CXX_INFO(logger(), "listening on '" << Common::Redaction::maskPassword(service->getLocalURI()) << "'");
    }
    // Set only once every listener is open, so getLocalUris stays empty after a failed start.
    m_core = core;
    return true;
}

std::string MainService::overlappingListener(const std::string& uri, const std::vector<std::string>& uris) const
{
    const uint16_t port = portOf(uri);
    for (size_t i = 0; port != 0 && i < m_listenServices.size() && i < uris.size(); ++i)
    {
        if (portOf(m_listenServices[i]->getLocalURI()) == port)
            return "; listen uri '" + Common::Redaction::maskPassword(uris[i]) +
                   "' of this gateway already listens on port " + std::to_string(port) +
                   ": two listen uris on one port overlap when one has the wildcard address (0.0.0.0, ::) or "
                   "both reach the same address (a name such as localhost resolves to one); give each its own port";
    }
    return std::string();
}

void MainService::exitInstance()
{
    LOG4CXX_TRACE(logger(), "exitInstance");
    stopListenServices();
    // The local reference keeps the core alive through the steps below while m_core is already
    // cleared. After a failed initInstance it is null, and the core steps are skipped.
    const Common::SmartPtr<ZERB::ICore> core = m_core;
    m_core = nullptr;
    // The handshake thread may be matching a request on the rules right now: it stops once that
    // is decided, and answers what it holds then, so the rules go only after it. Dropped first,
    // they would leave that request matched against none, and told "resource not found".
    if (core)
        core->stopListenServices();
    if (m_resolver)
        m_resolver->stopMonitoring();
    m_resolver = nullptr;
    if (core)
        core->shutdown(false);
}

void MainService::reportError(const wchar_t* message)
{
    LOG4CXX_ERROR(logger(), std::wstring(message ? message : L""));
}

void MainService::close()
{
    LOG4CXX_TRACE(logger(), "close");
    // The object must come from new, as in createService, and must not be touched after this call.
    delete this;
}

std::vector<std::string> MainService::getLocalUris() const
{
    std::vector<std::string> uris;
    if (!m_core)
        return uris;
    for (const Common::SmartPtr<ZERB::IConnectionService>& service : m_listenServices)
        uris.push_back(service->getLocalURI());
    return uris;
}

const char* MainService::getName() const
{
    LOG4CXX_TRACE(logger(), "getName");
    return "ZERB Dispatch Server";
}

const char* MainService::getDesc() const
{
    LOG4CXX_TRACE(logger(), "getDesc");
    return "Dispatches various Resource request to the appropriate ZERB processes";
}

void MainService::stopListenServices()
{
    LOG4CXX_TRACE(logger(), "stopListenServices");
    for (const Common::SmartPtr<ZERB::IConnectionService>& service : m_listenServices)
    {
        // Caught for each service separately, so one that fails to close does not keep the others
        // open.
        try
        {
            service->close();
        }
        catch (...)
        {
            Common::logCaughtException(logger(), "closing a listen service");
        }
    }
    // Emptying the list makes a second call do nothing.
    m_listenServices.clear();
}

} // namespace zerbsvc
