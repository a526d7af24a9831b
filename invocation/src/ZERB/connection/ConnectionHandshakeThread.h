// The one thread of a core that decides what accepted channels ask for.
#pragma once

#include "Common/BlockingQueue.h"
#include "Common/IRefCnt.h"
#include "Common/Lock.h"
#include "Common/OwnedThread.h"
#include "Common/SmartPtr.h"
#include "Common/Time.h"
#include "ZERB/connection/AccessLog.h"
#include "ZERB/connection/HandshakeDeadlines.h"
#include "ZERB/connection/IConnectionFactory.h"
#include "ZERB/connection/IConnectionFactoryResolver.h"
#include "ZERB/connection/ResolveTaskPool.h"
#include "ZERB/connection/StopAnswers.h"

#include <atomic>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace ZERB {

class PassiveConnectionHandshake;

// Takes the requests and provides that accepting handshakes queue, one at a
// time in arrival order, on its thread "ZERB.ConnectionHandshakeThread":
// - a request goes to the resolver and is answered ("result", "redirect",
// "error"), or parks under
//   the cookie the resolver names until a "provide" with that cookie arrives;
// - a provide is joined with its parked request: the first of the requester's
// encodings that the
//   provider also offers, a forwarding relay between the two channels, and
//   "result" to both. No common encoding: "error" -9 to both; the relay cannot
//   be made: "error" -1 to both.
// An exception of the resolver answers "error" -1 with its text; the thread
// goes on.
//
// A resolution that leaves its decision to a resolve task (a program's start,
// which waits for the program to listen) runs that task on this object's pool
// (ResolveTaskPool: resolveTasksInProgress at once, their steps on at most
// kResolveTaskThreads threads, no thread held while a task waits; each task a
// ResolveTaskJob), and the thread goes on with the next item; the task's
// decision comes back through the queue and is answered (or parked) by the
// thread as any other. Each request is
// still resolved once, in arrival order; only the waiting parts overlap. A task
// that began after waiting for its turn and refuses its request for lack of time
// (IResolveResult::rejectLate) lost that time to the wait: the request is refused
// as one past the places is, with the reason it waited for (its address's
// places, or all of them).
//
// A client that ends its sending before its session is handed over (its handshake
// tells when the reactor reads that end, queueInputEnded, and says whether its
// transport shows it already, PassiveConnectionHandshake::inputEnded) can send no
// call, so nothing is started for it: a
// request whose start has not begun is not submitted, or is dropped from its wait,
// and a task in progress is given up as for a client that has gone (the task sees
// its client gone and the pool abandons it at once; a program it started ends with
// its group). A request whose decision needed a start, a hand-over not yet answered
// included (its relay and program end with the factory let go), is then answered
// 400 "the client ended its sending before its session began", once.
// What the resolver decides without a start (a refusal, a redirect) is answered
// as to any client; a parked requester is answered so too and let go.
//
// Every accepted channel has deadlineMilliseconds (the core's "ConnectTimeout")
// from its accept to become a working connection (HandshakeDeadlines keeps
// them): its handshake answered "result" and handed on, or a provide joined. One that has not by then (it sent
// nothing or half an object, was refused or redirected and stayed, or waits
// parked for a provider that never came) is closed by this thread, with one INFO
// line naming the peer (for half an object, its access line instead).
// Until then the thread holds its handshake; a handshake
// that ends earlier says so (queueEnded) and is let go. A request whose resolve
// task has not decided by then is answered before its channel closes, and the
// thread waits for nothing meanwhile: one still waiting for its turn is dropped
// and refused as a request past the places is, with the reason it waited for
// (its address's places, or all of them), and so is one given its place at the
// very end of its wait whose task has not run a step; one in progress is given up (the
// task sees its client gone, deadlineHasPassed, and the pool abandons it after
// the step that runs now), and its channel closes once the answer that task
// records is written. The channel has answerMilliseconds more (by default as
// long as its deadline) for that answer to come and be written (a peer that
// reads nothing holds it no longer); then it is closed all the same.
//
// Counted. Threads: queue* on the reactor thread (with a handshake lock held:
// lock order handshake lock, then the queue's lock); startProcessing and
// stopProcessing by the owner (the connection store). startProcessing waits for
// nothing and may run under the store's lock; stopProcessing never holds the
// store's lock or a handshake lock, since stopping waits for the decision in
// progress and for the resolve tasks' steps in hand, then abandons every task in
// progress (a task that started a program ends it at once). After letting go of
// its own lock it answers every request it still holds (queued, parked for its
// provider, or waiting for its task, in progress or not) 400 "the gateway is
// stopping", which its access line says, closing each channel once its answer
// is written and waiting up to StopAnswers::kStopAnswerMilliseconds for that (the
// reactor runs meanwhile; StopAnswers), then abandons the handshakes left.
// Decisions of tasks that end after the stop are dropped.
// The parked requests are touched only by the thread (and by stopProcessing
// once it has ended). The resolver is called with no lock of this object held.
//
// Every request ends in one line of the access log (AccessLog) once its outcome
// is known: its answer, written by its handshake once the answer has reached the
// client or failed to (the stop's too), or, written here, its client gone or its
// deadline passed unanswered. Requests that arrive through queueRequest only.
//
// Ownership: queued, parked and watched items hold their handshakes, each
// handshake holds this object, and this object holds the resolver.
// stopProcessing gives up (abandon) every handshake still queued, parked or
// watched once the answers above are written or their time is up, which closes
// their channels and lets them go.
class ConnectionHandshakeThread final : public virtual Common::IRefCnt
{
public:
    // REQUIRES: resolver not null. resolveTasksPerAddress 0: no bound of its own; one above
    // resolveTasksInProgress is bounded by it. answerMilliseconds 0: as deadlineMilliseconds.
    // resolveTasksInProgress 0: defaultResolveTasksInProgress(). ipv6PrefixLength: how many
    // leading bits of an IPv6 client's address name one client address (clientAddressKey).
    ConnectionHandshakeThread(IConnectionFactoryResolver* resolver, int deadlineMilliseconds,
                              std::size_t resolveTasksPerAddress = 0, int answerMilliseconds = 0,
                              std::size_t resolveTasksInProgress = 0, int ipv6PrefixLength = kIPv6PrefixLength);
    ~ConnectionHandshakeThread() override;

