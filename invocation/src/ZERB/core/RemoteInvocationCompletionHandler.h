// The calling side of one two-way call: where its answer arrives and its caller waits.
#pragma once

#include "Common/Lock.h"
#include "Common/Semaphore.h"
#include "Common/SmartPtr.h"
#include "ZERB/IdTypes.h"
#include "ZERB/core/IInternalCompletionHandler.h"

#include <string>

namespace net {
class IChannel;
}

namespace ZERB {

class ICompletionHandler;
class PacketFactory;
class RemoteInvocationContext;

// Counted; held by the request and, while the call is pending, by the connection's packet factory.
// complete, userError and abandoned may come from the packet handler thread or a closing thread;
// after a time-out they change nothing. executeCompletion runs once, on the calling thread.
class RemoteInvocationCompletionHandler : public IInternalCompletionHandler
{
public:
    RemoteInvocationCompletionHandler();
    ~RemoteInvocationCompletionHandler() override;

    void complete(RemoteInvocationContext* context) override;
    void userError(int const& code, wchar_t const* message) override;
    // userError(-3, "abandoned").
    void abandoned() override;

    // Waits until the answer or the deadline (now + timeoutMs) and reports to handler: the result
    // through complete (with the result's context current on this thread), an error answer by its
    // code (1 and above userException, -1 remoteNullPointerException, other negatives and an error
    // answer with code 0 remoteException), no answer timeOutException "invocation request timed
    // out". On a time-out the call is first taken back from factory under id, so a late answer
    // finds nothing pending. While it waits, the calling thread reads the answer itself when the
    // loop of the reactor that drives channel (the call's, null: none) is free
    // (net::IReactor::waitLeading). Raises what handler raises.
    void executeCompletion(ICompletionHandler& handler, int timeoutMs, PacketFactory* factory, CompletionHandlerId_t id,
                           net::IChannel* channel);

private:
    // Sets the outcome under the lock, unless the call has an outcome or timed out; then wakes the
    // caller.
    template <class SetOutcome>
    void completeOnce(const SetOutcome& setOutcome);

    Common::LockImpl m_lock;
    // Posted once, when the outcome is set. The caller sleeps on it rather than on a condition of
    // m_lock: the call's answer then wakes it with one system call, and it runs on without waiting
    // for the lock that its waker may still hold.
    Common::Semaphore m_answered;
    // The outcome is written under the lock before m_completed is set, and read without it once
    // completed, when nothing changes it any more.
    Common::SmartPtr<RemoteInvocationContext> m_resultContext;
    bool m_completed GUARDED_BY(m_lock);
    int m_errorCode;
    std::wstring m_errorMessage;
    bool m_timedOut GUARDED_BY(m_lock);
};

} // namespace ZERB
