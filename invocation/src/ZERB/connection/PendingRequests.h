// The requests of a handshake thread whose decision a resolve task makes: the places they hold, and what each is
// told when it loses one.
#pragma once

#include "Common/BlockingQueue.h"
#include "Common/SmartPtr.h"
#include "Common/Time.h"
#include "ZERB/ResourceResult.h"
#include "ZERB/connection/HandOffGiveUp.h"
#include "ZERB/connection/HandshakeData.h"
#include "ZERB/connection/ResolveTaskPool.h"

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace ZERB {

class HandshakeDeadlines;
class IConnectionFactoryResolver;
class IResolveTask;
class PassiveConnectionHandshake;

// Each request submitted runs its task on the pool (ResolveTaskPool, as a ResolveTaskJob that queues its decision
// to decisions as Decided) in a place in progress or a waiting place, shared by its client's address
// (clientAddressKey), and holds that place until its decision comes back (decided) or it cannot be answered:
// - every waiting place is taken: the pool's rule decides; a request refused is told 400 "too many requests waiting
//   for a start" (or "too many requests from one address" past its address's places), and one whose place another
//   address takes is answered so at once, its access line saying another address took its place;
// - its connection ends (ended): one waiting is dropped at once, its access line saying the client had gone; one in
//   progress is abandoned, its hand-off to its program given up (HandOffGiveUp), and its decision, which comes at
//   once, finds its client gone;
// - its client ends its sending (leaveOnInputEnded): the same, but one waiting is handed back to be refused so; one
//   whose task starts nothing yet (IResolveTask::startsSomething: a walk of rules) keeps its place and is decided;
// - its deadline passes (giveUpAtDeadline): one waiting is refused as one past the places, with the reason it
//   waited; one in progress is answered at once (atDeadline), whatever step its task is in, and abandoned, its
//   hand-off given up: its decision, when it comes, is dropped (a session it made ends with it, its program
//   included); either closes once answered;
// - no thread can run its task: every request the pool dropped is answered 400 "Unable to create process";
// - the stop (takeAll): every request held is handed back to be answered.
// How requests arrive is the caller's: this class sees each once, at submit.
//
// Threads: the handshake thread's own (and its stopping owner's, once it has ended): no lock of its own. start and
// stop while the handshake thread does not run. Answers are written with no lock of the pool held.
class PendingRequests
{
public:
    // resolveTasksPerAddress 0: no bound of its own; one above resolveTasksInProgress is bounded by it.
    // resolveTasksInProgress 0: defaultResolveTasksInProgress(). The resolver, decisions and deadlines must outlive
    // the pool's threads: stop joins them.
    PendingRequests(IConnectionFactoryResolver* resolver, Common::BlockingQueue<HandshakeData>& decisions,
                    HandshakeDeadlines& deadlines, int deadlineMilliseconds, int answerMilliseconds,
                    std::size_t resolveTasksPerAddress, std::size_t resolveTasksInProgress, int ipv6PrefixLength,
                    ResolveTaskPool::ThreadStart threadStart);
    PendingRequests(const PendingRequests&) = delete;
    PendingRequests& operator=(const PendingRequests&) = delete;

    void start();
    // Abandons every task in progress (its decision goes nowhere once decisions has stopped) and drops those waiting;
    // the requests stay held, for takeAll.
    void stop();

    // Runs task for request on the pool. Returns {Deferred} when request holds a place, else its refusal (a request
    // past the places, or one no thread can serve); answers at once every other request that lost its place. Throws
    // InternalException when task is null or the pool has stopped.
    ResourceResult submit(const HandshakeData& request, const Common::SmartPtr<IResolveTask>& task);
    // The decision of handshake's request has come: it leaves its place. Returns whether its request was answered at
    // its deadline already (giveUpAtDeadline): the decision is then dropped.
    bool decided(const PassiveConnectionHandshake* handshake);
    // The connection of handshake has ended, as the class says.
    void ended(const PassiveConnectionHandshake* handshake);
    // The client of handshake has ended its sending: true when its request has been dropped from its wait (request
    // receives it, to be refused); false when it held no place or its decision is still to come (also that of a task
    // that starts nothing yet, which is left to decide).
    bool leaveOnInputEnded(const PassiveConnectionHandshake* handshake, HandshakeData& request);
    // The deadline of handshake has passed by now: true when its request is given up as the class says and its
    // channel watched until its answer is written; false when it holds no place, was given up before, or has gone.
    bool giveUpAtDeadline(const Common::SmartPtr<PassiveConnectionHandshake>& handshake, const Common::Time& now);
    // Every request held, no longer held, into held.
    void takeAll(std::vector<HandshakeData>& held);

    // The refusal of a request past the places: those of its client's address, or all of them.
    static ResourceResult pastThePlaces(bool fromOneAddress);
    // The refusal of a request whose start was still in progress at its deadline.
    static ResourceResult atDeadline();

    // How many resolve tasks are in progress at once by default, for each processor the process may run on. A task
    // that waits (for a started program to listen) holds no thread, so this bounds the programs starting at once,
    // not threads; but each start takes processor time, and starts beyond what the processors run side by side only
    // slow each other down (and every request that waits behind them).
    static constexpr std::size_t kResolveTasksPerProcessor = 2;
    // kResolveTasksPerProcessor for each processor the process may run on: the fewer of its affinity and its CPU
    // quota (Common::ProcessorBudget).
    static std::size_t defaultResolveTasksInProgress();
    // How many threads run the steps of those tasks (a start, a probe, a hand-off), each short; half of them at most
    // run starts, which wait for the program's exec, so that the probes and hand-offs keep their time.
    static constexpr std::size_t kResolveTaskThreads = 16;
    // How many more wait for their turn. Each holds its client's channel, so this bounds what a burst of clients
    // holds here. It lies well above a busy gateway's needs: programs that take a few hundred milliseconds to
    // listen, a few at once for each processor, see the last of 256 waiting start within the time a client waits
    // for its answer by default.
    static constexpr std::size_t kWaitingResolveTasks = 256;
    // How many requests of one client address are in progress or wait at once: of the tasks in progress one address
    // holds at most the core's "ResolveTasksPerAddress", and the rest of these places wait; a request past them is
    // refused at once with 400 "too many requests from one address". One client machine may open this many
    // sessions at once.
    static constexpr std::size_t kRequestsPerAddress = 128;

private:
    // A request whose decision a resolve task makes.
    struct Pending
    {
        ResolveTaskPool::JobId job = 0;
        std::string address; // its client's (clientAddressKey), by which its places are shared
        // Set once its deadline has passed, when it is answered: the task sees its client gone (any thread).
        std::shared_ptr<std::atomic<bool>> overdue;
        // Given up, with its task, once the request cannot be answered (any thread).
        Common::SmartPtr<HandOffGiveUp> handOff;
        // Whether its task starts something, as it said at submit and after each step (ResolveTaskJob).
        std::shared_ptr<std::atomic<bool>> startsSomething;
        // The request as its task was given it, for an answer given here and for the stop.
        HandshakeData request;
    };
    using Map = std::unordered_map<const PassiveConnectionHandshake*, Pending>;

    // Cancels the task of pending: when it was dropped before it ran (it waited, or began at the very end of its
    // wait), takes the request out into request and returns true; how receives what the pool said. One in progress
    // gives up its hand-off: a program that does not answer holds its abandon no longer.
    bool dropUnrun(Map::iterator pending, HandshakeData& request, ResolveTaskPool::Cancelled& how);
    // Answers each request whose task the pool dropped (jobs) with refusal; takenBy (may be null): the address of the
    // request that took their place.
    void answerDropped(const std::vector<ResolveTaskPool::JobId>& jobs, const ResourceResult& refusal,
                       const std::string* takenBy);

    // The handshake thread's, which holds it for as long as this object lives; each task's job holds its own.
    IConnectionFactoryResolver* const m_resolver;
    Common::BlockingQueue<HandshakeData>& m_decisions;
    HandshakeDeadlines& m_deadlines;
    const int m_deadlineMilliseconds;
    const int m_answerMilliseconds;
    const int m_ipv6PrefixLength;
    Map m_pending;
    // Last: joined before the members above go.
    ResolveTaskPool m_tasks;
};

} // namespace ZERB