    // Starts the thread; throws InternalException "Thread already running"
    // (logged) when it runs. May be called again after stopProcessing.
    void startProcessing();
    // Stops the thread after the item in hand and waits for it; the items still
    // queued or parked are given up. Throws InternalException "Thread already
    // stopped" (logged) when none runs.
    void stopProcessing();

    // peer: the client's URI, for the access log (may be null). false once the thread has stopped
    // (the handshake answers it as a stop does).
    bool queueRequest(PassiveConnectionHandshake* handshake, const char* resource,
                      const std::vector<std::string>& encodings, const char* peer = nullptr);
    bool queueProvide(PassiveConnectionHandshake* handshake, const char* cookie,
                      const std::vector<std::string>& encodings, const std::vector<std::string>& redirects);
    // A channel was accepted with handshake as its handler, now: its deadline
    // runs from here. false once the thread has stopped (the caller refuses the
    // channel). REQUIRES: the channel holds the handshake already, so that the
    // thread never holds its last reference before the channel server has it.
    bool queueAccepted(PassiveConnectionHandshake* handshake);
    // The handshake has ended (its channel closed, or handed on to a
    // connection): a request of it that waits is dropped, and its deadline no
    // longer applies; a stop waiting for the answers it wrote looks again, also
    // once the thread has ended.
    void queueEnded(PassiveConnectionHandshake* handshake);
    // The client of handshake has ended its sending after its whole object (its
    // inputEnded is set already): its start, if any, is given up as the class says.
    void queueInputEnded(PassiveConnectionHandshake* handshake);

