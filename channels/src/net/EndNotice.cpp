/*
 * Reports a connection's end to its handler through an atomic flag that lets one caller through.
 */
#include "net/EndNotice.h"

#include "Common/Logging.h"

namespace net {

void EndNotice::tell(const Common::SmartPtr<IChannelHandler>& handler, bool peerClosed)
{
    // The exchange must come first: it picks one winner among racing threads, even when handler is
    // null.
    if (m_told.exchange(true) || !handler)
        return;
    if (peerClosed)
        handler->onClose();
    else
        handler->onError();
}

void EndNotice::tellFailure(const Common::SmartPtr<IChannelHandler>& handler, const log4cxx::LoggerPtr& logger,
                            const std::string& description) noexcept
{
    try
    {
        tell(handler, false);
    }
    catch (...)
    {
        Common::logCaughtException(logger, "onError[" + description + "]");
    }
}

} // namespace net
