// The calls of one core waiting for a thread to run them, and the turns that bound how many run.
#pragma once

#include "Common/ConditionVariable.h"
#include "Common/Lock.h"
#include "Common/SmartPtr.h"
#include "ZERB/IPacket.h"
#include "ZERB/IdTypes.h"
#include "ZERB/connection/HeldCall.h"
#include "ZERB/core/IDispatchContext.h"

#include <cstddef>
#include <deque>
#include <string>

namespace ZERB {

// What the header of a call says, in one form for its four kinds (by method id or by name,
// one-way or two-way): whom it addresses and how it is answered. The servant and a method name are
// looked up only when the call runs, so a servant deactivated while its call waits is not called.
struct CallTarget
{
    LocalObjectId_t objectId = 0;
    // By id, method is the peer's number, passed on unchecked; by name, methodName is resolved by
    // the servant.
    bool byName = false;
    MethodId_t method = 0;
    std::string methodName;
    // A two-way call is answered under completionHandlerId; a one-way call never.
    bool twoWay = false;
    CompletionHandlerId_t completionHandlerId = 0;
};

// One incoming call on its way to its servant: the packet (owned: a call still queued when its
// queue goes destroys its packet), the dispatch context of the connection it came from, what its
// header says, and the count its connection keeps of it (given back when the element is emptied
// after the call has run, or destroyed unrun).
struct PacketQueueElement
{
    PacketPtr packet;
    Common::SmartPtr<IDispatchContext> context;
    CallTarget target;
    HeldCall held;
};

// A thread runs calls only while it holds one of the queue's turns, and at most as many threads
// hold one at once as there are turns (the core's "DispatcherThreads"), whichever threads they are:
// a reactor's thread that read a call, or a dispatcher thread. A thread with a turn takes calls
// from the front, one after the other, until none is left, and only then gives its turn back. So
// calls are taken in the order they were pushed, and with one turn they run one at a time in that
// order.
//
// Any thread may use any operation at once with others; none throws but push (when memory runs
// out, leaving the call with the caller). No operation calls out while holding the queue's lock,
// except runTurn's run, which is called without it. Waiters are woken after the lock is released.
class DispatchQueue
{
public:
    DispatchQueue();
    ~DispatchQueue();
    DispatchQueue(const DispatchQueue&) = delete;
    DispatchQueue& operator=(const DispatchQueue&) = delete;

    // How many threads may hold a turn at once; 0 (until set) lets no call run. Set once, before
    // the first push.
    void setTurns(size_t turns);

    // Appends the call (moved from). When a turn is free the caller gets it (true): it then runs
    // calls with it (runTurn) or gives it back (giveBack). false leaves the caller nothing to do:
    // a thread with a turn takes the call before it gives its turn back; or the queue has stopped
    // and refused the call, left in call for the caller to destroy.
    bool push(PacketQueueElement& call);
    // Gives back a turn that push gave, unused; a waiter takes it if a call is queued.
    void giveBack();
    // Waits until a call is queued and a turn is free, and takes the turn (true); false once
    // stopped.
    bool waitForTurn();

    // With a turn held: runs calls from the front through run (one at a time, without the lock)
    // until none is left or the queue has stopped, then gives the turn back. run must not throw.
    template <class Run>
    void runTurn(Run&& run)
    {
        PacketQueueElement call;
        while (next(call))
        {
            run(call);
            call = PacketQueueElement();
        }
    }

    // Ends the queue: every waiter returns at once, no call is taken any more, and turns held go
    // back unused. Returns what is still queued, in order, for the caller to dispose of.
    std::deque<PacketQueueElement> stop();

    // The calls waiting for a turn at this moment.
    size_t waiting() const;

private:
    // Moves the front call into call (true); when none is left or the queue has stopped, gives the
    // turn back (false).
    bool next(PacketQueueElement& call);

    mutable Common::LockImpl m_lock;
    Common::ConditionVariable m_turnFree;
    std::deque<PacketQueueElement> m_calls GUARDED_BY(m_lock);
    size_t m_turns GUARDED_BY(m_lock);
    // Turns held: by threads running calls, and by reading threads between push and runTurn or
    // giveBack.
    size_t m_held GUARDED_BY(m_lock);
    bool m_stopped GUARDED_BY(m_lock);
};

} // namespace ZERB
