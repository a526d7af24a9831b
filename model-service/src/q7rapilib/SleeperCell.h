// Closing a session's engine on a thread of its own, so that the closing caller can give up waiting.
#pragma once

#include "RAPI/rapiRec.h"

#include "Common/ConditionVariable.h"
#include "Common/Lock.h"
#include "Common/OwnedThread.h"
#include "Common/SmartPtr.h"
#include "Common/ThreadSafety.h"

namespace Common {
class Time;
}

namespace q7rapilib {

class Session;

// Runs Session::uninitVelmo with a status of its own, on its own thread, and tells when it is done.
// Holds a reference on the session while it lives. Owned by the closing thread: start, awaitDone
// and destruction (which joins) happen there. A cell whose deadline passed is never destroyed: its
// process is about to be killed, and joining would wait for the engine that would not close.
class SleeperCell
{
public:
    explicit SleeperCell(Session* session);
    ~SleeperCell();
    SleeperCell(const SleeperCell&) = delete;
    SleeperCell& operator=(const SleeperCell&) = delete;

    // std::runtime_error when the system gives no thread.
    void start();
    // Waits until the engine is closed or the deadline (a point of Common::Time::Now()'s clock)
    // has passed; true when it is closed.
    bool awaitDone(const Common::Time& deadline);

private:
    void ThreadMain();

    Common::LockImpl m_Lock;
    Common::ConditionVariable m_Condition; // of m_Lock: m_Done became true
    Common::SmartPtr<Session> m_Session;
    bool m_Done GUARDED_BY(m_Lock);
    // What closing reported; nobody reads it, as the close that waits has answered its caller by
    // the time a late close could report.
    RAPI::Status m_Status;
    // Last: joined before the fields its body uses go.
    Common::OwnedThread m_Thread;
};

} // namespace q7rapilib
