// The part of a resolver's decision that waits (a program's start), run away from the handshake thread.
#pragma once

#include "Common/IRefCnt.h"

namespace ZERB {

class IResolveResult;

// Counted; handed to IResolveResult::decideLater, which takes a reference for as long as the task
// is in progress. The task holds what it needs (channel, encodings, variables) by its own
// references: onResolve's arguments are gone by the time it runs.
//
// A task is a sequence of short steps with waits between them: a step never waits itself, it says
// how long to wait before the next one, and a task that waits holds no thread. The steps of one
// task and its abandon run one at a time, in turn, each with the same result, on one of the core's
// resolve-task threads (not always the same one) beside other tasks' steps: what the task keeps
// from one step to the next needs no lock, what it shares with other tasks it guards itself.
class IResolveTask : public virtual Common::IRefCnt
{
public:
    ~IResolveTask() override {}
    // Runs the next step. The last step records the decision on result, exactly as onResolve would
    // have (the same operations, the last one decides; nothing thrown reaches the client but as
    // "error" -1), and returns a negative number; any other step returns the milliseconds after
    // which the next one is due.
    virtual int run(IResolveResult* result) = 0;
    // The core gives the task up while it is in progress: undo at once what the steps started and
    // record the answer for a client whose deadline has passed (result->deadlineHasPassed(): it
    // is sent) or for a core that stops (or whose result's pause said false: it is not sent).
    // Called instead of the next step, at most once, also before the first step. Must not wait for
    // a peer.
    virtual void abandon(IResolveResult* result) = 0;
    // Whether what is left of the task may start something for the client (a program): a client
    // that has ended its sending could use none of it, so the core refuses it rather than run the
    // task on. A task that only decides (a walk of rules) says false until it reaches a start, and
    // is decided as for any client until then. Before the first step, or after a step on the thread
    // that ran it. This default says true.
    virtual bool startsSomething() const { return true; }
};

} // namespace ZERB
