// The event loop that drives every channel and channel server.
#pragma once

#include "Common/IRefCnt.h"
#include "Common/SmartPtr.h"
#include "Common/Time.h"
#include "trellon_export.h"

#include <functional>
#include <vector>

namespace net {

class IChannel;

// Its loop runs on one thread at a time, "the reactor thread" of every contract of this library;
// which of the reactor's own threads that is may change whenever the reactor takes work
// (offerBlockingWork).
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
    // The channel servers of this reactor hand the connections they accept to this reactor and to
    // helpers in turn, so that the channels' work is shared by the loops' threads; a channel stays
    // with the reactor it was handed to for its whole life. Each helper runs while this reactor
    // spreads over it: its owner stops it only after this reactor's channel servers have closed.
    // Empty (the default) keeps every accepted channel here; stopProcessing empties it. Any thread
    // but a loop's.
    virtual void spreadAcceptedOver(const std::vector<Common::SmartPtr<IReactor>>& helpers) = 0;

    // A new select reactor, not yet running, count 0. All arguments in milliseconds: how often the
    // dead-socket sweep runs (0: never), the silence after which a channel is dropped, and the
    // longest wait should the reactor have no wake-up descriptor (the system gave it none); with
    // one, an idle reactor sleeps until an event, a timer, a channel's deadline or its next sweep.
    static TRELLON_EXPORT IReactor* createInstance(int deadSocketCheckInterval, int deadSocketTimeout,
                                                   int selectTimeout);

    // For a channel handler's callback that has work which may block (a call to run): when the
    // calling thread runs a reactor's loop, the reactor may take the work (true, work moved from)
    // and run it on this same thread once the callbacks of its current cycle are done, with its
    // loop lent to the work: another thread of the reactor takes the loop once the work has run
    // for a millisecond or calls handOverBeforeBlocking, so no channel waits much longer than that
    // for the work, and quick work wakes no other thread. false (not on a reactor's loop, work
    // already taken in this cycle, no thread to take the loop) leaves work untouched for the
    // caller to hand elsewhere. What the work throws is logged and dropped. Any thread; never
    // throws.
    static TRELLON_EXPORT bool offerBlockingWork(std::function<void()>& work);
    // For a thread about to wait for something (an answer, room, a lock held elsewhere): when it
    // runs work a reactor took with its loop still lent to it, another thread takes the loop now
    // rather than after the millisecond. Otherwise nothing. Any thread, holding no reactor's lock;
    // never throws.
    static TRELLON_EXPORT void handOverBeforeBlocking();
    // For a thread about to wait for something that a cycle of the loop driving channel brings (the
    // answer to a call it sent through channel) until arrived() holds or deadline passes: when that
    // loop is free, the thread runs it itself meanwhile, so that what it waits for is read on this
    // thread and wakes no other; otherwise, and for what is left of the wait once it had to give
    // the loop up, it calls waitOtherwise, which must return once arrived() holds or deadline has
    // passed. The loop is not free while one of the reactor's own threads reads, so that a
    // thread of the reactor's, a thread in a callback or running work a reactor took, and a
    // channel whose reactor is not known here (one layered on another channel, or null) wait
    // otherwise at once. arrived runs with the reactor's lock held and may take only locks that
    // nobody holds while asking for the reactor's. Any thread, holding no reactor's lock; throws
    // what waitOtherwise throws.
    static TRELLON_EXPORT void waitLeading(IChannel* channel, const std::function<bool()>& arrived,
                                           const Common::Time& deadline, const std::function<void()>& waitOtherwise);
    // Whether the calling thread runs a reactor's loop now (is inside one of its callbacks): such a
    // thread must not wait for anything that only a reactor's cycle brings, such as room in a
    // channel's peer. Work taken by offerBlockingWork runs after its thread left the loop. Any
    // thread; never throws.
    static TRELLON_EXPORT bool onLoopThread();
    // Whether the calling thread runs the loop of the reactor that drives channel now: the thread
    // that writes what channel has queued, so it must not wait for room in that channel. A thread
    // that runs another reactor's loop is not it. For a channel whose reactor is not known here
    // (one layered on another channel) or a null one, onLoopThread(). Any thread; never throws.
    static TRELLON_EXPORT bool onLoopThreadOf(IChannel* channel);
};

} // namespace net
