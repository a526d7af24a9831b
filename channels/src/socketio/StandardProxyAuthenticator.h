// The CONNECT request for one proxy attempt and the verdicts on the proxy's answers.
#pragma once

#include "net/URI.h"
#include "socketio/IProxyAuthenticator.h"

#include <memory>
#include <string>
#include <vector>

namespace socketio {

// Sends no credentials: a proxy that asks for authentication (407) ends the attempt, as no method
// it may name is supported. Logs on "trellon.socketio.StandardProxyAuthenticator"; its exceptions
// are socketio::InternalException with logging on. One thread, one attempt (see IProxyAuthenticator).
class StandardProxyAuthenticator : public IProxyAuthenticator
{
public:
    // Builds the CONNECT request for target's host and port; the proxy URI is kept as given.
    StandardProxyAuthenticator(const net::URI& proxy, const net::URI& target);
    ~StandardProxyAuthenticator() override;
    StandardProxyAuthenticator(const StandardProxyAuthenticator&) = delete;
    StandardProxyAuthenticator& operator=(const StandardProxyAuthenticator&) = delete;

    // Before the first response the CONNECT request; afterwards the first method's request, or
    // "no more authentication methods left to obtain request from".
    const websocketpp::http::parser::request& getRequest() const override;
    // The first response: 200 Connected; 407 reads "Proxy-Authenticate"; anything else is logged.
    // Failed when no method is left to try, else Reconnect. Later responses go to the first method.
    ProxyAuthenticateResult handleResponse(const websocketpp::http::parser::response& response) override;

    // "trellon/" and this library's four version numbers, as the "User-Agent" header carries them.
    static std::string userAgent();

private:
    // Fills the method list from a "Proxy-Authenticate" value; logs every method it cannot use.
    void initializeAuthMethods(std::string methods);

    bool m_answered;
    const net::URI m_proxy;
    const net::URI m_target;
    const std::string m_userAgent;
    const std::unique_ptr<websocketpp::http::parser::request> m_request;
    std::vector<std::shared_ptr<IProxyAuthenticator>> m_methods;
};

} // namespace socketio
