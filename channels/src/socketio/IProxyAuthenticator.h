// Judging the answers of an HTTP proxy to the requests that open a CONNECT tunnel through it.
#pragma once

namespace websocketpp {
namespace http {
namespace parser {
class request;
class response;
} // namespace parser
} // namespace http
} // namespace websocketpp

namespace socketio {

// The verdict on one proxy response, telling the caller how the attempt goes on.
enum class ProxyAuthenticateResult
{
    Continue = 0,  // send the next request over the same proxy connection
    Reconnect = 1, // connect to the proxy anew, then send the next request
    Connected = 2, // the socket now carries the tunnel
    Failed = 3     // give up this proxy
};

// One attempt through one proxy: made, used and destroyed by one caller on one thread.
class IProxyAuthenticator
{
public:
    virtual ~IProxyAuthenticator() {}
    // The request to send next; valid until the next call on this object.
    virtual const websocketpp::http::parser::request& getRequest() const = 0;
    // REQUIRES: the response's status line and headers are complete.
    virtual ProxyAuthenticateResult handleResponse(const websocketpp::http::parser::response& response) = 0;
};

} // namespace socketio
