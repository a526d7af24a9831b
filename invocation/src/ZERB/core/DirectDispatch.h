// Handles one incoming packet whose header has been decoded.
#pragma once

#include "Common/SmartPtr.h"
#include "ZERB/IPacket.h"
#include "ZERB/IdTypes.h"

#include <string>

namespace ZERB {

class ActivatedSkeleton;
class DispatchInfoHack;
class ICore;
class IDispatchContext;
class ObjectRegistry;
class RemoteInvocationContext;

// Hands results and error answers to the waiting call, and calls to the addressed servant's
// skeleton, answering two-way calls on the connection they came from. It holds nothing that
// changes, so any number of threads may use one at once (the packet handler's serves every reading
// thread and the calls they run; each dispatcher thread owns one); what it calls locks itself.
//
// dispatch never throws: failures of servants are answered (two-way) or logged, failures while
// answering or completing are logged at ERROR.
class DirectDispatch
{
public:
    // core and registry may be null (then every call finds no servant); both are referenced.
    DirectDispatch(ICore* core, ObjectRegistry* registry);
    virtual ~DirectDispatch();
    DirectDispatch(const DirectDispatch&) = delete;
    DirectDispatch& operator=(const DirectDispatch&) = delete;

    // Consumes the packet: it lives in the call's invocation context, which a result hands to the
    // waiting call. REQUIRES: packet and context not null.
    virtual void dispatch(PacketPtr packet, IDispatchContext* context, DispatchInfoHack const& header);

    // The calling thread's current invocation context (not counted): set while a servant's method
    // runs and while a caller reads a result; null otherwise.
    static void setCurrentInvocationContext(RemoteInvocationContext* context);
    static RemoteInvocationContext* getCurrentInvocationContext();

    // Makes a context current for one scope and clears it however the scope is left.
    class CurrentContextScope
    {
    public:
        explicit CurrentContextScope(RemoteInvocationContext* context) { setCurrentInvocationContext(context); }
        ~CurrentContextScope() { setCurrentInvocationContext(nullptr); }
        CurrentContextScope(const CurrentContextScope&) = delete;
        CurrentContextScope& operator=(const CurrentContextScope&) = delete;
    };

private:
    void dispatchInvoke(ActivatedSkeleton const& record, MethodId_t const& method, CompletionHandlerId_t const& id,
                        RemoteInvocationContext& context);
    void dispatchNotify(ActivatedSkeleton const& record, MethodId_t const& method, RemoteInvocationContext& context);
    void dispatchResult(CompletionHandlerId_t const& id, RemoteInvocationContext* context);
    void dispatchError(CompletionHandlerId_t const& id, int32_t const& code, std::wstring const& message,
                       RemoteInvocationContext& context);
    bool findServant(LocalObjectId_t const& id, ActivatedSkeleton& out) const;

    Common::SmartPtr<ICore> m_core;
    Common::SmartPtr<ObjectRegistry> m_registry;
};

} // namespace ZERB
