// One request's resolve task as a job of the handshake thread's pool.
#pragma once

#include "Common/BlockingQueue.h"
#include "Common/SmartPtr.h"
#include "Common/Time.h"
#include "ZERB/IResolveTask.h"
#include "ZERB/connection/HandOffGiveUp.h"
#include "ZERB/connection/HandshakeData.h"
#include "ZERB/connection/IConnectionFactoryResolver.h"
#include "ZERB/connection/ResolveResultImpl.h"
#include "ZERB/connection/ResolveTaskPool.h"

#include <atomic>
#include <memory>

namespace ZERB {

// Runs the task's steps on a result of their own (made by the resolver at the first step or the
// abandon) and queues the decision back to the handshake thread (ConnectionHandshakeThread).
// The result tells the task that its client has gone once the handshake has let go of its channel,
// its client has ended its sending, or its deadline has passed (overdue, set by the handshake
// thread). Its hand-off to a started program is given up through handOff (HandOffGiveUp), which the
// handshake thread keeps too. A task that refuses its request for lack of time (IResolveResult::rejectLate) after
// waiting for its turn is answered with the reason it waited (PendingRequests::pastThePlaces).
// After each step it tells startsSomething, and its decision, whether the task has reached a start
// (IResolveTask::startsSomething).
//
// Threads: as ResolveTaskPool::Job (the steps on the pool's threads, one at a time; the abandon on a
// pool thread or on the thread that stops the pool). It holds the request's handshake, which holds
// the handshake thread; the resolver and the queue are the handshake thread's, which joins the pool
// before they go.
class ResolveTaskJob final : public ResolveTaskPool::Job
{
public:
    // decided: the request as the Decided item that carries the task's decision back through
    // decisions. deadline: the request's, for the task's millisecondsToDeadline.
    ResolveTaskJob(IConnectionFactoryResolver* resolver, Common::BlockingQueue<HandshakeData>& decisions,
                   Common::SmartPtr<IResolveTask> task, HandshakeData decided,
                   std::shared_ptr<std::atomic<bool>> overdue, std::shared_ptr<std::atomic<bool>> startsSomething,
                   const Common::Time& deadline, Common::SmartPtr<HandOffGiveUp> handOff);

    int step() override;
    void beganAfterWaiting(ResolveTaskPool::Waited waited) override;
    // Given up at the request's deadline (its decision is answered), once its client has gone or
    // ended its sending (the decision finds it so), or at the stop (the queue takes no more: it goes
    // nowhere).
    void abandon() override;

private:
    ResolveResultImpl* result();
    void takeDecision();
    void queueDecision();

    const Common::SmartPtr<IConnectionFactoryResolver> m_resolver;
    Common::BlockingQueue<HandshakeData>& m_decisions;
    const Common::SmartPtr<IResolveTask> m_task;
    HandshakeData m_decided;
    const std::shared_ptr<std::atomic<bool>> m_overdue;
    const std::shared_ptr<std::atomic<bool>> m_startsSomething;
    const Common::Time m_deadline;
    const Common::SmartPtr<HandOffGiveUp> m_handOff;
    Common::SmartPtr<ResolveResultImpl> m_result; // made by the first step or the abandon
    ResolveTaskPool::Waited m_waited = ResolveTaskPool::Waited::NotAtAll;
};

} // namespace ZERB
