// The one channel factory: a registry of transports by scheme name.
#pragma once

#include "Common/SmartPtr.h"
#include "net/IChannelFactory.h"
#include "net/ITransportProtocol.h"
#include "net/SocketOptions.h"

#include <map>
#include <string>

namespace net {

// Filled by the constructor with every transport of the library, each holding its own copy of the
// socket options. No lock: see IChannelFactory for which calls may overlap.
class ChannelFactory : public IChannelFactory
{
public:
    explicit ChannelFactory(const SocketOptions& options);
    ~ChannelFactory() override;

    void registerTransportProtocol(ITransportProtocol* transport) override;
    void unregisterTransportProtocol(const char* name) override;
    ITransportProtocol* getTransportProtocol(const char* name) const override;
    Common::SmartPtr<IChannel> openChannel(IReactor* reactor, const char* uri, IChannelHandler* handler,
                                           const char* options) override;
    Common::SmartPtr<IChannelServer> startChannelServer(IReactor* reactor, const char* uri, IChannelAcceptor* acceptor,
                                                        const char* options) override;

private:
    // The transport for the scheme of uri; throws when there is none.
    ITransportProtocol* transportFor(const char* uri) const;

    std::map<std::string, Common::SmartPtr<ITransportProtocol>> m_transports;
    const SocketOptions m_options;
};

} // namespace net