    // How many leading bits of an IPv6 client's address name one client address by default: one
    // host commonly holds a whole /64.
    static constexpr int kIPv6PrefixLength = 64;
    // How many resolve tasks are in progress at once by default, for each processor the process
    // may run on. A task that waits (for a started program to listen) holds no thread, so this
    // bounds the programs starting at once, not threads; but each program's start takes processor
    // time, and starts beyond what the processors run side by side only slow each other down (and
    // every request that waits behind them), so the bound follows the processors.
    static constexpr std::size_t kResolveTasksPerProcessor = 2;
    // kResolveTasksPerProcessor for each processor the process may run on: the fewer of its
    // affinity and its CPU quota (Common::ProcessorBudget).
    static std::size_t defaultResolveTasksInProgress();
    // How many threads run the steps of those tasks (a start, a probe, a hand-off), each short;
    // half of them at most run starts, which wait for the program's exec (as many as the process
    // has reapers), so that the probes and hand-offs of the programs started keep their time.
    static constexpr std::size_t kResolveTaskThreads = 16;
    // How many more wait for their turn. Each waiting task holds its client's channel, so this
    // bounds what a burst of clients holds here. It lies well above a busy gateway's needs:
    // started programs that take a few hundred milliseconds to listen, a few at once for each
    // processor, see the last of 256 waiting start after some seconds, within the time a client
    // waits for its answer by default. The places are shared by client address, not by request:
    // when every one is taken, a request of an address that holds fewer of them than the address
    // holding the most takes the place of that address's newest waiting request, which is
    // answered 400 "too many requests from one address" (its access line says that another
    // address took its place); only when no address holds more of them than the request's own is
    // the request refused at once, with 400 "too many requests waiting for a start". So a few
    // addresses that keep many requests open cannot lock another address out, and many addresses
    // of one request each are served in turn.
    static constexpr std::size_t kWaitingResolveTasks = 256;
    // How many requests of one client address are in progress or wait at once: of the tasks in
    // progress, one address holds at most the core's "ResolveTasksPerAddress", and the rest of
    // these places wait; a request past them is refused at once with 400 "too many requests from
    // one address". One client machine may open this many sessions at once. The waiting tasks
    // begin address by address in turn, so that many requests from one address do not lock out
    // the others (behind a balancer every client shares its address, and the order is arrival
    // order), and a task of another address begins at once while there is room.
    static constexpr std::size_t kRequestsPerAddress = 128;
    // One queued or parked item, and a resolve task's decision on its way back (ResolveTaskJob).
    struct HandshakeData
    {
        enum Kind
        {
            Request = 0,
            Provide = 1,
            Accepted = 2,
            Ended = 3,
            Decided = 4,   // a resolve task's decision on a request
            InputEnded = 5 // the client has ended its sending
        };
        int kind = Request;
        Common::SmartPtr<PassiveConnectionHandshake> handshake;
        std::string name; // the resource of a request, the cookie of a provide
        std::vector<std::string> encodings;
        std::vector<std::string> redirects;
        Common::Time deadline; // of an accepted channel
        ResourceResult result; // of a decided request
        Common::SmartPtr<IConnectionFactory> factory;
        // Of a request, for its access line: the client's URI, when it was queued, what the
        // resolver said decided it, and whether its deadline passed before its decision.
        std::string peer;
        Common::Time arrived;
        std::string notes;
        bool overdue = false;
        bool displaced = false; // its waiting place went to a request of another address
    };

    // Runs step; true when it ran through, else failure receives the text of the "error" -1 that
    // answers an exception (what() of a std::exception, "unknown exception caught" otherwise).
    template <class Step>
    static bool guarded(Step step, std::string& failure)
    {
        try
        {
            step();
            return true;
        }
        catch (const std::exception& e)
        {
            failure = e.what();
        }
        catch (...)
        {
            failure = "unknown exception caught";
        }
        return false;
    }
    // The refusal of a request past the places: those of its client's address, or all of them.
    static ResourceResult pastThePlaces(bool fromOneAddress);

private:
    // A request whose decision a resolve task makes.
    struct Pending
    {
        ResolveTaskPool::JobId job = 0;
        std::string address; // its client's (clientAddressKey), by which its places are shared
        // Set once its deadline has passed: the task sees its client gone (any thread).
        std::shared_ptr<std::atomic<bool>> overdue;
        // The request as the task was given it: for its answer at its deadline, should it still
        // wait for its turn then, and for its access line, should the thread stop first.
        HandshakeData request;
    };

