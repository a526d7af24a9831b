#include "ZERB/PassiveConnectionHandshake.h"

#include "Common/Logging.h"
#include "ZERB/BaseConnection.h"
#include "ZERB/ConnectionHandshakeThread.h"
#include "net/URI.h"

#include <cstring>

namespace ZERB {

namespace {

const log4cxx::LoggerPtr& logger()
{
    static const log4cxx::LoggerPtr instance = log4cxx::Logger::getLogger("ZERB.Core.PassiveConnectionHandshake");
    return instance;
}

} // namespace

PassiveConnectionHandshake::PassiveConnectionHandshake(net::IChannel* channel, ConnectionHandshakeThread* thread)
    : m_thread(thread)
{
    holdChannel(channel);
}

PassiveConnectionHandshake::~PassiveConnectionHandshake() = default;

void PassiveConnectionHandshake::onHandleRequest(const char* resource, const std::vector<std::string>& encodings)
{
    LOG4CXX_TRACE(logger(), "onHandleRequest");
    // A WebSocket client sends no resource here: it named it in its upgrade request, and the
    // accepted channel keeps it as the path of its local URI (which no other channel has).
    std::string requested = resource ? resource : "";
    const char* local = channel() ? channel()->getLocalURI() : nullptr;
    if (requested.empty() && local && std::strstr(local, "://"))
        requested = net::URI::FromString(local).getPath();
    m_thread->queueRequest(this, requested.c_str(), encodings);
}

void PassiveConnectionHandshake::onHandleProvide(const char* cookie, const std::vector<std::string>& encodings,
                                                 const std::vector<std::string>& redirects)
{
    LOG4CXX_TRACE(logger(), "onHandleProvide");
    m_thread->queueProvide(this, cookie, encodings, redirects);
}

void PassiveConnectionHandshake::onHandleResult(const ResourceResult& result)
{
    LOG4CXX_TRACE(logger(), "onHandleResult");
    LOG4CXX_WARN(logger(), "not handling result: " << result.code << " : '" << result.text << "'");
    // Nothing more will come of this channel: a request it made stops waiting,
    // and the handshake holds the channel no longer.
    if (result.code == ResourceResult::SocketClosed && channel())
        m_thread->queueChannelClosed(this);
    releaseChannel();
}

void PassiveConnectionHandshake::completeUseConnection(IConnectionFactory* factory, const char* encoding,
                                                       const char* name)
{
    Common::AutoLock guard(m_lock);
    m_factory = factory;
    m_encoding = encoding ? encoding : "";
    m_name = name ? name : "";
    sendResult(ResourceResult(ResourceResult::Accepted, m_encoding, 0));
}

void PassiveConnectionHandshake::completeDisconnect(const ResourceResult& result)
{
    Common::AutoLock guard(m_lock);
    LOG4CXX_TRACE(logger(), "completeDisconnect");
    m_factory = nullptr;
    sendResult(result);
}

Common::SmartPtr<net::IChannel> PassiveConnectionHandshake::getChannel() const
{
    Common::AutoLock guard(m_lock);
    LOG4CXX_TRACE(logger(), "getChannel");
    return channel();
}

void PassiveConnectionHandshake::abandon()
{
    Common::SmartPtr<net::IChannel> channel;
    {
        Common::AutoLock guard(m_lock);
        m_factory = nullptr;
        channel = releaseChannel();
    }
    if (channel)
        channel->close();
}

void PassiveConnectionHandshake::onSendResultComplete()
{
    LOG4CXX_TRACE(logger(), "onSendResultComplete");
    const Common::SmartPtr<IConnectionFactory> factory = m_factory;
    const Common::SmartPtr<net::IChannel> channel = releaseChannel();
    m_factory = nullptr;
    if (!factory || !channel)
        return; // "redirect" or "error": the peer closes the channel
    try
    {
        const Common::SmartPtr<BaseConnection> connection =
            factory->createConnection(channel, true, m_encoding.c_str(), m_name.c_str());
        if (connection)
        {
            channel->setChannelHandler(connection.get());
            return;
        }
        // The name is not logged: a provider's is the cookie that admitted it.
        LOG4CXX_WARN(logger(), "no " << m_encoding << " connection for " << channel->ToString()
                                     << " after the result was sent; closing the channel");
    }
    catch (...)
    {
        Common::logCaughtException(logger(), std::string("making the connection for ") + channel->ToString() +
                                                 " (the channel is closed)");
    }
    channel->close();
}

} // namespace ZERB
