#include "ZERB/core/RemoteInvocationCompletionHandler.h"

#include "Common/Time.h"
#include "ZERB/ICompletionHandler.h"
#include "ZERB/IPacket.h"
#include "ZERB/core/DirectDispatch.h"
#include "ZERB/core/PacketFactory.h"
#include "ZERB/core/RemoteInvocationContext.h"
#include "net/IReactor.h"

namespace ZERB {

RemoteInvocationCompletionHandler::RemoteInvocationCompletionHandler()
    : m_completed(false), m_errorCode(0), m_timedOut(false)
{
}

RemoteInvocationCompletionHandler::~RemoteInvocationCompletionHandler() = default;

template <class SetOutcome>
void RemoteInvocationCompletionHandler::completeOnce(const SetOutcome& setOutcome)
{
    {
        Common::AutoLock guard(m_lock);
        if (m_timedOut || m_completed)
            return;
        setOutcome();
        m_completed = true;
    }
    m_answered.Post();
}

void RemoteInvocationCompletionHandler::complete(RemoteInvocationContext* context)
{
    completeOnce([this, context] { m_resultContext = context; });
}

void RemoteInvocationCompletionHandler::userError(int const& code, wchar_t const* message)
{
    completeOnce([this, code, message] {
        m_errorCode = code;
        m_errorMessage = message ? message : L"";
    });
}

void RemoteInvocationCompletionHandler::abandoned()
{
    userError(-3, L"abandoned");
}

void RemoteInvocationCompletionHandler::executeCompletion(ICompletionHandler& handler, int timeoutMs,
                                                          PacketFactory* factory, CompletionHandlerId_t id,
                                                          net::IChannel* channel)
{
    const Common::Time deadline = Common::Time::Now() + static_cast<int64_t>(timeoutMs) * 1000;
    // A servant that calls out may hold the loop of the reactor that reads its answer.
    net::IReactor::handOverBeforeBlocking();
    const auto answered = [this] {
        Common::AutoLock guard(m_lock);
        return m_completed;
    };
    net::IReactor::waitLeading(channel, answered, deadline, [this, &answered, &deadline] {
        while (!answered() && !m_answered.WaitForTimeout(deadline))
        {
        }
    });
    bool timedOut = false;
    {
        // The lock decides between an answer that comes just at the deadline and the time-out.
        Common::AutoLock guard(m_lock);
        if (!m_completed)
            m_timedOut = timedOut = true;
    }
    if (timedOut)
    {
        // Outside this handler's lock: the factory's lock comes first in the lock order.
        if (factory)
            factory->removeCompletionHandler(id, this);
        handler.timeOutException(L"invocation request timed out");
        return;
    }
    // Completed is final: nothing changes the outcome any more, so it is read without the lock.
    if (m_errorCode >= 1)
    {
        handler.userException(m_errorCode, m_errorMessage.c_str());
    }
    else if (m_errorCode == -1)
    {
        handler.remoteNullPointerException(m_errorMessage.c_str());
    }
    else if (m_errorCode < 0 || !m_resultContext)
    {
        // An error answer that carries the code 0 has no result to read.
        handler.remoteException(m_errorMessage.c_str());
    }
    else
    {
        DirectDispatch::CurrentContextScope current(m_resultContext.get());
        handler.complete(m_resultContext->getPacketIn()->getPacketExtractor());
    }
}

} // namespace ZERB