    bool queue(int kind, PassiveConnectionHandshake* handshake, const char* name,
               const std::vector<std::string>& encodings, const std::vector<std::string>& redirects,
               const char* peer = nullptr);
    void threadMain();
    // Each catches at its border.
    void handle(HandshakeData& item);
    void handleRequest(HandshakeData& item);
    // Runs task for the request item on the pool; its decision is queued as Decided. Returns
    // {Deferred}, or the refusal of a request past the places (the task is dropped). A request
    // whose waiting place the task took is answered at once.
    ResourceResult submitTask(const HandshakeData& item, const Common::SmartPtr<IResolveTask>& task);
    // Answers the request whose task job was dropped for the task of a request of address, which
    // took its waiting place.
    void refuseDisplaced(ResolveTaskPool::JobId job, const std::string& address);
    void handleDecided(HandshakeData& item);
    // Answers the request item with a decision (or parks it under the cookie).
    void answer(HandshakeData& item, const ResourceResult& result, IConnectionFactory* factory);
    void handleProvide(HandshakeData& provider);
    void handleAccepted(HandshakeData& item);
    void handleEnded(const HandshakeData& item);
    void handleInputEnded(const HandshakeData& item);
    // Answers request, whose client has ended its sending before its session began, with the
    // refusal that says so; nothing is started for it.
    void refuseEndedSending(HandshakeData& request);
    // Drops the parked request of handshake, if any, with outcome as its access line.
    void dropParked(const PassiveConnectionHandshake* handshake, const char* outcome);
    // The access line of the request item (AccessLog), with outcome.
    static AccessLog::Line lineOf(const HandshakeData& item, const std::string& outcome);
    // Writes it now: an outcome without an answer.
    static void logAccess(const HandshakeData& item, const std::string& outcome);
    // The line of an answer, which its handshake writes once it knows whether the answer reached
    // the client.
    static std::unique_ptr<AccessLog::Line> answerLine(const HandshakeData& item, const ResourceResult& answer);
    // Closes the channels whose deadline has passed by now, answering their requests that wait
    // for a resolve task first.
    void closeOverdue(const Common::Time& now);
    // The deadline of the request of handshake has passed while its task had not decided: true
    // when that request is given up and its channel watched until its answer is written.
    bool giveUpPending(const Common::SmartPtr<PassiveConnectionHandshake>& handshake, const Common::Time& now);
    // What stopProcessing gives up, taken out of the thread's keeping once the
    // thread has ended; abandoned by the caller with no lock of this object held. held receives
    // the requests not answered yet (queued, parked, or waiting for their task).
    std::vector<Common::SmartPtr<PassiveConnectionHandshake>> takeRemaining(std::vector<HandshakeData>& held);
    // Answers each request of held as StopAnswers says. With no lock of this object held.
    void answerAtStop(const std::vector<HandshakeData>& held);

    const Common::SmartPtr<IConnectionFactoryResolver> m_resolver;
    const int m_deadlineMilliseconds;
    const int m_answerMilliseconds;
    const int m_ipv6PrefixLength;
    Common::BlockingQueue<HandshakeData> m_queue;
    std::map<std::string, HandshakeData> m_parked; // by cookie; the thread's own
    // Accepted handshakes not ended yet; the thread's own.
    HandshakeDeadlines m_deadlines;
    // Requests whose tasks have not decided yet, by handshake; the thread's own.
    std::unordered_map<const PassiveConnectionHandshake*, Pending> m_pending;
    StopAnswers m_stopAnswers; // told of every handshake that ends
    Common::LockImpl m_lock;   // start and stop, one at a time
    // After the queue and the resolver, which its jobs use: joined before they go.
    ResolveTaskPool m_tasks;
    Common::OwnedThread m_thread GUARDED_BY(m_lock); // last: joined before the members above go
    // The thread holds a reference to this object while it runs: the owner stops
    // it before letting go.
};

} // namespace ZERB
