/*
 * Reads a packet's dispatch header and sorts the packet into answer or call. For results and
 * errors, handle completes the waiting call through m_dispatch and returns false; for the call
 * types it fills call with packet, context and target and returns true, so that the caller can
 * queue it. runCalls later drains the queue and passes each element to dispatchCall with the
 * target decided here. An exception in handle is logged and also gives false, which leaves the
 * caller nothing to queue.
 */
#include "ZERB/core/PacketHandler.h"

#include "Common/Logging.h"
#include "ZERB/IPacketExtractor.h"
#include "ZERB/core/DispatchInfoHack.h"
#include "net/LogThrottle.h"

#include <log4cxx/logger.h>

#include <string>
#include <utility>

namespace ZERB {

COMMON_DEFINE_LOGGER(logger, "ZERB.Core.PacketHandler")

namespace {

// A one-way call by method id.
CallTarget byId(LocalObjectId_t objectId, MethodId_t method)
{
    CallTarget call;
    call.objectId = objectId;
    call.method = method;
    return call;
}

// A one-way call by method name, which it takes from name.
CallTarget byName(LocalObjectId_t objectId, std::string& name)
{
    CallTarget call;
    call.objectId = objectId;
    call.byName = true;
    // Leaves the header's string in an unspecified state, so the header's name must not be read
    // afterwards.
    call.methodName = std::move(name);
    return call;
}

// The two-way form of call, answered under id.
CallTarget twoWay(CallTarget call, CompletionHandlerId_t id)
{
    call.twoWay = true;
    call.completionHandlerId = id;
    return call;
}

} // namespace

PacketHandler::PacketHandler(ICore* core, ObjectRegistry* registry) : m_dispatch(core, registry) {}

PacketHandler::~PacketHandler() = default;

bool PacketHandler::handle(PacketPtr packet, IDispatchContext* context, PacketQueueElement& call) const noexcept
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
            // The header already holds the whole error, so the packet is not passed on and ends
            // with this call, whereas a result still needs its packet for the values.
            m_dispatch.dispatchError(context, header.error.completionHandlerId, header.error.errorCode,
                                     header.error.errorMsg);
            return false;
        case DispatchInfoHack::typeInvoke:
            target = twoWay(byId(header.invoke.objectId, header.invoke.methodId), header.invoke.completionHandlerId);
            break;
        case DispatchInfoHack::typeNotify:
            target = byId(header.notify.objectId, header.notify.methodId);
            break;
        case DispatchInfoHack::typeInvokeByName:
            // The name is moved from one header field and the id read from another, so the
            // unspecified order of evaluating the two arguments does no harm.
            target = twoWay(byName(header.invokeSA.objectId, header.invokeSA.methodName),
                            header.invokeSA.completionHandlerId);
            break;
        case DispatchInfoHack::typeNotifyByName:
            target = byName(header.notifySA.objectId, header.notifySA.methodName);
            break;
        default:
            TRELLON_LOG_THROTTLED(logger(), log4cxx::Level::getError(),
                                  "discarding packet of unknown type '\\" << static_cast<int>(header.type) << "'");
            return false;
        }
        // Answers and unknown types have returned by now, leaving call as the caller gave it.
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

void PacketHandler::runCalls(DispatchQueue& queue) const noexcept
{
    // Since runCalls is noexcept, an exception that escaped from the dispatch and from runTurn
    // would end the process.
    queue.runTurn([this](PacketQueueElement& call) {
        // The element gives up its packet but keeps its hold on the context, which is passed as a
        // bare pointer and has to last through the dispatch.
        m_dispatch.dispatchCall(std::move(call.packet), call.context.get(), call.target);
    });
}

} // namespace ZERB
