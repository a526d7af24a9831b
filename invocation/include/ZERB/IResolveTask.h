// The part of a resolver's decision that waits (a program's start), run away from the handshake thread.
#pragma once

#include "Common/IRefCnt.h"

namespace ZERB {

class IResolveResult;

// Counted; handed to IResolveResult::decideLater, which takes a reference for as long as the task
// waits and runs. The task holds what it needs (channel, encodings, variables) by its own
// references: onResolve's arguments are gone by the time it runs.
class IResolveTask : public virtual Common::IRefCnt
{
public:
    ~IResolveTask() override {}
    // Records the decision on result, exactly as onResolve would have (the same operations, the
    // last one decides; nothing thrown reaches the client but as "error" -1). Runs on one of the
    // core's resolve-task threads, beside other tasks: what it shares with them it guards itself.
    // It waits only through result->pause, and gives up soon once that returns false (the core
    // is stopping): it undoes what it started, and its decision is not sent.
    virtual void run(IResolveResult* result) = 0;
};

} // namespace ZERB
