// The event loop that drives every channel and channel server.
#pragma once

#include "Common/IRefCnt.h"
#include "trellon_export.h"

namespace net {

class IReactor : public virtual Common::IRefCnt
{
public:
    ~IReactor() override {}
    // Starts the reactor thread; returns when it runs. Throws net::Exception when no thread could
    // be started.
    virtual void startProcessing() = 0;
    // Stops and joins the thread and drops every registration. Not from the reactor thread. The
    // owner calls it before it releases its last reference. A reactor released while running stops
    // itself: on another thread its release joins the thread; on the reactor thread (the last
    // reference was a registered channel's, dropped by the reactor) it stops after the cycle, once
    // the channels it dropped have told their handlers.
    virtual void stopProcessing() = 0;

    // A new select reactor, not yet running, count 0. All arguments in milliseconds: how often the
    // dead-socket sweep runs (0: never), the silence after which a channel is dropped, and the time-
    // out of each wait (which also bounds how long a registration from another thread waits).
    static TRELLON_EXPORT IReactor* createInstance(int deadSocketCheckInterval, int deadSocketTimeout,
                                                   int selectTimeout);
};

} // namespace net
