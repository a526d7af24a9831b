// The one thread of a core that decides what accepted channels ask for.
#pragma once

#include "Common/BlockingQueue.h"
#include "Common/IRefCnt.h"
#include "Common/Lock.h"
#include "Common/OwnedThread.h"
#include "Common/SmartPtr.h"
#include "Common/Time.h"
#include "ZERB/connection/HandshakeData.h"
#include "ZERB/connection/HandshakeDeadlines.h"
#include "ZERB/connection/IConnectionFactory.h"
#include "ZERB/connection/IConnectionFactoryResolver.h"
#include "ZERB/connection/PendingRequests.h"
#include "ZERB/connection/ResolveTaskPool.h"
#include "ZERB/connection/StopAnswers.h"

#include <exception>
#include <map>
#include <string>
#include <vector>

namespace ZERB {

class PassiveConnectionHandshake;

// Takes what accepting handshakes (PassiveConnectionHandshake) queue, one item at a time, on its thread
// "ZERB.ConnectionHandshakeThread":
// - a request goes to the resolver and is answered ("result", "redirect", "error"), or parks under the cookie the
//   resolver names until a provide of that cookie joins it: the requester's first encoding the provider also offers,
//   a forwarding relay, "result" to both (no common encoding: "error" -9 to both; no relay: "error" -1 to both). A
//   resolver that throws is answered "error" -1 with its text. A decision left to a resolve task (a program's start)
//   takes a place of PendingRequests, whose rules say who keeps one; the task's decision comes back as an item.
// - a client that ends its sending before its session is handed over (queueInputEnded) can send no call: nothing is
//   started for it, a start under way is given up, and it is answered 400 "the client ended its sending before its
//   session began", a hand-over not yet answered included (its relay and program end with the factory let go);
//   what needs no start is answered as to any client, also a task's decision while the task starts nothing
//   (IResolveTask::startsSomething: a walk of rules, until it reaches a rule that starts a program).
// - a handshake that ends (queueEnded) is let go at once: its parked or pending request leaves its place.
// - an accepted channel (queueAccepted) has deadlineMilliseconds from its accept to become a working connection
//   (HandshakeDeadlines), else it is closed (a DEBUG line names the peer; one that sent half an object has its access
//   line); a request still decided then is answered at once, whatever its start is doing (PendingRequests: a decision
//   that comes later is dropped), and closed once that is written or answerMilliseconds later (a peer that reads
//   nothing holds it no longer); an answer given before the deadline and not written yet is written likewise.
// Every request ends in one access line (AccessLog): written by its handshake once its answer is written or lost, or
// here when it ends without one. Requests arrive through queueRequest only.
//
// Counted. Threads: queue* on the reactor thread, a handshake lock held (lock order: handshake lock, then the
// queue's). startProcessing and stopProcessing by the owner (the connection store), one at a time; startProcessing
// waits for nothing and may run under the store's lock. stopProcessing must hold neither the store's lock nor a
// handshake's: it waits for the item in hand and the tasks' steps in hand, abandons the tasks in progress (their
// programs end), then, with no lock of its own held, answers every request still held 400 "the gateway is stopping"
// (StopAnswers) and abandons every handshake left. The resolver is called with no lock of this object held. The
// parked and pending requests and the deadlines are the thread's own (its stopping owner's once it has ended).
//
// Ownership: queued, parked, pending and watched items hold their handshakes, each handshake holds this object, and
// this object holds the resolver. The running thread holds this object: the owner stops it before letting go.
class ConnectionHandshakeThread final : public virtual Common::IRefCnt
{
public:
    // REQUIRES: resolver not null. resolveTasksPerAddress and resolveTasksInProgress as PendingRequests takes them.
    // answerMilliseconds 0: as deadlineMilliseconds. ipv6PrefixLength: how many leading bits of an IPv6 client's
    // address name one client address (clientAddressKey). threadStart: how the resolve tasks' threads start
    // (ResolveTaskPool; tests stand in one that fails).
    ConnectionHandshakeThread(IConnectionFactoryResolver* resolver, int deadlineMilliseconds,
                              std::size_t resolveTasksPerAddress = 0, int answerMilliseconds = 0,
                              std::size_t resolveTasksInProgress = 0, int ipv6PrefixLength = kIPv6PrefixLength,
                              ResolveTaskPool::ThreadStart threadStart = ResolveTaskPool::startThread);
    ~ConnectionHandshakeThread() override;

    // Starts the thread; throws InternalException "Thread already running" (logged) when it runs. May be called again
    // after stopProcessing.
    void startProcessing();
    // Stops the thread as the class says. Throws InternalException "Thread already stopped" (logged) when none runs.
    void stopProcessing();

