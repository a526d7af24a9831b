// The connection store as the accepting handshake's thread sees it: who decides
// a request.
#pragma once

#include "Common/IRefCnt.h"
#include "Common/SmartPtr.h"
#include "ZERB/ResourceResult.h"

#include <string>
#include <vector>

namespace net {
class IChannel;
}

namespace ZERB {

class IConnectionFactory;

// Counted; implemented by the connection store. Called only on the handshake
// thread, one call at a time, with no handshake lock held; both may throw,
// which answers the peer "error" -1 with the exception's text.
class IConnectionFactoryResolver : public virtual Common::IRefCnt
{
public:
    ~IConnectionFactoryResolver() override {}
    // Decides a "request" on channel: {0, chosen encoding} with the factory left
    // in factory, {1, URI} to redirect, {2, cookie} to make the request wait for
    // the "provide" of a process started for it, or any other code to refuse
    // (text and user code go to the peer).
    virtual ResourceResult resolveConnectionFactory(net::IChannel* channel, const char* resource,
                                                    const std::vector<std::string>& encodings,
                                                    Common::SmartPtr<IConnectionFactory>& factory) = 0;
    // Makes a forwarding relay between the requester's channel and the
    // provider's, leaving in each slot the factory that hands out that channel's
    // side of it.
    virtual void resolveForwardingConnectionFactory(net::IChannel* requestingChannel, const char* resource,
                                                    net::IChannel* providingChannel,
                                                    Common::SmartPtr<IConnectionFactory>& requestingFactory,
                                                    Common::SmartPtr<IConnectionFactory>& providingFactory) = 0;
};

} // namespace ZERB
