// How a resource resolver records its decision on one requested resource.
#pragma once

#include "Common/IRefCnt.h"
#include "Common/PlatformThread.h"
#include "Common/SmartPtr.h"
#include "ZERB/IResolveTask.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace net {
class IChannel;
}

namespace ZERB {

class ISessionStart;
class ISpawnedProcess;

// Counted; made by the connection store for one request and handed to
// IResourceResolver::onResolve. The resolver calls one of the five operations, or decideLater,
// before it returns; when it calls several, the last one decides. channel is the client's channel
// as onResolve got it. Every call happens on the thread that called onResolve (or in a step of the
// task it runs, IResolveTask); the object must not be kept or used after onResolve, or the task's
// last step or abandon, has returned. No lock.
class IResolveResult : public virtual Common::IRefCnt
{
public:
    // Serve the request in this core, with the first of the client's encodings (in the client's
    // order) that this core has. Throws ZERB::InvalidUseException "none of the encodings are
    // allowed/available" when there is none; the client then gets "error" -1 with that text.
    virtual void accept(net::IChannel* channel, const std::vector<std::string>& encodings) = 0;
    // Make the request wait until process connects back with its cookie.
    virtual void acceptSpawned(net::IChannel* channel, const std::vector<std::string>& encodings,
                               ISpawnedProcess* process) = 0;
    // Connect this core to uri itself (with channelOptions, may be null), negotiate there with the
    // client's encodings, following the target's redirects, and relay the client's bytes to it.
    // Blocks the calling thread (the handshake thread, or a task's step) for the connection
    // attempts. Never throws a std::exception: a
    // failure records an error -1 with its text, which the client receives.
    virtual void acceptRedirect(net::IChannel* channel, const std::vector<std::string>& encodings, const char* uri,
                                const char* channelOptions) = 0;
    // After an acceptRedirect that stands (isAccepted): started, what the resolver started for
    // this client alone (a program), is ended (ISessionStart::endUndelivered) should the relayed
    // session never reach the client: the client ends or goes before its "result" is written, or
    // the core stops first. Once the client has its session, started is let go. Where no
    // acceptRedirect stands, no session will come: started is ended at once. This default lets it
    // go at once.
    virtual void endWithUndeliveredSession(ISessionStart* started) { (void)started; }
    // Refuse: the client gets "error" with code (-10 when code is 0) and text.
    virtual void reject(net::IChannel* channel, const int& code, const char* text) = 0;
    // Tell the client to connect to uri itself.
    virtual void rejectRedirect(net::IChannel* channel, const char* uri) = 0;
    // Refuse as reject does, because too little of the request's time is left for the work, or none
    // (millisecondsToDeadline, deadlineHasPassed), before anything was done for it. When the request
    // waited for its turn before its task began, the wait took that time: the client is then told
    // the reason it waited (the places of its address, or all of them), as a request refused past
    // the places is, instead of code and text. This default is reject.
    virtual void rejectLate(net::IChannel* channel, const int& code, const char* text) { reject(channel, code, text); }
    ~IResolveResult() override {}
    // Leaves the decision to task, for work that waits (starting a program and waiting for it to
    // listen) or may take long (a match that can backtrack, a walk of thousands of rules), so that
    // the handshake thread goes on deciding other requests; the client is answered
    // once task has decided. The core runs the task's steps on its resolve-task threads with a
    // result of their own, at least 64 tasks in progress at once and the others waiting for their
    // turn in arrival order; between two steps the task holds no thread. Nothing else is to be
    // recorded on this result afterwards. This default decides on the calling thread: it runs the
    // steps on this result at once, one after another, waiting between them through pause, and
    // abandons the task when pause says false.
    virtual void decideLater(IResolveTask* task)
    {
        for (int waitMs = task->run(this); waitMs >= 0; waitMs = task->run(this))
        {
            if (!pause(waitMs))
            {
                task->abandon(this);
                return;
            }
        }
    }
    // How the default decideLater waits between a task's steps: milliseconds; false, at once, when
    // the task is to give up (its owner stops). This default only waits.
    virtual bool pause(int milliseconds)
    {
        Common::PlatformThread::Sleep(milliseconds);
        return true;
    }
    // Whether one of encodings is one this core has, as accept would find it. The programs a
    // resolver starts for a redirect are of the same kit and speak what this core speaks, so a
    // request without any is refused before anything is started for it. This default knows no
    // encodings of its own: any offered one will do.
    virtual bool hasAnyEncoding(const std::vector<std::string>& encodings) const { return !encodings.empty(); }
    // Whether the client of the request has gone (its connection closed or failed) or ended its
    // sending (it can send no call) since it asked, or its time to be answered has passed
    // (deadlineHasPassed): a task that starts something on its behalf gives up rather than start or
    // hand over what nobody can use. In any step of the task. This default never knows and says
    // false.
    virtual bool clientHasGone() const { return false; }
    // Whether the request's time to become a working connection (the core's "ConnectTimeout" from
    // its accept) has passed while its task was in progress: the core gives the task up and answers
    // the client with what the task records then. Says why clientHasGone is true, for the task's
    // log. Any thread. This default never knows and says false.
    virtual bool deadlineHasPassed() const { return false; }
    // The milliseconds left of the request's time to become a working connection (as for
    // deadlineHasPassed), negative once it has passed: a task that would start something that needs
    // more time than that leaves it. Any thread. This default knows no deadline and says the most
    // an int64_t holds.
    virtual int64_t millisecondsToDeadline() const { return std::numeric_limits<int64_t>::max(); }
    // Notes what decided the request ("rule 'model'", "process 1234 on port 40001") for the
    // request's one line in the access log, after the notes given before. It is written as it
    // is, so a text in it that anyone but the caller chose (a rule's name) is escaped by the caller
    // (Common::Redaction::escapeForLog). On the thread that records the decision. This default
    // keeps nothing.
    virtual void describe(const char* note) { (void)note; }
    // What the resolver found of a request it began to decide at once (IResourceResolver::resolveAtOnce)
    // and did not decide there: the core hands it on to the result of onResolve for the same request,
    // so that onResolve goes on from where that stopped rather than begin again. Opaque to the core;
    // may be null. These defaults keep nothing.
    virtual void keepProgress(Common::IRefCnt* progress) { (void)progress; }
    virtual Common::SmartPtr<Common::IRefCnt> progress() const { return nullptr; }
    // Whether the decision recorded so far serves the client here: an accept that found an
    // encoding, or an acceptRedirect that reached its target. A resolver that started something
    // for a redirect learns from it whether to take that back (and answer otherwise).
    virtual bool isAccepted() const = 0;
};

} // namespace ZERB
