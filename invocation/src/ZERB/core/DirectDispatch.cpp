#include "ZERB/core/DirectDispatch.h"

#include "Common/Logging.h"
#include "Common/Redaction.h"
#include "Common/ThreadLocalStorage.h"
#include "ZERB/ICore.h"
#include "ZERB/IPacket.h"
#include "ZERB/ISkeletonObject.h"
#include "ZERB/MethodNotFoundException.h"
#include "ZERB/UserException.h"
#include "ZERB/core/ActivatedSkeleton.h"
#include "ZERB/core/DispatchQueue.h"
#include "ZERB/core/IDispatchContext.h"
#include "ZERB/core/ObjectRegistry.h"
#include "ZERB/core/RemoteInvocationContext.h"
#include "net/LogThrottle.h"

#include <log4cxx/helpers/transcoder.h>
#include <log4cxx/logger.h>

#include <exception>
#include <string>
#include <utility>

namespace ZERB {

namespace {

COMMON_DEFINE_LOGGER(logger, "ZERB.Core.DirectDispatch")

// One slot for the whole process, made when the library is loaded.
Common::ThreadLocalStorage g_tlsRemoteInvocationContext;

const wchar_t* const kObjectMissing = L"object no longer exists";
const wchar_t* const kMethodMissing = L"method does not exist";

// Common::logCaughtException through throttles of its two lines' own: a peer's calls can fail as
// often as it sends them. Never throws (a line that cannot be written is dropped).
// REQUIRES: called inside a catch block.
void logCaughtThrottled(const char* action) noexcept
{
    try
    {
        try
        {
            throw;
        }
        catch (const std::exception& e)
        {
            TRELLON_LOG_THROTTLED(logger(), log4cxx::Level::getError(),
                                  action << " failed due to exception: '" << e.what() << "'");
        }
        catch (...)
        {
            TRELLON_LOG_THROTTLED(logger(), log4cxx::Level::getError(),
                                  action << " failed due to an unknown exception caught");
        }
    }
    catch (...)
    {
    }
}

// The wide text of an exception, converted as ZERB::Exception converts its own; an untranslatable
// text gives that class's fixed replacement, so an answer always has a text.
std::wstring wideTextOf(const std::exception& e)
{
    if (const Exception* own = dynamic_cast<const Exception*>(&e))
        return own->whatW();
    return Exception(e.what(), false).whatW();
}

// The servant's number for a method name; negative for a name its interface does not have.
MethodId_t methodNamed(ISkeletonObject& servant, const std::string& name)
{
    try
    {
        return servant.getMethodId(name.c_str());
    }
    catch (...)
    {
        return -1;
    }
}

// The one answer to a call whose servant or method is not there: error -1 with answer to a
// two-way call (its caller raises RemoteNullPointerException), nothing to a one-way call; logged
// at DEBUG after what either way. Throws what sending throws.
void refuse(const CallTarget& call, IDispatchContext& context, const std::string& what, const wchar_t* answer)
{
    if (!call.twoWay)
    {
        LOG4CXX_DEBUG(logger(), what << ", discarding packet");
        return;
    }
    LOG4CXX_DEBUG(logger(), what << ", notifying other end with null-pointer exception");
    context.sendErrorPacket(call.completionHandlerId, -1, answer);
}

// Hands an answer to the pending call id: complete(handler). An answer for a call that is not
// pending (never made, answered already, timed out or abandoned) is dropped. describe() gives the
// answer as log lines show it, built only for a line that is written; what complete throws is
// logged at ERROR, operation naming the step.
template <class Complete, class Describe>
void completePending(IDispatchContext& context, CompletionHandlerId_t id, const char* operation, Complete&& complete,
                     Describe&& describe) noexcept
{
    try
    {
        try
        {
            LOG4CXX_TRACE(logger(), L"Dispatch " << describe());
            const IInternalCompletionHandlerPtr handler = context.retrieveCompletionHandler(id);
            if (!handler)
            {
                LOG4CXX_DEBUG(logger(), "unable to retrieve completion handler associated with completionHandlerId="
                                            << id << ", discarding packet");
                return;
            }
            complete(*handler);
        }
        catch (const std::exception& e)
        {
            TRELLON_LOG_THROTTLED(logger(), log4cxx::Level::getError(), operation << ": " << e.what());
        }
        catch (...)
        {
            LOG4CXX_DECODE_WCHAR(decoded, describe());
            LOG4CXX_ENCODE_CHAR(described, decoded);
            TRELLON_LOG_THROTTLED(logger(), log4cxx::Level::getError(),
                                  "unknown exception caught while dispatching " << described);
        }
    }
    catch (...)
    {
        // A line that cannot be written (no memory) is dropped; the thread goes on.
    }
}

} // namespace

DirectDispatch::DirectDispatch(ICore* core, ObjectRegistry* registry) : m_core(core), m_registry(registry) {}

DirectDispatch::~DirectDispatch() = default;

void DirectDispatch::setCurrentInvocationContext(RemoteInvocationContext* context)
{
    g_tlsRemoteInvocationContext.set(context);
}

RemoteInvocationContext* DirectDispatch::getCurrentInvocationContext()
{
    return static_cast<RemoteInvocationContext*>(g_tlsRemoteInvocationContext.get());
}

Common::SmartPtr<RemoteInvocationContext> DirectDispatch::contextOf(PacketPtr packet,
                                                                    IDispatchContext* dispatchContext) const
{
    Common::SmartPtr<RemoteInvocationContext> context(new RemoteInvocationContext());
    context->setCore(m_core.get());
    context->setPacketIn(std::move(packet));
    context->setDispatchContext(dispatchContext);
    return context;
}

void DirectDispatch::dispatchResult(PacketPtr packet, IDispatchContext* dispatchContext,
                                    CompletionHandlerId_t id) const noexcept
{
    completePending(
        *dispatchContext, id, "dispatchResult",
        [&](IInternalCompletionHandler& handler) {
            // The handler keeps the context, and with it the packet, for its caller to read.
            handler.complete(contextOf(std::move(packet), dispatchContext).get());
        },
        [id] { return L"[RESULT: completionHandlerId=" + std::to_wstring(id) + L"]"; });
}

void DirectDispatch::dispatchError(IDispatchContext* dispatchContext, CompletionHandlerId_t id, int32_t code,
                                   std::wstring const& message) const noexcept
{
    completePending(
        *dispatchContext, id, "dispatchError",
        [&](IInternalCompletionHandler& handler) { handler.userError(code, message.c_str()); },
        [&] {
            return L"[ERROR: completionHandlerId=" + std::to_wstring(id) + L", code=" + std::to_wstring(code) +
                   L", message=" + Common::Redaction::escapeForLog(message) + L"]";
        });
}

void DirectDispatch::dispatchCall(PacketPtr packet, IDispatchContext* dispatchContext,
                                  CallTarget const& call) const noexcept
{
    try
    {
        const Common::SmartPtr<RemoteInvocationContext> context = contextOf(std::move(packet), dispatchContext);
        ActivatedSkeleton record;
        if (!m_registry || !m_registry->getActivatedSkeleton(call.objectId, record))
        {
            refuse(call, *dispatchContext,
                   "unable to retrieve skeleton associated with objectId=" + std::to_string(call.objectId),
                   kObjectMissing);
            return;
        }
        MethodId_t method = call.method;
        if (call.byName)
        {
            method = methodNamed(*record.getServant(), call.methodName);
            if (method < 0)
            {
                refuse(call, *dispatchContext,
                       "unable to retrieve methodId associated with '" +
                           Common::Redaction::escapeForLog(call.methodName) + "'",
                       kMethodMissing);
                return;
            }
        }
        if (call.twoWay)
            dispatchInvoke(record, method, call, *context);
        else
            dispatchNotify(record, method, *context);
        // The context goes here, with the packet it holds (and an answer not sent).
    }
    catch (...)
    {
        // Answering failed (the connection's protocol threw): nothing more can be told to the caller.
        logCaughtThrottled("dispatch");
    }
}

void DirectDispatch::dispatchInvoke(ActivatedSkeleton const& record, MethodId_t method, CallTarget const& call,
                                    RemoteInvocationContext& context) const
{
    const CompletionHandlerId_t id = call.completionHandlerId;
    LOG4CXX_TRACE(logger(), "Dispatch [INVOKE: objectId=" << record.getObjectId() << ", methodId=" << method
                                                          << ", completionHandlerId=" << id << "]");
    IDispatchContext* dispatchContext = context.getDispatchContext();
    // The result header is in place before the servant writes its results.
    context.setPacketOut(dispatchContext->createResponsePacket(id));
    int code = 0;
    std::wstring text;
    try
    {
        {
            CurrentContextScope current(&context);
            record.getServant()->invokePacket(method, context.getPacketIn()->getPacketExtractor(),
                                              context.getPacketOut()->getPacketInserter());
        }
        dispatchContext->enqueue(context.takePacketOut());
        return;
    }
    catch (const UserException& e)
    {
        code = e.getErrorCode();
        text = e.whatW();
    }
    catch (const MethodNotFoundException&)
    {
        context.setPacketOut(nullptr);
        refuse(call, *dispatchContext,
               "unable to dispatch methodId=" + std::to_string(method) + " of " + record.getDesc(), kMethodMissing);
        return;
    }
    catch (const std::exception& e)
    {
        TRELLON_LOG_THROTTLED(logger(), log4cxx::Level::getError(),
                              "dispatchInvoke: while dispatching to " << record.getDesc() << ", methodId=" << method
                                                                      << ":" << e.what());
        code = -2;
        text = wideTextOf(e);
    }
    catch (...)
    {
        TRELLON_LOG_THROTTLED(logger(), log4cxx::Level::getError(),
                              "dispatchInvoke: unknown exception caught while dispatching to "
                                  << record.getDesc() << ", methodId=" << method);
        code = -2;
        text = L"unknown exception";
    }
    // The half-written answer goes; the error answer takes its place.
    context.setPacketOut(nullptr);
    dispatchContext->sendErrorPacket(id, code, text.c_str());
}

void DirectDispatch::dispatchNotify(ActivatedSkeleton const& record, MethodId_t method,
                                    RemoteInvocationContext& context) const
{
    LOG4CXX_TRACE(logger(), "Dispatch [NOTIFY: objectId=" << record.getObjectId() << ", methodId=" << method << "]");
    try
    {
        CurrentContextScope current(&context);
        record.getServant()->notifyPacket(method, context.getPacketIn()->getPacketExtractor());
    }
    catch (const UserException& e)
    {
        TRELLON_LOG_THROTTLED(logger(), log4cxx::Level::getError(),
                              "dispatchNotify: while dispatching to " << record.getDesc() << ", methodId=" << method
                                                                      << ":" << e.getErrorCode() << ": " << e.what());
    }
    catch (const std::exception& e)
    {
        TRELLON_LOG_THROTTLED(logger(), log4cxx::Level::getError(),
                              "dispatchNotify: while dispatching to " << record.getDesc() << ", methodId=" << method
                                                                      << ":" << e.what());
    }
    catch (...)
    {
        TRELLON_LOG_THROTTLED(logger(), log4cxx::Level::getError(),
                              "dispatchNotify: unknown exception caught while dispatching to "
                                  << record.getDesc() << ", methodId=" << method);
    }
}

} // namespace ZERB
