#include "websocket/WebSocketChannelServer.h"

#include "Common/Logging.h"
#include "Common/Redaction.h"
#include "net/Redaction.h"
#include "websocket/WSChannel.h"

#include <log4cxx/logger.h>

#include <exception>

namespace websocket {

COMMON_DEFINE_LOGGER(logger, "trellon.websocket.WebSocketChannelServer")

WebSocketChannelServer::WebSocketChannelServer(net::IChannelAcceptor* acceptor, bool secure,
                                               const socketio::socket_options& options,
                                               socketio::SelectReactor* reactor)
    : m_acceptor(acceptor), m_secure(secure), m_options(options), m_reactor(reactor), m_acceptFailures(logger())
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
        // The acceptor's handler names the peer in what it logs (the access log above all).
        layered->nameEndPoints(*channel);
        const Common::SmartPtr<net::IChannelHandler> handler(m_acceptor->accept(layered.get()));
        if (!handler)
        {
            m_acceptFailures.report(log4cxx::Level::getInfo(), socketio::SelectReactor::now(),
                                    "not accepting connection '" +
                                        Common::Redaction::escapeForLog(channel->ToString()) + "'");
            return nullptr;
        }
        // From here the layered channel keeps itself alive until channel holds it as its handler.
        // The layered channel's timers run where the channel below is driven.
        const Common::SmartPtr<net::IReactor> below = channel->drivenBy();
        layered->accept(channel, below ? socketio::SelectReactor::from(below.get()) : m_reactor.get());
        layered->setChannelHandler(handler.get());
        return layered.get();
    }
    catch (...)
    {
        m_acceptFailures.reportCaughtException(socketio::SelectReactor::now());
    }
    return nullptr;
}

std::string WebSocketChannelServer::clientOf(const net::URI& peer)
{
    return m_acceptor->clientOf(peer);
}

void WebSocketChannelServer::turnedAway(const net::URI& peer, uint64_t bytes, const char* why)
{
    // The user's acceptor names the peer by the scheme its channels would have had.
    net::URI named = peer;
    named.setScheme(m_secure ? "wss" : "ws");
    m_acceptor->turnedAway(named, bytes, why);
}

} // namespace websocket
