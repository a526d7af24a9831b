// How a channel tells its handler that the connection has ended.
#pragma once

#include "Common/SmartPtr.h"
#include "net/IChannelHandler.h"

#include <log4cxx/logger.h>

#include <atomic>
#include <string>

namespace net {

// The end of a channel's connection as its handler hears it: onClose when the peer ended it in
// order, onError for any other end, and at most once, whichever threads see the end. Any thread.
class EndNotice
{
public:
    // Tells handler unless the notice was given before; a null handler spends the notice too (an
    // end nobody listened to is not told later). What the handler throws reaches the caller.
    void tell(const Common::SmartPtr<IChannelHandler>& handler, bool peerClosed);
    // tell(handler, false) for callbacks that must not throw: what the handler throws is logged at
    // ERROR on logger, naming the channel by description.
    void tellFailure(const Common::SmartPtr<IChannelHandler>& handler, const log4cxx::LoggerPtr& logger,
                     const std::string& description) noexcept;

private:
    std::atomic<bool> m_told{false};
};

} // namespace net
