#include "ZERB/core/PacketHandler.h"

#include "Common/Logging.h"
#include "ZERB/core/DispatchInfoHack.h"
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
        DispatchInfoHack header;
        header.extractHeader(packet->getPacketExtractor());
        CallTarget target;
        switch (header.type)
        {
        case DispatchInfoHack::typeResult:
            // Completing an answer only stores it and wakes the caller: no user code runs here.
            m_dispatch.dispatchResult(std::move(packet), context, header.result.completionHandlerId);
            return false;
        case DispatchInfoHack::typeError:
            m_dispatch.dispatchError(context, header.error.completionHandlerId, header.error.errorCode,
                                     header.error.errorMsg);
            return false;
        case DispatchInfoHack::typeInvoke:
            target.objectId = header.invoke.objectId;
            target.method = header.invoke.methodId;
            target.twoWay = true;
            target.completionHandlerId = header.invoke.completionHandlerId;
            break;
        case DispatchInfoHack::typeNotify:
            target.objectId = header.notify.objectId;
            target.method = header.notify.methodId;
            break;
        case DispatchInfoHack::typeInvokeByName:
            target.objectId = header.invokeSA.objectId;
            target.byName = true;
            target.methodName = std::move(header.invokeSA.methodName);
            target.twoWay = true;
            target.completionHandlerId = header.invokeSA.completionHandlerId;
            break;
        case DispatchInfoHack::typeNotifyByName:
            target.objectId = header.notifySA.objectId;
            target.byName = true;
            target.methodName = std::move(header.notifySA.methodName);
            break;
        default:
            LOG4CXX_ERROR(logger(), "discarding packet of unknown type '\\" << static_cast<int>(header.type) << "'");
            return false;
        }
        call.packet = std::move(packet);
        call.context = context;
        call.target = std::move(target);
        return true;
    }
    catch (...)
    {
        // A header that cannot be read costs its packet, never the reading thread.
        Common::logCaughtException(logger(), "handling an incoming packet (discarding packet)");
    }
    return false;
}

void PacketHandler::runCalls(DispatchQueue& queue) noexcept
{
    queue.runTurn([this](PacketQueueElement& call) {
        m_dispatch.dispatchCall(std::move(call.packet), call.context.get(), call.target);
    });
}

} // namespace ZERB
