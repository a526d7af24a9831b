#include "socketio/StandardProxyAuthenticator.h"

#include "Common/Logging.h"
#include "ProductVersion/Info.h"
#include "socketio/InternalException.h"

#include <log4cxx/logger.h>
#include <websocketpp/http/request.hpp>
#include <websocketpp/http/response.hpp>

#include <sstream>

namespace socketio {

namespace {

COMMON_DEFINE_LOGGER(logger, "trellon.socketio.StandardProxyAuthenticator")

// host:port as CONNECT names its target; an IPv6 host is bracketed, or the colons of the address
// could not be told from the one before the port.
std::string requestTarget(const net::URI& target)
{
    const std::string host = target.getHost();
    std::ostringstream text;
    if (host.find(':') != std::string::npos)
        text << '[' << host << ']';
    else
        text << host;
    text << ':' << static_cast<unsigned>(target.getPort());
    return text.str();
}

} // namespace

std::string StandardProxyAuthenticator::userAgent()
{
    const ProductVersion::Info& record = ProductVersion::Info::instance();
    std::ostringstream text;
    text << "trellon/" << record.getMajor() << '.' << record.getMinor() << '.' << record.getRelease() << '.'
         << record.getPatch();
    return text.str();
}

StandardProxyAuthenticator::StandardProxyAuthenticator(const net::URI& proxy, const net::URI& target)
    : m_answered(false),
      m_proxy(proxy),
      m_target(target),
      m_userAgent(userAgent()),
      m_request(new websocketpp::http::parser::request)
{
    const std::string connectTarget = requestTarget(m_target);
    m_request->set_method("CONNECT");
    m_request->set_uri(connectTarget);
    m_request->set_version("HTTP/1.1");
    m_request->replace_header("Host", connectTarget);
    m_request->replace_header("User-Agent", m_userAgent);
    m_request->replace_header("Proxy-Connection", "Keep-Alive");
}

StandardProxyAuthenticator::~StandardProxyAuthenticator() = default;

const websocketpp::http::parser::request& StandardProxyAuthenticator::getRequest() const
{
    if (!m_answered)
        return *m_request;
    if (m_methods.empty())
        throw InternalException("no more authentication methods left to obtain request from", true);
    return m_methods.front()->getRequest();
}

ProxyAuthenticateResult StandardProxyAuthenticator::handleResponse(const websocketpp::http::parser::response& response)
{
    if (!response.headers_ready())
        throw InternalException("response-headers are not ready", true);

    if (!m_answered)
    {
        m_answered = true;
        switch (response.get_status_code())
        {
        case websocketpp::http::status_code::ok:
            return ProxyAuthenticateResult::Connected;
        case websocketpp::http::status_code::proxy_authentication_required:
            initializeAuthMethods(response.get_header("Proxy-Authenticate"));
            break;
        default:
            LOG4CXX_ERROR(logger(), "Unable to open connection with proxy server");
            break;
        }
        return m_methods.empty() ? ProxyAuthenticateResult::Failed : ProxyAuthenticateResult::Reconnect;
    }

    if (m_methods.empty())
        throw InternalException("no more authentication methods left to handle response", true);
    const ProxyAuthenticateResult verdict = m_methods.front()->handleResponse(response);
    switch (verdict)
    {
    case ProxyAuthenticateResult::Continue:
    case ProxyAuthenticateResult::Reconnect:
    case ProxyAuthenticateResult::Connected:
        return verdict;
    case ProxyAuthenticateResult::Failed:
        m_methods.erase(m_methods.begin());
        break;
    }
    return m_methods.empty() ? ProxyAuthenticateResult::Failed : ProxyAuthenticateResult::Reconnect;
}

void StandardProxyAuthenticator::initializeAuthMethods(std::string methods)
{
    std::istringstream words(methods);
    std::string word;
    while (words >> word)
        LOG4CXX_ERROR(logger(), "authenticate method  '" << methods << "' is not supported");
}

} // namespace socketio
