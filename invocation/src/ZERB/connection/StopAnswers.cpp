/*
 * Rejects the requests a stopping handshake thread still holds and gives the answers a bounded
 * time to go out. answer first starts every answer, then alternates between dropping the
 * handshakes that have let go of their channel and sleeping until handshakeEnded raises the shared
 * count m_endings.
 */
#include "ZERB/connection/StopAnswers.h"

#include "Common/Time.h"
#include "ZERB/connection/PassiveConnectionHandshake.h"

#include <algorithm>
#include <utility>

namespace ZERB {

namespace {

const char* const kStopping = "the gateway is stopping";
const int32_t kStoppingCode = 400;

} // namespace

StopAnswers::StopAnswers() : m_ended(&m_lock), m_endings(0) {}

ResourceResult StopAnswers::stopping()
{
    return ResourceResult(ResourceResult::Rejected, kStopping, kStoppingCode);
}

void StopAnswers::handshakeEnded()
{
    {
        Common::AutoLock guard(m_lock);
        ++m_endings;
    }
    m_ended.Broadcast();
}

void StopAnswers::answer(std::vector<Held>& held)
{
    const ResourceResult answer = stopping();
    std::vector<Common::SmartPtr<PassiveConnectionHandshake>> writing;
    writing.reserve(held.size());
    for (Held& request : held)
    {
        request.handshake->completeDisconnectAndClose(answer, std::move(request.line));
        writing.push_back(request.handshake);
    }
    // One deadline, fixed before the loop, bounds all rounds together; a wakeup does not extend
    // it.
    const Common::Time until = Common::Time::Now() + static_cast<int64_t>(kStopAnswerMilliseconds) * 1000;
    for (;;)
    {
        // Counted before looking, so that an end that comes while the handshakes are looked at
        // (each under its own lock, which this object's must not be held around) is not missed.
        std::uint64_t seen = 0;
        {
            Common::AutoLock guard(m_lock);
            seen = m_endings;
        }
        writing.erase(std::remove_if(writing.begin(), writing.end(),
                                     [](const Common::SmartPtr<PassiveConnectionHandshake>& handshake) {
                                         return !handshake->getChannel();
                                     }),
                      writing.end());
        if (writing.empty())
            return;
        Common::AutoLock guard(m_lock);
        // An end counted since the first lock makes the two differ, say 5 against 4, and the next
        // round starts without sleeping. The comparison also sends a spurious wakeup back to
        // waiting.
        while (m_endings == seen)
        {
            if (m_ended.WaitForTimeout(until))
                return;
        }
    }
}

} // namespace ZERB
