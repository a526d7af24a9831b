/*
 * Spins until the callback or the time limit ends it, while other threads can follow its progress.
 * Execute raises m_Cycles under m_Lock and broadcasts, and awaitCycleCount sleeps on the same
 * condition until the count is high enough.
 */
#include "MockVelmo/InfiniteLoop.h"

#include "Common/Logging.h"
#include "Common/Time.h"

#include <log4cxx/logger.h>

namespace MockVelmo {

namespace {

COMMON_DEFINE_LOGGER(logger, "MockVelmo.Procedures")

const int64_t runLimitUs = 60000000;

} // namespace

InfiniteLoop::InfiniteLoop(TestProj* project)
    : BaseProcZeroArgs("InfiniteLoop", project), m_Condition(&m_Lock), m_Cycles(0)
{
}

int InfiniteLoop::Execute(q7ifc::IVelmo::InterruptCallback callback, int&, Data**)
{
    {
        Common::AutoLock hold(m_Lock);
        m_Cycles = 0;
    }
    const Common::Time start = Common::Time::Now();
    for (;;)
    {
        {
            Common::AutoLock hold(m_Lock);
            ++m_Cycles;
            m_Condition.Broadcast();
            // The callback runs with m_Lock held, so a woken waiter goes on only after this
            // cycle's callback has answered.
            if (callback && callback(0) != 0)
                break;
        }
        if ((Common::Time::Now() - start).InMicroseconds() >= runLimitUs)
            break;
    }
    LOG4CXX_TRACE(logger(), "Done!");
    return 1;
}

bool InfiniteLoop::awaitCycleCount(int cycles, int timeoutMs)
{
    Common::AutoLock hold(m_Lock);
    // The deadline is fixed before the loop, so repeated wake-ups do not extend the wait.
    const Common::Time deadline = Common::Time::Now() + static_cast<int64_t>(timeoutMs) * 1000;
    while (m_Cycles < cycles)
        if (m_Condition.WaitForTimeout(deadline))
            break;
    return m_Cycles >= cycles;
}

} // namespace MockVelmo
