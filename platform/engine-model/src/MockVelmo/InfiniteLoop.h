// The endless test procedure: runs until the interrupt callback asks it to stop.
#pragma once

#include "MockVelmo/Procedure.h"

#include "Common/ConditionVariable.h"
#include "Common/Lock.h"
#include "Common/ThreadSafety.h"

namespace MockVelmo {

// Cycles without pause: each cycle counts itself under the procedure's own lock, wakes waiters and
// calls the installed callback with 0; a nonzero answer, or 60 seconds, ends the run. Returns 1.
class InfiniteLoop : public BaseProcZeroArgs
{
public:
    explicit InfiniteLoop(TestProj* project);

    int Execute(q7ifc::IVelmo::InterruptCallback callback, int& error, Data** arguments) override;

    // Waits until the current run has started at least cycles cycles; false after timeoutMs.
    // Called on any thread, without the engine lock.
    bool awaitCycleCount(int cycles, int timeoutMs);

private:
    Common::LockImpl m_Lock;
    Common::ConditionVariable m_Condition; // of m_Lock: m_Cycles grew
    long long m_Cycles GUARDED_BY(m_Lock);
};

} // namespace MockVelmo
