/*
 * Runs one request's resolve task step by step on the pool's threads and sends its decision back
 * to the handshake thread through a queue. A step either asks to be run again after a wait or ends
 * the job; ending, failing and being abandoned all lead to queueDecision, so that the request can
 * leave its place. The steps share one result, made on first use, from which takeDecision copies
 * the outcome.
 */
#include "ZERB/connection/ResolveTaskJob.h"

#include "Common/Logging.h"
#include "Common/Redaction.h"
#include "ZERB/connection/ConnectionHandshakeThread.h"
#include "ZERB/connection/PassiveConnectionHandshake.h"
#include "ZERB/connection/PendingRequests.h"

#include <exception>
#include <string>
#include <utility>

namespace ZERB {

namespace {

// The job's lines are the handshake thread's: it decides the request the job works for.
COMMON_DEFINE_LOGGER(logger, "ZERB.Core.ConnectionHandshakeThread")

} // namespace

ResolveTaskJob::ResolveTaskJob(IConnectionFactoryResolver* resolver, Common::BlockingQueue<HandshakeData>& decisions,
                               Common::SmartPtr<IResolveTask> task, HandshakeData decided,
                               std::shared_ptr<std::atomic<bool>> overdue,
                               std::shared_ptr<std::atomic<bool>> startsSomething, const Common::Time& deadline,
                               Common::SmartPtr<HandOffGiveUp> handOff)
    : m_resolver(resolver),
      m_decisions(decisions),
      m_task(std::move(task)),
      m_decided(std::move(decided)),
      m_overdue(std::move(overdue)),
      m_startsSomething(std::move(startsSomething)),
      m_deadline(deadline),
      m_handOff(std::move(handOff))
{
}

// Returns the milliseconds to wait before the next step, or -1 once the decision is queued.
int ResolveTaskJob::step()
{
    std::string failure;
    int waitMs = -1;
    const bool ran = ConnectionHandshakeThread::guarded(
        [&] {
            waitMs = m_task->run(result());
            // Stored after each run, since the handshake thread reads this flag to choose between
            // dropping the request and letting it decide.
            m_startsSomething->store(m_task->startsSomething());
            if (waitMs < 0)
                takeDecision();
        },
        failure);
    // Both are checked: if run returns 50 but startsSomething then throws, the job must end with
    // the failure and not wait for another step.
    if (ran && waitMs >= 0)
        return waitMs;
    if (!ran)
        m_decided.result = ResourceResult(ResourceResult::Exception, failure, 0);
    queueDecision();
    return -1;
}

void ResolveTaskJob::beganAfterWaiting(ResolveTaskPool::Waited waited)
{
    m_waited = waited;
}

// The task still gets the shared result to decide on, and a decision is queued even when it
// throws, because the request is held until one comes back.
void ResolveTaskJob::abandon()
{
    std::string failure;
    if (!ConnectionHandshakeThread::guarded(
            [&] {
                m_task->abandon(result());
                takeDecision();
            },
            failure))
        m_decided.result = ResourceResult(ResourceResult::Exception, failure, 0);
    queueDecision();
}

ResolveResultImpl* ResolveTaskJob::result()
{
    if (!m_result)
    {
        // The handshake lets go of its channel once that has closed or failed. A client that
        // has ended its sending can use no program either.
        const Common::SmartPtr<PassiveConnectionHandshake> handshake = m_decided.handshake;
        const std::shared_ptr<std::atomic<bool>> overdue = m_overdue;
        // The functions capture their own copies of the handshake and the flag, as queueDecision
        // moves m_decided away. An ended input counts as a client gone but not as a deadline
        // passed; the overdue flag counts as both.
        m_result = m_resolver->createTaskResult(
            [handshake, overdue] { return overdue->load() || handshake->inputEnded() || !handshake->getChannel(); },
            [overdue] { return overdue->load(); });
        m_result->setDeadline(m_deadline);
        m_result->setHandOff(m_handOff);
    }
    return m_result.get();
}

// Needs m_result to exist: both callers have called result() before.
void ResolveTaskJob::takeDecision()
{
    m_decided.result = m_result->getResult();
    // Too late for its work, after a wait for its turn: the wait took its time.
    if (m_result->refusedLate() && m_waited != ResolveTaskPool::Waited::NotAtAll)
    {
        LOG4CXX_DEBUG(logger(), "'" << Common::Redaction::escapeClientUriForLog(m_decided.name)
                                    << "' began too late after waiting for its turn");
        // A wait for a place of its own address gives the refusal for one address, another wait
        // the one for all places.
        m_decided.result = PendingRequests::pastThePlaces(m_waited == ResolveTaskPool::Waited::ForItsKeysPlace);
    }
    m_decided.factory = m_result->getFactory();
    const std::string& notes = m_result->getNotes();
    // Added behind the notes the request already carries: "a" and then "b" become "a, b".
    if (!notes.empty())
        m_decided.notes += (m_decided.notes.empty() ? "" : ", ") + notes;
}

// Comes last in a job, since m_decided is moved from here. An exception is logged and goes no
// further, so it does not reach the pool's thread.
void ResolveTaskJob::queueDecision()
{
    m_decided.startsSomething = m_startsSomething->load();
    try
    {
        if (!m_decisions.push(std::move(m_decided)))
            LOG4CXX_DEBUG(logger(), "the handshake thread has stopped; a decision is dropped");
    }
    catch (...)
    {
        Common::logCaughtException(logger(), "running a resolve task");
    }
}

} // namespace ZERB
