// A timer that fires once on a reactor's thread.
#pragma once

#include "Common/IRefCnt.h"
#include "Common/SmartPtr.h"
#include "trellon_export.h"

#include <functional>

namespace net {

class IReactor;

// Armed when created; fires once, on the thread of the reactor it was started on, by calling its
// callback, which the timer holds (with what it captured) until then. The reactor also calls the
// callback when it drops the timer without its firing (a failed wait): nothing else would end what
// the timer bounds. A reactor that is stopped drops its timers without calling them. The callback
// runs with no lock of the channel library held, may close channels and cancel the timer, and
// should not throw (what it throws is caught and logged at ERROR).
//
// Made under a caller's lock and started after it is released (start waits for the reactor
// thread), so that a relay decides under its lock and registers outside it. No extra thread: the
// reactor watches a timer descriptor.
class IOneShotTimer : public virtual Common::IRefCnt
{
public:
    ~IOneShotTimer() override {}
    // Registers the timer with reactor, unless it was cancelled, also by a cancel racing this call.
    // Throws what registration throws (net::Exception). Any thread, holding no lock that a reactor
    // callback takes. From the loop of another reactor the registration is queued, not waited for,
    // and a timer that reactor cannot take is dropped, which calls the callback.
    virtual void start(IReactor* reactor) = 0;
    // The callback will not be called (unless it runs already) and is released here; the timer
    // leaves its reactor. A second call does nothing. Any thread, under the same rule as start.
    virtual void cancel() = 0;

    // A timer of milliseconds from now (0 or less: due at once), with the caller's reference. Throws
    // net::Exception when the system has no timer descriptor to give.
    static TRELLON_EXPORT Common::SmartPtr<IOneShotTimer> create(int milliseconds, std::function<void()> callback);
};

} // namespace net
