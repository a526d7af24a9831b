/*
 * Closes a session's engine on a helper thread while the closing thread waits for the done flag,
 * at most until a deadline.
 */
#include "q7rapilib/SleeperCell.h"

#include "q7rapilib/Session.h"

#include "Common/Logging.h"
#include "Common/Time.h"

namespace q7rapilib {

COMMON_DEFINE_LOGGER(logger, "q7rapilib.SleeperCell")

SleeperCell::SleeperCell(Session* session) : m_Condition(&m_Lock), m_Session(session), m_Done(false) {}

SleeperCell::~SleeperCell()
{
    m_Thread.join();
}

void SleeperCell::start()
{
    m_Thread.start("q7rapilib.Sleeper", [this] { ThreadMain(); });
}

bool SleeperCell::awaitDone(const Common::Time& deadline)
{
    Common::AutoLock hold(m_Lock);
    while (!m_Done)
        if (m_Condition.WaitForTimeout(deadline))
            break;
    // Returns the flag rather than the wait's outcome, so a close that finishes just as the
    // deadline passes still counts.
    return m_Done;
}

void SleeperCell::ThreadMain()
{
    try
    {
        m_Session->uninitVelmo(m_Status);
    }
    catch (...)
    {
        Common::logCaughtException(logger(), "uninitializing VELMO on sleeper thread");
    }
    // Reached after an exception too, so a failed close ends the wait early.
    Common::AutoLock hold(m_Lock);
    m_Done = true;
    m_Condition.Broadcast();
}

} // namespace q7rapilib