    // peer: the client's URI, for the access log (may be null); progress: what the resolver found of
    // it at once (IConnectionFactoryResolver::resolveAtOnce; may be null). false once the thread has
    // stopped (the handshake answers it as a stop does).
    bool queueRequest(PassiveConnectionHandshake* handshake, const char* resource,
                      const std::vector<std::string>& encodings, const char* peer = nullptr,
                      Common::IRefCnt* progress = nullptr);
    bool queueProvide(PassiveConnectionHandshake* handshake, const char* cookie,
                      const std::vector<std::string>& encodings, const std::vector<std::string>& redirects);
    // A channel was accepted with handshake as its handler: its deadline runs from its accept
    // (PassiveConnectionHandshake::accepted), the time it waited for its hand-over included (the thread is woken no
    // sooner than it must be for that deadline, or every kQuietItems such items). false once the thread has stopped
    // (the caller refuses the channel). REQUIRES: the channel holds the handshake already, so that the thread never
    // holds its last reference before the channel server has it.
    bool queueAccepted(PassiveConnectionHandshake* handshake);
    // The handshake has ended (its channel closed, failed, or handed on to a connection); a stop waiting for the
    // answers it wrote looks again, also once the thread has ended. holdsRequest: the thread holds a request or provide
    // of it (queued, pending, parked), which leaves its place at once; the end of any other handshake only lets go of
    // it, and wakes the thread no sooner than its next deadline or every kQuietItems such items, and one that ends
    // before the thread took its accept (PassiveConnectionHandshake::endsWatch) costs the thread nothing more.
    void queueEnded(PassiveConnectionHandshake* handshake, bool holdsRequest = true);
    // The client of handshake has ended its sending after its whole object (its inputEnded is set already).
    void queueInputEnded(PassiveConnectionHandshake* handshake);

    // How many leading bits of an IPv6 client's address name one client address by default: one host commonly holds
    // a whole /64.
    static constexpr int kIPv6PrefixLength = 64;

    // Runs step; true when it ran through, else failure receives the text of the "error" -1 that answers an exception
    // (what() of a std::exception, "unknown exception caught" otherwise).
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
    // The refusal of a request that would start a program for a client that has ended its sending before its session
    // began: it could send no call.
    static ResourceResult endedSending();
    // The resolver, for a request its handshake decides at once (PassiveConnectionHandshake).
    IConnectionFactoryResolver& resolver() const { return *m_resolver; }
    // How many accepts and ends of handshakes that hold no request may wait for the thread before they wake it: each
    // holds its handshake until the thread takes it.
    static constexpr std::size_t kQuietItems = 256;

private:
    // quiet: the item may wait for the thread's next wake-up (Common::BlockingQueue::pushDue, due by an accepted
    // channel's deadline).
    bool queue(int kind, PassiveConnectionHandshake* handshake, const char* name,
               const std::vector<std::string>& encodings, const std::vector<std::string>& redirects,
               const char* peer = nullptr, bool quiet = false, Common::IRefCnt* progress = nullptr);
    void threadMain();
    // Each catches at its border.
    void handle(HandshakeData& item);
    void handleRequest(HandshakeData& item);
    void handleDecided(HandshakeData& item);
    // Answers the request item with a decision (or parks it under the cookie).
    void answer(HandshakeData& item, const ResourceResult& result, IConnectionFactory* factory);
    void handleProvide(HandshakeData& provider);
    void handleAccepted(HandshakeData& item);
    void handleEnded(const HandshakeData& item);
    void handleInputEnded(const HandshakeData& item);
    // Answers request, whose client has ended its sending before its session began, with the refusal that says so;
    // nothing is started for it.
    void refuseEndedSending(HandshakeData& request);
    // Drops the parked request of handshake, if any, with outcome as its access line.
    void dropParked(const PassiveConnectionHandshake* handshake, const char* outcome);
    // Closes the channels whose deadline has passed by now, answering their pending requests first.
    void closeOverdue(const Common::Time& now);
    // What stopProcessing gives up, taken out of the thread's keeping once the thread has ended; abandoned by the
    // caller with no lock of this object held. held receives the requests not answered yet (queued, parked, or
    // pending).
    std::vector<Common::SmartPtr<PassiveConnectionHandshake>> takeRemaining(std::vector<HandshakeData>& held);
    // Answers each request of held as StopAnswers says. With no lock of this object held.
    void answerAtStop(const std::vector<HandshakeData>& held);

    const Common::SmartPtr<IConnectionFactoryResolver> m_resolver;
    const int m_deadlineMilliseconds;
    const int m_answerMilliseconds; // after a deadline, for an answer to be written
    Common::BlockingQueue<HandshakeData> m_queue;
    std::map<std::string, HandshakeData> m_parked; // by cookie
    HandshakeDeadlines m_deadlines;                // of the accepted handshakes not ended yet
    StopAnswers m_stopAnswers;                     // told of every handshake that ends
    Common::LockImpl m_lock;                       // start and stop, one at a time
    // After the queue, the deadlines and the resolver, which its tasks use: their threads are joined before they go.
    PendingRequests m_pending;
    Common::OwnedThread m_thread GUARDED_BY(m_lock); // last: joined before the members above go
};

} // namespace ZERB
