#include "socketio/ProxySocketConnect.h"

#include "Common/Logging.h"
#include "Pathwick/IProxy.h"
#include "Pathwick/IResolver.h"
#include "Pathwick/IResult.h"
#include "net/Redaction.h"
#include "socketio/InternalException.h"
#include "socketio/ProxyResponseReader.h"
#include "socketio/Socket.h"
#include "socketio/StandardProxyAuthenticator.h"

#include <log4cxx/logger.h>
#include <websocketpp/http/request.hpp>
#include <websocketpp/http/response.hpp>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace socketio {

namespace {

COMMON_DEFINE_LOGGER(logger, "trellon.socketio.ProxySocketConnect")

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

// How long a proxy may take to answer a request in full.
const int kExchangeTimeoutMs = 30000;
std::atomic<int> g_exchangeTimeoutMs(kExchangeTimeoutMs);

// Waits until the socket has bytes to read (or has ended), at the latest until deadline.
void waitReadable(socket_t socket, std::chrono::steady_clock::time_point deadline)
{
    for (;;)
    {
        const int left = PollTimeoutUntil(deadline);
        pollfd entry = {socket, POLLIN, 0};
        const int ready = left > 0 ? ::poll(&entry, 1, left) : 0;
        if (ready > 0)
            return;
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            throw std::runtime_error("error receiving proxy-handshake data");
        LOG4CXX_ERROR(logger(),
                      "No complete answer through proxy-socket within " << g_exchangeTimeoutMs.load() << " ms");
        throw std::runtime_error("timeout while receiving proxy-handshake data");
    }
}

// One attempt through one proxy. When the proxy answers with a status that ends the attempt,
// refusal receives "proxy '<description, masked>' answered <status> <reason>".
socket_t connectThroughProxy(const net::URI& target, const Pathwick::IProxy& proxy, socket_options& options,
                             std::string& refusal);

// The caller's failure, with what the proxies answered: otherwise only the direct attempt's
// failure would reach the caller, hiding that a proxy refused.
[[noreturn]] void rethrowWithRefusals(const std::vector<std::string>& refusals)
{
    try
    {
        throw;
    }
    catch (const InternalException& e)
    {
        if (refusals.empty())
            throw;
        std::string text = e.what();
        for (size_t i = 0; i < refusals.size(); ++i)
            text += (i == 0 ? " (" : "; ") + refusals[i];
        text += ")";
        throw InternalException(text.c_str(), false);
    }
}

} // namespace

#ifdef VELMO_UNIT_TESTS
void setProxyExchangeTimeoutForTesting(int milliseconds)
{
    g_exchangeTimeoutMs = milliseconds > 0 ? milliseconds : kExchangeTimeoutMs;
}
#endif

socket_t SocketConnectAttemptProxy(const net::URI& target, socket_options& options)
{
    const net::URI lookup = lookupURIFor(target);
    LOG4CXX_INFO(logger(), "Resolving proxy information for '" << target.ToMaskedString() << "' using '"
                                                               << lookup.ToMaskedString() << "'");
    const std::unique_ptr<Pathwick::IResolver> resolver(Pathwick::IResolver::createInstance());
    const std::unique_ptr<Pathwick::IResult> result(resolver->resolve(lookup.ToString().c_str()));
    const size_t count = result->proxyCount();
    LOG4CXX_INFO(logger(),
                 "Found " << count << " proxies available for connecting to '" << lookup.ToMaskedString() << "'");

    std::vector<std::string> refusals;
    for (size_t i = 0; i < count; ++i)
    {
        std::string refusal;
        try
        {
            return connectThroughProxy(target, result->proxy(i), options, refusal);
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
        if (!refusal.empty())
            refusals.push_back(refusal);
    }

    LOG4CXX_INFO(logger(), "Connecting directly");
    try
    {
        return SocketConnect(target, options);
    }
    catch (...)
    {
        rethrowWithRefusals(refusals);
    }
}

socket_t ProxySocketConnect(const net::URI& target, const Pathwick::IProxy& proxy, socket_options& options)
{
    std::string refusal;
    return connectThroughProxy(target, proxy, options, refusal);
}

namespace {

socket_t connectThroughProxy(const net::URI& target, const Pathwick::IProxy& proxy, socket_options& options,
                             std::string& refusal)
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
            refusal = "proxy '" + net::maskProxyDescription(description) + "' answered " +
                      std::to_string(static_cast<int>(response.get_status_code())) + " " +
                      ProxyResponseReader::printable(response.get_status_msg());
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

} // namespace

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

    // Bytes are looked at before they are taken, and only the header's are taken: whatever the
    // proxy sends after it belongs to the tunnel and stays in the socket for the channel to read.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_exchangeTimeoutMs.load());
    ProxyResponseReader reader;
    char buffer[65536];
    while (!reader.complete())
    {
        waitReadable(socket, deadline);
        const ssize_t peeked = ::recv(socket, buffer, sizeof(buffer), MSG_PEEK);
        if (peeked < 0 && errno == EINTR)
            continue;
        if (peeked <= 0)
        {
            LOG4CXX_ERROR(logger(), "Unable to receive data through proxy-socket, ret=" << peeked);
            throw std::runtime_error("error receiving proxy-handshake data");
        }
        const size_t taken = reader.consume(buffer, static_cast<size_t>(peeked));
        // The bytes are queued already, so this takes them all at once.
        if (::recv(socket, buffer, taken, 0) != static_cast<ssize_t>(taken))
            throw std::runtime_error("error receiving proxy-handshake data");
    }
    reader.parseInto(response);
    LOG4CXX_INFO(logger(), "got response: " << response.raw());
}

} // namespace socketio
