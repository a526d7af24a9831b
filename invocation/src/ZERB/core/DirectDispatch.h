// Delivers one incoming packet whose kind the packet handler has decided.
#pragma once

#include "Common/SmartPtr.h"
#include "ZERB/IPacket.h"
#include "ZERB/IdTypes.h"

#include <string>

namespace ZERB {

class ActivatedSkeleton;
class ICore;
class IDispatchContext;
class ObjectRegistry;
class RemoteInvocationContext;
struct CallTarget;

// Hands results and error answers to the waiting call, and calls to the addressed servant's
// skeleton, answering two-way calls on the connection they came from. The packet handler owns the
// core's one instance; it holds nothing that changes, so every reading thread and every thread
// that runs calls uses it at once; what it calls locks itself.
//
// No operation throws: failures of servants are answered (two-way) or logged, failures while
// answering or completing are logged at ERROR. Each consumes the packet it is given (a result's
// lives on in the waiting call). REQUIRES: packet and context not null.
class DirectDispatch
{
public:
    // core and registry may be null (then every call finds no servant); both are referenced.
    DirectDispatch(ICore* core, ObjectRegistry* registry);
    ~DirectDispatch();
    DirectDispatch(const DirectDispatch&) = delete;
    DirectDispatch& operator=(const DirectDispatch&) = delete;

    // Completes the pending call id with the result that packet holds after its header.
    void dispatchResult(PacketPtr packet, IDispatchContext* context, CompletionHandlerId_t id) const noexcept;
    // Completes the pending call id with the peer's error answer.
    void dispatchError(IDispatchContext* context, CompletionHandlerId_t id, int32_t code,
                       std::wstring const& message) const noexcept;
    // Runs a call on its servant: finds the servant and the method, runs it, and answers a
    // two-way call. Any thread that no channel waits for.
    void dispatchCall(PacketPtr packet, IDispatchContext* context, CallTarget const& call) const noexcept;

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
    // The invocation context of one packet: this core, the packet, the connection's dispatch context.
    Common::SmartPtr<RemoteInvocationContext> contextOf(PacketPtr packet, IDispatchContext* context) const;
    void dispatchInvoke(ActivatedSkeleton const& record, MethodId_t method, CallTarget const& call,
                        RemoteInvocationContext& context) const;
    void dispatchNotify(ActivatedSkeleton const& record, MethodId_t method, RemoteInvocationContext& context) const;

    Common::SmartPtr<ICore> m_core;
    Common::SmartPtr<ObjectRegistry> m_registry;
};

} // namespace ZERB
