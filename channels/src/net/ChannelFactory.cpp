/*
 * Keeps a map from scheme name to transport and hands each open or listen request to the transport
 * its URI names. The constructor fills the map, and requests then go through transportFor, which
 * parses the scheme and looks it up. The map holds a counted reference to each transport, while
 * lookups return plain pointers. The map has no lock here, so changing it must not overlap with
 * lookups.
 */
#include "net/ChannelFactory.h"

#include "Common/Logging.h"
#include "net/InternalException.h"
#include "net/URI.h"
#include "socketio/socket_options.h"
#include "ssl/HTTPSTransportProtocol.h"
#include "ssl/SSLTransportProtocol.h"
#include "tcp/TCPTransportProtocol.h"
#include "websocket/WebSocketSecureTransportProtocol.h"
#include "websocket/WebSocketTransportProtocol.h"

#include <log4cxx/logger.h>

namespace net {

COMMON_DEFINE_LOGGER(logger, "trellon.net.ChannelFactory")

IChannelFactory* IChannelFactory::create(SocketOptions options)
{
    return new ChannelFactory(options);
}

// The temporary SmartPtr keeps each new transport alive during the call; by the time it goes, the
// map holds its own reference. If registration throws, the temporary frees the transport.
ChannelFactory::ChannelFactory(const SocketOptions& options) : m_options(options)
{
    // Registration order: "tcp", the TLS transports "https" and "ssl", then the WebSocket ones
    // ("ws", "wss"). Each transport gets a copy of the options of its own.
    registerTransportProtocol(
        Common::SmartPtr<ITransportProtocol>(new tcp::TCPTransportProtocol(socketio::socket_options(m_options))));
    registerTransportProtocol(
        Common::SmartPtr<ITransportProtocol>(new ssl::HTTPSTransportProtocol(socketio::socket_options(m_options))));
    registerTransportProtocol(
        Common::SmartPtr<ITransportProtocol>(new ssl::SSLTransportProtocol(socketio::socket_options(m_options))));
    registerTransportProtocol(Common::SmartPtr<ITransportProtocol>(
        new websocket::WebSocketTransportProtocol(socketio::socket_options(m_options))));
    registerTransportProtocol(Common::SmartPtr<ITransportProtocol>(
        new websocket::WebSocketSecureTransportProtocol(socketio::socket_options(m_options))));
}

ChannelFactory::~ChannelFactory() = default;

void ChannelFactory::registerTransportProtocol(ITransportProtocol* transport)
{
    const std::string name = transport->getName();
    LOG4CXX_TRACE(logger(), "registerTransportProtocol('" << name << "')");
    // Checked before the insertion, because operator[] below would silently replace the transport
    // already registered under that name.
    if (m_transports.count(name) != 0)
    {
        const std::string message = "transport protocol '" + name + "' already registered";
        throw InternalException(message.c_str(), true);
    }
    m_transports[name] = transport;
}

void ChannelFactory::unregisterTransportProtocol(const char* name)
{
    LOG4CXX_TRACE(logger(), "unregisterTransportProtocol('" << name << "')");
    // Erasing drops the map's reference, so a plain pointer obtained earlier from
    // getTransportProtocol may dangle unless its caller holds a reference.
    if (m_transports.erase(name) == 0)
        LOG4CXX_DEBUG(logger(), "unregisterTransportProtocol: '" << name << "' not found, ignoring it");
}

ITransportProtocol* ChannelFactory::getTransportProtocol(const char* name) const
{
    LOG4CXX_TRACE(logger(), "getTransportProtocol('" << name << "')");
    const auto entry = m_transports.find(name);
    if (entry == m_transports.end())
    {
        LOG4CXX_DEBUG(logger(), "getTransportProtocol: '" << name << "' not found, returning a null pointer");
        return nullptr;
    }
    return entry->second;
}

ITransportProtocol* ChannelFactory::transportFor(const char* uri) const
{
    const std::string scheme = URI::FromString(uri).getScheme();
    ITransportProtocol* transport = getTransportProtocol(scheme.c_str());
    if (!transport)
    {
        const std::string message = "transport protocol '" + scheme + "' not recognized";
        throw InternalException(message.c_str(), true);
    }
    return transport;
}

Common::SmartPtr<IChannel> ChannelFactory::openChannel(IReactor* reactor, const char* uri, IChannelHandler* handler,
                                                       const char* options)
{
    // transportFor throws rather than returning null, so its result is used unchecked. The
    // transport receives the whole URI, scheme included.
    return transportFor(uri)->openChannel(reactor, uri, handler, options);
}

Common::SmartPtr<IChannelServer> ChannelFactory::startChannelServer(IReactor* reactor, const char* uri,
                                                                    IChannelAcceptor* acceptor, const char* options)
{
    return transportFor(uri)->startChannelServer(reactor, uri, acceptor, options);
}

} // namespace net
