// One procedure of the open model as the client's remote procedure object: runs it in the engine
// and stops it on the client's cancel.
#pragma once

#include "q7rapilib/ThreadState.h"

#include "RAPI/rapiSkel.h"

#include "Common/ConditionVariable.h"
#include "Common/Lock.h"
#include "Common/SmartPtr.h"

#include <atomic>
#include <string>
#include <vector>

namespace q7ifc {
class IVelmo;
}

namespace q7rapilib {

class Session;

// Counted; activated in the session's core and listed by the session. Remote calls arrive on
// dispatcher threads; a run occupies its thread until its one report is sent, so cancelRun
// arrives on another.
//
// At most one procedure runs in the whole process (the engine's interrupt callback asks that
// one): a run that finds another active is refused with code 8 and runs nothing.
//
// Locks, in this order: the procedure's own lock, the engine lock. A run holds only the engine
// lock while the engine runs, and no lock while it reports (a report may wait for room on the
// connection). Whoever holds the engine lock must not wait for a run to end (stopRun): the run
// needs the engine lock to end.
class Procedure : public virtual RAPI::ProcedureSkeleton
{
public:
    // Called by the session with the results of ProcedureHandleCreate. Calls no engine.
    Procedure(const char* name, int handle, int argumentCount, ThreadState& engineLock, Session* session);
    ~Procedure() noexcept override;

    // Keeps the callback (null accepted) and answers the number of arguments.
    int initProcedure(RAPI::IProcedureCallBack* idCallBack, RAPI::Status& status) override;
    // A data object for argument index (0 to count - 1, else code 8 and no engine call), stored in
    // the session's table under its name; type and name out.
    RAPI::IData* getArgument(int const& index, int& type, std::string& name, RAPI::Status& status) override;
    // Runs the procedure with the named open data objects as arguments and ends with one report:
    // onProcedureCancelled after a stop request, else onProcedureFinished.
    void run(int const& requestNr, std::vector<std::string> const& arguments) override;
    // Asks the running engine to stop at its next interrupt poll; returns at once.
    void cancelRun() override;
    // Leaves the session's list and deletes the engine handle; a running procedure finishes first.
    void close() override;

    int getHandle() const;
    bool belongsTo(const Session* session) const;
    const char* getName() const;
    // Asks a run to stop and waits until none is in progress. REQUIRES: the engine lock is not held.
    void stopRun() EXCLUDES(m_EngineLock.mutex());
    // Cancels and waits at most timeoutMs for a run to end; false when it still runs.
    bool cancelAndAwait(int timeoutMs);
    // 1 = stop, 0 = go on: the engine's interrupt poll. Takes no lock.
    int onInterrupt(int);
    // Deletes the engine handle and deactivates the object.
    // REQUIRES: the engine lock is held and the engine is present. The session calls it under its
    // engine lock, which the analysis cannot tie to this object's reference to that lock.
    void internalClose(RAPI::Status& status) NO_THREAD_SAFETY_ANALYSIS;

    // The procedure that runs now, or null; the reference keeps it alive for the caller.
    static Common::SmartPtr<Procedure> getActiveProcedure();

private:
    // The run of a procedure that claimed the active place: the engine's run between registering
    // and unregistering the interrupt poll, then the place given up and the waiters told. True
    // when a stop was asked for. REQUIRES: m_Lock, which it gives up while the engine runs.
    bool runClaimed(std::vector<std::string> const& arguments, int& result, RAPI::Status& status) REQUIRES(m_Lock);
    // Makes this procedure the active one unless one is; the test and the set are one step.
    bool claimActive(std::string& activeName);
    static void clearActive();
    Common::SmartPtr<RAPI::IProcedureCallBack> callBack() const;
    // The session's engine, null once closed. The procedure's engine lock is its session's, which
    // the analysis cannot tie to the session's own name for it: the body is exempt, its callers
    // are checked.
    q7ifc::IVelmo* sessionEngine() const REQUIRES(m_EngineLock.mutex()) NO_THREAD_SAFETY_ANALYSIS;

    Common::SmartPtr<Session> m_Session;
    mutable Common::LockImpl m_CallBackLock;
    Common::SmartPtr<RAPI::IProcedureCallBack> m_CallBack;
    // Written under the engine lock.
    int m_Handle;
    const int m_ArgumentCount;
    const std::string m_Name;
    ThreadState& m_EngineLock;
    Common::LockImpl m_Lock;
    Common::ConditionVariable m_Condition;
    // Written under m_Lock; read without it by the interrupt poll, which runs with the engine lock
    // held and so must not take m_Lock (a run takes the engine lock while holding m_Lock).
    std::atomic<bool> m_StopRequest;
    bool m_Running;
};

} // namespace q7rapilib
