/*
 * Connects a test to a model service: the constructor builds a core, looks up the server object at
 * the URI and keeps both for later calls. createSession goes through that server object, so it
 * must not be called after shutdown. The destructor also runs shutdown, which may be repeated.
 */
#include "ServiceClient.h"

#include "RAPI/rapiStub.h"

#include "ZERB/IConfig.h"
#include "ZERB/IObjectRegister.h"
#include "ZERB/ISkeletonObject.h"

#include <stdexcept>

namespace q7svctest {

ServiceClient::ServiceClient(const std::string& uri, int invocationTimeoutMs, const std::string& encoding)
{
    const Common::SmartPtr<ZERB::IConfig> config(ZERB::ICore::standardConfig());
    config->setInvocationTimeout(invocationTimeoutMs);
    if (!encoding.empty())
    {
        // A non-empty name other than these two, such as "xml", switches both encodings off.
        config->setJSONAllowed(encoding == "json");
        config->setBinaryAllowed(encoding == "binary");
    }
    m_Core = ZERB::ICore::createInstance(nullptr, config.get());
    try
    {
        const Common::SmartPtr<ZERB::IObjectRegister> registry(m_Core->getRemoteObjectRegister(uri.c_str(), nullptr));
        m_Server = registry->lookupSingleton<RAPI::IServer>("Server");
        if (!m_Server)
            throw std::runtime_error("nothing published as \"Server\" at " + uri);
    }
    catch (...)
    {
        // A constructor that throws gets no destructor call, so the core has to be shut down here.
        m_Core->shutdown(false);
        throw;
    }
}

ServiceClient::~ServiceClient()
{
    shutdown();
}

Common::SmartPtr<RAPI::ISession> ServiceClient::createSession(RAPI::ISessionCallback* callback)
{
    // A null callback makes the cast yield null and skips activation; one that already has an
    // object id is not activated again, so it can serve several sessions.
    if (auto* servant = dynamic_cast<ZERB::ISkeletonObject*>(callback))
        if (!servant->hasValidObjectId())
            m_Core->activate(servant, nullptr, 0);
    RAPI::Status status;
    return Common::SmartPtr<RAPI::ISession>(m_Server->createSession("1.0", callback, status));
}

void ServiceClient::shutdown()
{
    // The server reference is dropped while its core still runs; clearing m_Core afterwards turns
    // a second call into a no-op.
    m_Server = nullptr;
    if (m_Core)
        m_Core->shutdown(false);
    m_Core = nullptr;
}

RAPI::SessionOptions sessionOptions(int maxTransmitSize, const std::string& commandLine)
{
    RAPI::SessionOptions options;
    options.MaxTransmitSize = maxTransmitSize;
    options.VelmoCommandline = commandLine;
    return options;
}

} // namespace q7svctest
