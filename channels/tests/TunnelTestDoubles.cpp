#include "TunnelTestDoubles.h"

#include "net/InternalException.h"

#include <algorithm>
#include <cstring>

namespace channeltest {

int ScriptedReadStream::recv(int size, void* buffer)
{
    asked.push_back(size);
    const int step = m_steps.empty() ? -1 : m_steps.front();
    if (!m_steps.empty())
        m_steps.pop_front();
    if (step <= 0)
        return step;
    const int n = std::min(step, size);
    char* bytes = static_cast<char*>(buffer);
    for (int i = 0; i < n; ++i)
    {
        bytes[i] = static_cast<char>('a' + delivered.size() % 26);
        delivered += bytes[i];
    }
    return n;
}

int ScriptedWriteStream::send(int size, const void* data)
{
    asked.push_back(size);
    const int step = m_steps.empty() ? 0 : m_steps.front();
    if (!m_steps.empty())
        m_steps.pop_front();
    if (step <= 0)
        return step;
    const int n = std::min(step, size);
    taken.append(static_cast<const char*>(data), size_t(n));
    return n;
}

MockChannel::MockChannel(const std::string& localURI, const std::string& remoteURI)
    : closes(0), m_localURI(localURI), m_remoteURI(remoteURI)
{
}

Common::SmartPtr<net::IChannel> GatedTransport::openChannel(net::IReactor* reactor, const char* uri,
                                                            net::IChannelHandler* handler, const char* options)
{
    ++entered;
    if (beforeConnect)
        beforeConnect();
    const std::string tcpURI = "tcp" + std::string(uri).substr(std::strlen("gated"));
    const Common::SmartPtr<net::IChannel> channel = m_tcp->openChannel(reactor, tcpURI.c_str(), handler, options);
    if (afterConnect)
        afterConnect(channel);
    return channel;
}

Common::SmartPtr<net::IChannelServer> GatedTransport::startChannelServer(net::IReactor*, const char*,
                                                                         net::IChannelAcceptor*, const char*)
{
    throw net::InternalException("the gated transport serves no listening side", false);
}

} // namespace channeltest
