#include "Pathwick/Result.h"

#include "Common/Logging.h"
#include "Common/Redaction.h"

#include <log4cxx/logger.h>

#include <exception>
#include <stdexcept>

namespace Pathwick {

namespace {

COMMON_DEFINE_LOGGER(logger, "Pathwick.Result")

const char* requireUrl(const char* url)
{
    if (url == nullptr)
        throw std::invalid_argument("null URL");
    return url;
}

} // namespace

Result::Result(const char* url) : m_url(requireUrl(url)) {}

const char* Result::URI() const
{
    LOG4CXX_TRACE(logger(), "URI()");
    return m_url.c_str();
}

size_t Result::proxyCount() const
{
    LOG4CXX_TRACE(logger(), "proxyCount()");
    return m_proxies.size();
}

const IProxy& Result::proxy(size_t index) const
{
    LOG4CXX_TRACE(logger(), "proxy(" << index << ")");
    return m_proxies.at(index);
}

void Result::set(const std::vector<std::string>& descriptions)
{
    LOG4CXX_TRACE(logger(), "set( " << descriptions.size() << ")");
    m_proxies.clear();
    for (const std::string& description : descriptions)
    {
        try
        {
            Proxy proxy;
            proxy.set(description);
            m_proxies.push_back(proxy);
        }
        catch (const std::exception& e)
        {
            LOG4CXX_ERROR(logger(), "unable to set '" << Common::Redaction::maskProxyPassword(description)
                                                      << "' for proxy: " << e.what());
        }
        catch (...)
        {
            LOG4CXX_ERROR(logger(),
                          "unable to set '" << Common::Redaction::maskProxyPassword(description) << "' for proxy");
        }
    }
}

} // namespace Pathwick
