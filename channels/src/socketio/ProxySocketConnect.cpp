#include "socketio/ProxySocketConnect.h"

#include "Pathwick/IProxy.h"
#include "Pathwick/IResolver.h"
#include "Pathwick/IResult.h"
#include "net/Redaction.h"
#include "socketio/InternalException.h"
#include "socketio/Socket.h"
#include "socketio/StandardProxyAuthenticator.h"

#include <log4cxx/logger.h>
#include <websocketpp/http/request.hpp>
#include <websocketpp/http/response.hpp>

#include <sys/socket.h>

#include <memory>
#include <stdexcept>

namespace socketio {

namespace {

const log4cxx::LoggerPtr& logger()
{
    static const log4cxx::LoggerPtr instance = log4cxx::Logger::getLogger("trellon.socketio.ProxySocketConnect");
    return instance;
}

// The proxy lookup knows web schemes only: a WebSocket target is looked up as the HTTP URL that
// its handshake starts with.
net::URI lookupURIFor(const net::URI& target)
{
    net::URI lookup(target);
    if (lookup.getScheme() == "ws")
        lookup.setScheme("http");
    else if (lookup.getScheme() == "wss")
        lookup.setScheme("https");
    return lookup;
}

// The URI of the proxy itself; a description without a scheme names a plain TCP end point.
net::URI proxyURIOf(const std::string& description)
{
    if (description.find("://") == std::string::npos)
        return net::URI::FromString("tcp://" + description);
    return net::URI::FromString(description);
}

} // namespace

socket_t SocketConnectAttemptProxy(const net::URI& target, socket_options& options)
{
    const net::URI lookup = lookupURIFor(target);
    LOG4CXX_INFO(logger(), "Resolving proxy information for '" << target.ToMaskedString() << "' using '"
                                                               << lookup.ToMaskedString() << "'");
    const std::unique_ptr<Pathwick::IResolver> resolver(Pathwick::IResolver::createInstance());
    const std::unique_ptr<Pathwick::IResult> result(resolver->resolve(lookup.ToString().c_str()));
    const size_t count = result->proxyCount();
    LOG4CXX_INFO(logger(), "Found " << count << " proxies available for connecting to '" << lookup.ToMaskedString()
                                    << "'");

    for (size_t i = 0; i < count; ++i)
    {
        try
        {
            return ProxySocketConnect(target, result->proxy(i), options);
        }
        catch (const InternalException& e)
        {
            LOG4CXX_ERROR(logger(), "SocketConnectAttemptProxy: InternalException caught: " << e.what());
        }
        catch (const std::exception& e)
        {
            LOG4CXX_ERROR(logger(), "SocketConnectAttemptProxy: exception caught: " << e.what());
        }
        catch (...)
        {
            LOG4CXX_ERROR(logger(), "SocketConnectAttemptProxy: unknown exception caught");
        }
    }

    LOG4CXX_INFO(logger(), "Connecting directly");
    return SocketConnect(target, options);
}

socket_t ProxySocketConnect(const net::URI& target, const Pathwick::IProxy& proxy, socket_options& options)
{
    const std::string description = proxy.desc();
    LOG4CXX_INFO(logger(), "initiating connection with proxy '" << net::maskProxyDescription(description) << "'");
    const net::URI proxyURI = proxyURIOf(description);
    StandardProxyAuthenticator authenticator(proxyURI, target);

    std::unique_ptr<SocketHandle> socket;
    try
    {
        for (;;)
        {
            if (!socket)
                socket.reset(new SocketHandle(SocketConnect(proxyURI, options)));
            websocketpp::http::parser::response response;
            NegotiateConnectThroughProxy(socket->get(), authenticator.getRequest(), response);
            const ProxyAuthenticateResult verdict = authenticator.handleResponse(response);
            if (verdict == ProxyAuthenticateResult::Connected)
                return socket->release();
            if (verdict == ProxyAuthenticateResult::Reconnect)
                socket.reset();
            else if (verdict != ProxyAuthenticateResult::Continue)
                break;
        }
    }
    catch (const std::exception& e)
    {
        socket.reset();
        LOG4CXX_ERROR(logger(), "ProxySocketConnect: " << e.what());
        throw;
    }
    catch (...)
    {
        socket.reset();
        LOG4CXX_ERROR(logger(), "ProxySocketConnect: unknown error");
        throw;
    }
    socket.reset();
    throw InternalException("ProxySocketConnect: unable to initialize connection to proxy", true);
}

void NegotiateConnectThroughProxy(socket_t socket, const websocketpp::http::parser::request& request,
                                  websocketpp::http::parser::response& response)
{
    const std::string text = request.raw();
    LOG4CXX_INFO(logger(), "Initiating proxy-connection using: " << text);
    const ssize_t sent = ::send(socket, text.data(), text.size(), MSG_NOSIGNAL);
    if (static_cast<int>(sent) != static_cast<int>(text.size()))
    {
        LOG4CXX_ERROR(logger(), "Unable to send (all) data through proxy-socket, ret=" << sent);
        throw std::runtime_error("Unable to send proxy-negotiate headers");
    }

    char buffer[65536];
    while (!response.headers_ready())
    {
        const ssize_t received = ::recv(socket, buffer, sizeof(buffer), 0);
        if (received <= 0)
        {
            LOG4CXX_ERROR(logger(), "Unable to receive data through proxy-socket, ret=" << received);
            throw std::runtime_error("error receiving proxy-handshake data");
        }
        response.consume(buffer, static_cast<size_t>(received));
    }
    LOG4CXX_INFO(logger(), "got response: " << response.raw());
}

} // namespace socketio
