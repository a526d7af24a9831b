#include "ZERB/core/DirectDispatch.h"

#include "Common/Logging.h"
#include "Common/ThreadLocalStorage.h"
#include "ZERB/ICore.h"
#include "ZERB/IPacket.h"
#include "ZERB/ISkeletonObject.h"
#include "ZERB/MethodNotFoundException.h"
#include "ZERB/UserException.h"
#include "ZERB/core/ActivatedSkeleton.h"
#include "ZERB/core/DispatchInfoHack.h"
#include "ZERB/core/IDispatchContext.h"
#include "ZERB/core/ObjectRegistry.h"
#include "ZERB/core/RemoteInvocationContext.h"

#include <log4cxx/logger.h>

#include <exception>
#include <utility>

namespace ZERB {

namespace {

COMMON_DEFINE_LOGGER(logger, "ZERB.Core.DirectDispatch")

// One slot for the whole process, made when the library is loaded.
Common::ThreadLocalStorage g_tlsRemoteInvocationContext;

// The wide text of an exception, converted as ZERB::Exception converts its own; an untranslatable
// text gives that class's fixed replacement, so an answer always has a text.
std::wstring wideTextOf(const std::exception& e)
{
    if (const Exception* own = dynamic_cast<const Exception*>(&e))
        return own->whatW();
    return Exception(e.what(), false).whatW();
}

const wchar_t* const kMethodMissing = L"method does not exist";

// Destroys the half-written answer of a call that failed.
void dropAnswer(RemoteInvocationContext& context)
{
    context.setPacketOut(nullptr);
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

bool DirectDispatch::findServant(LocalObjectId_t const& id, ActivatedSkeleton& out) const
{
    return m_registry && m_registry->getActivatedSkeleton(id, out);
}

void DirectDispatch::dispatch(PacketPtr packet, IDispatchContext* dispatchContext, DispatchInfoHack const& header)
{
    Common::SmartPtr<RemoteInvocationContext> context(new RemoteInvocationContext());
    context->setCore(m_core.get());
    context->setPacketIn(std::move(packet));
    context->setDispatchContext(dispatchContext);
    try
    {
        ActivatedSkeleton record;
        switch (header.type)
        {
        case DispatchInfoHack::typeError:
            dispatchError(header.error.completionHandlerId, header.error.errorCode, header.error.errorMsg, *context);
            break;
        case DispatchInfoHack::typeResult:
            dispatchResult(header.result.completionHandlerId, context.get());
            break;
        case DispatchInfoHack::typeInvoke:
            if (findServant(header.invoke.objectId, record))
            {
                dispatchInvoke(record, header.invoke.methodId, header.invoke.completionHandlerId, *context);
            }
            else
            {
                LOG4CXX_DEBUG(logger(), "unable to retrieve skeleton associated with objectId="
                                            << header.invoke.objectId
                                            << ", notifying other end with null-pointer exception");
                dispatchContext->sendErrorPacket(header.invoke.completionHandlerId, -1, L"object no longer exists");
            }
            break;
        case DispatchInfoHack::typeNotify:
            if (findServant(header.notify.objectId, record))
            {
                dispatchNotify(record, header.notify.methodId, *context);
            }
            else
            {
                LOG4CXX_DEBUG(logger(), "unable to retrieve skeleton associated with objectId="
                                            << header.notify.objectId << ", discarding packet");
            }
            break;
        case DispatchInfoHack::typeInvokeByName:
        case DispatchInfoHack::typeNotifyByName:
        {
            const bool twoWay = header.type == DispatchInfoHack::typeInvokeByName;
            const LocalObjectId_t objectId = twoWay ? header.invokeSA.objectId : header.notifySA.objectId;
            const std::string& name = twoWay ? header.invokeSA.methodName : header.notifySA.methodName;
            if (!findServant(objectId, record))
            {
                if (twoWay)
                {
                    LOG4CXX_DEBUG(logger(), "unable to retrieve skeleton associated with objectId="
                                                << objectId << ", notifying other end with null-pointer exception");
                    dispatchContext->sendErrorPacket(header.invokeSA.completionHandlerId, -1,
                                                     L"object no longer exists");
                }
                else
                {
                    LOG4CXX_DEBUG(logger(), "unable to retrieve skeleton associated with objectId="
                                                << objectId << ", discarding packet");
                }
                break;
            }
            MethodId_t method = -1;
            try
            {
                method = record.getServant()->getMethodId(name.c_str());
            }
            catch (...)
            {
                method = -1;
            }
            if (method < 0)
            {
                if (twoWay)
                {
                    LOG4CXX_DEBUG(logger(), "unable to retrieve methodId associated with '"
                                                << name << "', notifying other end with null-pointer exception");
                    dispatchContext->sendErrorPacket(header.invokeSA.completionHandlerId, -1, kMethodMissing);
                }
                else
                {
                    LOG4CXX_DEBUG(logger(),
                                  "unable to retrieve methodId associated with '" << name << "', discarding packet");
                }
                break;
            }
            if (twoWay)
                dispatchInvoke(record, method, header.invokeSA.completionHandlerId, *context);
            else
                dispatchNotify(record, method, *context);
            break;
        }
        default:
            LOG4CXX_ERROR(logger(), "discarding packet of unknown type '\\" << static_cast<int>(header.type) << "'");
            break;
        }
    }
    catch (...)
    {
        // Answering failed (the connection's protocol threw): nothing more can be told to the caller.
        Common::logCaughtException(logger(), "dispatch");
    }
}

void DirectDispatch::dispatchInvoke(ActivatedSkeleton const& record, MethodId_t const& method,
                                    CompletionHandlerId_t const& id, RemoteInvocationContext& context)
{
    LOG4CXX_TRACE(logger(), "Dispatch [INVOKE: objectId=" << record.getObjectId() << ", methodId=" << method
                                                          << ", completionHandlerId=" << id << "]");
    IDispatchContext* dispatchContext = context.getDispatchContext();
    context.setPacketOut(dispatchContext->createResponsePacket(id));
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
        const std::wstring text = e.whatW();
        dropAnswer(context);
        dispatchContext->sendErrorPacket(id, e.getErrorCode(), text.c_str());
        return;
    }
    catch (const MethodNotFoundException&)
    {
        LOG4CXX_DEBUG(logger(), "unable to dispatch methodId=" << method << " of " << record.getDesc()
                                                               << ", notifying other end with null-pointer exception");
    }
    catch (const std::exception& e)
    {
        LOG4CXX_ERROR(logger(), "dispatchInvoke: while dispatching to " << record.getDesc() << ", methodId=" << method
                                                                        << ":" << e.what());
        const std::wstring text = wideTextOf(e);
        dropAnswer(context);
        dispatchContext->sendErrorPacket(id, -2, text.c_str());
        return;
    }
    catch (...)
    {
        LOG4CXX_ERROR(logger(), "dispatchInvoke: unknown exception caught while dispatching to "
                                    << record.getDesc() << ", methodId=" << method);
        dropAnswer(context);
        dispatchContext->sendErrorPacket(id, -2, L"unknown exception");
        return;
    }
    dropAnswer(context);
    dispatchContext->sendErrorPacket(id, -1, kMethodMissing);
}

void DirectDispatch::dispatchNotify(ActivatedSkeleton const& record, MethodId_t const& method,
                                    RemoteInvocationContext& context)
{
    LOG4CXX_TRACE(logger(), "Dispatch [NOTIFY: objectId=" << record.getObjectId() << ", methodId=" << method << "]");
    try
    {
        CurrentContextScope current(&context);
        record.getServant()->notifyPacket(method, context.getPacketIn()->getPacketExtractor());
    }
    catch (const UserException& e)
    {
        LOG4CXX_ERROR(logger(), "dispatchNotify: while dispatching to " << record.getDesc() << ", methodId=" << method
                                                                        << ":" << e.getErrorCode() << ": " << e.what());
    }
    catch (const std::exception& e)
    {
        LOG4CXX_ERROR(logger(), "dispatchNotify: while dispatching to " << record.getDesc() << ", methodId=" << method
                                                                        << ":" << e.what());
    }
    catch (...)
    {
        LOG4CXX_ERROR(logger(), "dispatchNotify: unknown exception caught while dispatching to "
                                    << record.getDesc() << ", methodId=" << method);
    }
}

void DirectDispatch::dispatchResult(CompletionHandlerId_t const& id, RemoteInvocationContext* context)
{
    LOG4CXX_TRACE(logger(), "Dispatch [RESULT: completionHandlerId=" << id << "]");
    try
    {
        IInternalCompletionHandlerPtr handler = context->getDispatchContext()->retrieveCompletionHandler(id);
        if (handler)
        {
            handler->complete(context);
        }
        else
        {
            LOG4CXX_DEBUG(logger(), "unable to retrieve completion handler associated with completionHandlerId="
                                        << id << ", discarding packet");
        }
    }
    catch (const std::exception& e)
    {
        LOG4CXX_ERROR(logger(), "dispatchResult: " << e.what());
    }
    catch (...)
    {
        LOG4CXX_ERROR(logger(), "unknown exception caught while dispatching [RESULT: completionHandlerId=" << id << "]");
    }
}

void DirectDispatch::dispatchError(CompletionHandlerId_t const& id, int32_t const& code, std::wstring const& message,
                                   RemoteInvocationContext& context)
{
    LOG4CXX_TRACE(logger(), L"Dispatch [ERROR: completionHandlerId=" << id << L", code=" << code
                                                                     << L", message=" << message << L"]");
    try
    {
        IInternalCompletionHandlerPtr handler = context.getDispatchContext()->retrieveCompletionHandler(id);
        if (handler)
        {
            handler->userError(code, message.c_str());
        }
        else
        {
            LOG4CXX_DEBUG(logger(), "unable to retrieve completion handler associated with completionHandlerId="
                                        << id << ", discarding packet");
        }
    }
    catch (const std::exception& e)
    {
        LOG4CXX_ERROR(logger(), "dispatchError: " << e.what());
    }
    catch (...)
    {
        LOG4CXX_ERROR(logger(), L"unknown exception caught while dispatching [ERROR: completionHandlerId="
                                    << id << L", code=" << code << L", message=" << message << L"]");
    }
}

} // namespace ZERB
