#include "ZERB/core/PacketHandler.h"

#include "Common/Logging.h"
#include "ZERB/IPacketExtractor.h"

#include <log4cxx/logger.h>

#include <utility>

namespace ZERB {

COMMON_DEFINE_LOGGER(logger, "ZERB.Core.PacketHandler")

PacketHandler::PacketHandler(ICore* core, ObjectRegistry* registry) : m_dispatch(core, registry) {}

PacketHandler::~PacketHandler() = default;

bool PacketHandler::handle(PacketPtr packet, IDispatchContext* context, PacketQueueElement& call) noexcept
{
    try
    {
        PacketQueueElement element;
        element.header.extractHeader(packet->getPacketExtractor());
        switch (element.header.type)
        {
        case DispatchInfoHack::typeError:
        case DispatchInfoHack::typeResult:
            // Completing an answer only stores it and wakes the caller: no user code runs here.
            m_dispatch.dispatch(std::move(packet), context, element.header);
            return false;
        case DispatchInfoHack::typeInvoke:
        case DispatchInfoHack::typeNotify:
        case DispatchInfoHack::typeInvokeByName:
        case DispatchInfoHack::typeNotifyByName:
            element.packet = std::move(packet);
            element.context = context;
            call = std::move(element);
            return true;
        default:
            LOG4CXX_ERROR(logger(), "discarding packet of unknown type '\\" << static_cast<int>(element.header.type)
                                                                             << "'");
            return false;
        }
    }
    catch (...)
    {
        // A header that cannot be read costs its packet, never the reading thread.
        Common::logCaughtException(logger(), "handling an incoming packet (discarding packet)");
    }
    return false;
}

void PacketHandler::run(PacketQueueElement& call) noexcept
{
    // dispatch does not throw; the packet ends with the call's invocation context.
    m_dispatch.dispatch(std::move(call.packet), call.context.get(), call.header);
}

} // namespace ZERB
