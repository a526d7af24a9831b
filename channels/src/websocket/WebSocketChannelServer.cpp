#include "websocket/WebSocketChannelServer.h"

#include "Common/Logging.h"
#include "net/Redaction.h"
#include "websocket/WSChannel.h"

#include <log4cxx/logger.h>

#include <exception>

namespace websocket {

COMMON_DEFINE_LOGGER(logger, "trellon.websocket.WebSocketChannelServer")

WebSocketChannelServer::WebSocketChannelServer(net::IChannelAcceptor* acceptor, bool secure,
                                               const socketio::socket_options& options,
                                               socketio::SelectReactor* reactor)
    : m_acceptor(acceptor), m_secure(secure), m_options(options), m_reactor(reactor)
{
}

WebSocketChannelServer::~WebSocketChannelServer() = default;

void WebSocketChannelServer::setChannelServer(net::IChannelServer* server, const char* localURI)
{
    m_server = server;
    m_localURI = localURI;
}

const char* WebSocketChannelServer::getLocalURI() const
{
    return m_localURI.c_str();
}

void WebSocketChannelServer::close()
{
    LOG4CXX_INFO(logger(), "close[" << net::maskUriSecrets(m_localURI) << "]()");
    Common::SmartPtr<net::IChannelServer> server = m_server;
    m_server = nullptr;
    if (server)
        server->close();
}

net::IChannelHandler* WebSocketChannelServer::accept(net::IChannel* channel)
{
    try
    {
        const Common::SmartPtr<WSChannel> layered(WSChannel::create(m_options, m_secure, true));
        const Common::SmartPtr<net::IChannelHandler> handler(m_acceptor->accept(layered.get()));
        if (!handler)
        {
            LOG4CXX_INFO(logger(), "not accepting connection '" << channel->ToString() << "'");
            return nullptr;
        }
        // From here the layered channel keeps itself alive until channel holds it as its handler.
        layered->accept(channel, m_reactor.get());
        layered->setChannelHandler(handler.get());
        return layered.get();
    }
    catch (const std::exception& e)
    {
        LOG4CXX_ERROR(logger(), "accept failed due to exception: '" << e.what() << "'");
    }
    catch (...)
    {
        LOG4CXX_ERROR(logger(), "accept failed due to an unknown exception caught");
    }
    return nullptr;
}

} // namespace websocket
