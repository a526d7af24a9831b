/*
 * Runs an engine procedure on the calling thread and lets other threads stop it through a flag
 * that the engine polls. A run claims a process-wide slot under m_Lock, resolves argument names to
 * engine handles, gives m_Lock up while the engine works, then frees the slot, wakes waiters and
 * reports to the callback. cancelRun only sets the flag; stopRun and cancelAndAwait also wait on
 * m_Condition until m_Running is false. The session may close the engine between two holds of the
 * engine lock, so each block asks for the pointer anew.
 */
#include "q7rapilib/Procedure.h"

#include "q7rapilib/Data.h"
#include "q7rapilib/ErrorHandling.h"
#include "q7rapilib/Session.h"

#include "q7ifc/IVelmo.h"

#include "Common/Logging.h"
#include "Common/Time.h"

#include <cstdint>
#include <sstream>

namespace q7rapilib {

namespace {

COMMON_DEFINE_LOGGER(logger, "q7rapilib.Procedure")

const char* const kClassName = "Procedure";

// The process's one active procedure: the engine's interrupt callback has no other way to find
// the run it polls for.
struct ActiveSlot
{
    Common::LockImpl lock;
    Common::SmartPtr<Procedure> procedure;
};

// Made once and never destroyed: a run may still end while the process exits.
ActiveSlot& activeSlot()
{
    static ActiveSlot* const slot = new ActiveSlot();
    return *slot;
}

} // namespace

Procedure::Procedure(const char* name, int handle, int argumentCount, ThreadState& engineLock, Session* session)
    : m_Session(session),
      m_Handle(handle),
      m_ArgumentCount(argumentCount),
      m_Name(name ? name : ""),
      m_EngineLock(engineLock),
      m_Condition(&m_Lock),
      m_StopRequest(true),
      m_Running(false)
{
    LOG4CXX_TRACE(logger(), "ctor");
}

Procedure::~Procedure() noexcept
{
    LOG4CXX_TRACE(logger(), "dtor");
}

int Procedure::getHandle() const
{
    LOG4CXX_TRACE(logger(), "getHandle");
    return m_Handle;
}

bool Procedure::belongsTo(const Session* session) const
{
    return m_Session.get() == session;
}

const char* Procedure::getName() const
{
    LOG4CXX_TRACE(logger(), "getName");
    return m_Name.c_str();
}

Common::SmartPtr<RAPI::IProcedureCallBack> Procedure::callBack() const
{
    Common::AutoLock hold(m_CallBackLock);
    return m_CallBack;
}

int Procedure::initProcedure(RAPI::IProcedureCallBack* idCallBack, RAPI::Status& /*status*/)
{
    LOG4CXX_DEBUG(logger(), "initProcedure");
    // The replaced callback is released after the lock: its release may call out.
    Common::SmartPtr<RAPI::IProcedureCallBack> replaced;
    {
        Common::AutoLock hold(m_CallBackLock);
        replaced = m_CallBack;
        m_CallBack = idCallBack;
    }
    return m_ArgumentCount;
}

// type and name are written only on success; a failure returns null and leaves them as they were.
RAPI::IData* Procedure::getArgument(int const& index, int& type, std::string& name, RAPI::Status& status)
{
    LOG4CXX_TRACE(logger(), "getArgument(" << index << ")");
    Common::AutoLock engine(m_EngineLock.mutex());
    q7ifc::IVelmo* velmo = sessionEngine();
    if (!velmo)
        return nullptr;
    // The engine's own check of the index is not to be relied upon: an index outside the
    // procedure's arguments never reaches it.
    if (index < 0 || index >= m_ArgumentCount)
    {
        std::ostringstream text;
        text << "argument index " << index << " is outside 0 to " << m_ArgumentCount - 1;
        setError(status, 0, kClassName, m_Name.c_str(), text.str().c_str(), VelmoBadRequest);
        return nullptr;
    }
    int argumentHandle = 0;
    if (!velmo->ProcedureArgumentHandleCreate(m_Handle, index, &argumentHandle))
    {
        LOG4CXX_ERROR(logger(), "getVelmo()->ProcedureArgumentHandleCreate(m_Handle, index, &argumenthandle)");
        getLastVelmoError(velmo, kClassName, m_Name.c_str(), status);
        return nullptr;
    }
    Common::SmartPtr<Data> data = m_Session->createData(argumentHandle, status);
    if (!data)
        return nullptr;
    type = data->getType();
    name = data->getName();
    return data.get();
}

// A second run of the same procedure is refused here too, since m_Lock is free while the engine
// works; activeName is then this procedure's own name.
bool Procedure::claimActive(std::string& activeName)
{
    ActiveSlot& slot = activeSlot();
    Common::AutoLock hold(slot.lock);
    if (slot.procedure)
    {
        activeName = slot.procedure->m_Name;
        return false;
    }
    slot.procedure = this;
    return true;
}

void Procedure::clearActive()
{
    LOG4CXX_TRACE(logger(), "setActiveProcedure");
    // Declared before the lock, so destroyed after it: if this was the last reference, the
    // destructor runs with the slot already unlocked.
    Common::SmartPtr<Procedure> released;
    ActiveSlot& slot = activeSlot();
    Common::AutoLock hold(slot.lock);
    released = slot.procedure;
    slot.procedure = nullptr;
}

Common::SmartPtr<Procedure> Procedure::getActiveProcedure()
{
    ActiveSlot& slot = activeSlot();
    Common::AutoLock hold(slot.lock);
    return slot.procedure;
}

void Procedure::run(int const& requestNr, std::vector<std::string> const& arguments)
{
    LOG4CXX_DEBUG(logger(), "begin run '" << m_Name << "'");
    RAPI::Status status;
    status.flags = 0;
    // Stays -1 when the engine is not called, because an argument did not resolve or the engine
    // was closed.
    int result = -1;
    // This counted copy fixes who gets the report: initProcedure may swap the callback during the
    // run without freeing this one.
    const Common::SmartPtr<RAPI::IProcedureCallBack> target = callBack();
    bool ran = false;
    bool cancelled = false;
    {
        Common::AutoLock own(m_Lock);
        std::string activeName;
        if (claimActive(activeName))
        {
            ran = true;
            cancelled = runClaimed(arguments, result, status);
        }
        else
            setError(status, 0, kClassName, m_Name.c_str(),
                     ("procedure '" + activeName + "' is already running").c_str(), VelmoBadRequest);
    }
    // The report may wait for room on the connection: never under the procedure's lock, which
    // cancelRun, stopRun and the session's close take.
    if (!ran)
    {
        if (target)
            target->onProcedureFinished(requestNr, -1, status);
        else
            LOG4CXX_WARN(logger(), "run '" << m_Name << "' refused without a callback to tell");
        return;
    }
    // A stop request wins over the outcome: the cancel report carries only the request number, so
    // result and status are dropped even if the engine had finished.
    if (!target)
        LOG4CXX_WARN(logger(), "run '" << m_Name << "' ended without a callback to tell");
    else if (cancelled)
        target->onProcedureCancelled(requestNr);
    else
        target->onProcedureFinished(requestNr, result, status);
    LOG4CXX_INFO(logger(), "end run '" << m_Name << "'");
}

bool Procedure::runClaimed(std::vector<std::string> const& arguments, int& result, RAPI::Status& status)
{
    {
        Common::AutoLock engine(m_EngineLock.mutex());
        if (!sessionEngine())
            LOG4CXX_DEBUG(logger(), "Velmo already closed "
                                        << "m_Session->registerInterruptHandler()");
        else if (!m_Session->registerInterruptHandler())
        {
            LOG4CXX_ERROR(logger(), "m_Session->registerInterruptHandler()");
            getLastVelmoError(sessionEngine(), kClassName, m_Name.c_str(), status);
        }
    }
    m_Running = true;
    // The flag is still true from construction or an earlier stop and would end this run at its
    // first poll. A cancel that arrives while the names are resolved blocks on m_Lock and sets the
    // flag after this line, so it still takes effect.
    m_StopRequest = false;

    // A negative count would become a huge size_t, so it is taken as zero arguments. The types
    // stay 0, and each value carries a data object's handle in Int.
    std::vector<int> types(static_cast<size_t>(m_ArgumentCount > 0 ? m_ArgumentCount : 0), 0);
    std::vector<q7ifc::Value> values(types.size());
    bool resolved = true;
    for (size_t i = 0; i < types.size() && resolved; ++i)
    {
        values[i].Int = 0;
        // With three arguments and two names, i = 2 ends the loop with "no name given for argument
        // 2"; surplus names are ignored.
        if (i >= arguments.size())
        {
            std::ostringstream text;
            text << "no name given for argument " << i;
            setError(status, 0, kClassName, m_Name.c_str(), text.str().c_str(), VelmoBadRequest);
            resolved = false;
        }
        else
            resolved = m_Session->getStoredDataHandle(arguments[i], values[i].Int, status);
    }

    if (resolved)
    {
        // Destruction runs in reverse, so the engine lock is released before m_Lock is retaken.
        // With the two lines swapped, the run would wait for m_Lock while holding the engine lock
        // and could deadlock with a thread that takes them in the documented order.
        Common::AutoUnlock unlocked(m_Lock);
        Common::AutoLock engine(m_EngineLock.mutex());
        const bool withArguments = !types.empty();
        const char* callText = withArguments ? "getVelmo()->ProcedureRun(m_Handle,types,args,&result)"
                                             : "getVelmo()->ProcedureRun(m_Handle,0,0,&result)";
        q7ifc::IVelmo* velmo = sessionEngine();
        if (!velmo)
            LOG4CXX_DEBUG(logger(), "Velmo already closed " << callText);
        else if (!velmo->ProcedureRun(m_Handle, withArguments ? types.data() : nullptr,
                                      withArguments ? values.data() : nullptr, &result))
        {
            LOG4CXX_ERROR(logger(), callText);
            getLastVelmoError(velmo, kClassName, m_Name.c_str(), status);
        }
    }

    {
        // Reached even when an argument did not resolve, as the handler was registered before the
        // names were looked up.
        Common::AutoLock engine(m_EngineLock.mutex());
        if (!sessionEngine())
            LOG4CXX_DEBUG(logger(), "Velmo already closed "
                                        << "m_Session->unregisterInterruptHandler()");
        else if (!m_Session->unregisterInterruptHandler())
        {
            LOG4CXX_ERROR(logger(), "m_Session->unregisterInterruptHandler()");
            getLastVelmoError(sessionEngine(), kClassName, m_Name.c_str(), status);
        }
    }
    // The slot is given up before m_Lock is released, so whoever wakes finds it no longer held by
    // this run. Several threads may be waiting at once, hence Broadcast.
    clearActive();
    m_Running = false;
    m_Condition.Broadcast();
    return m_StopRequest;
}

void Procedure::cancelRun()
{
    LOG4CXX_INFO(logger(), "cancelRun '" << m_Name << "'");
    Common::AutoLock own(m_Lock);
    m_StopRequest = true;
}

void Procedure::stopRun()
{
    LOG4CXX_DEBUG(logger(), "enter stopRun '" << m_Name << "'");
    {
        Common::AutoLock own(m_Lock);
        m_StopRequest = true;
        // Wait gives up m_Lock, which the run must retake before it can clear m_Running; the loop
        // covers wake-ups without that change.
        while (m_Running)
            m_Condition.Wait();
    }
    LOG4CXX_INFO(logger(), "leave stopRun '" << m_Name << "'");
}

bool Procedure::cancelAndAwait(int timeoutMs)
{
    // The deadline is absolute and set before m_Lock is taken, so time spent getting the lock and
    // in repeated waits counts towards it. 500 ms adds 500000; the 64-bit cast keeps a product
    // such as 3000000 * 1000 from overflowing an int.
    const Common::Time deadline = Common::Time::Now() + static_cast<int64_t>(timeoutMs) * 1000;
    Common::AutoLock own(m_Lock);
    m_StopRequest = true;
    // After a time-out m_Running is read once more, since the run may have ended just as the
    // deadline passed.
    while (m_Running)
        if (m_Condition.WaitForTimeout(deadline))
            return !m_Running;
    return true;
}

int Procedure::onInterrupt(int)
{
    if (!m_StopRequest)
        return 0;
    LOG4CXX_TRACE(logger(), "onInterrupt '" << m_Name << "' -> stopping");
    return 1;
}

void Procedure::close()
{
    LOG4CXX_TRACE(logger(), "close");
    m_Session->closeProcedure(this);
}

q7ifc::IVelmo* Procedure::sessionEngine() const
{
    return m_Session->getVelmo();
}

// With the engine gone or refusing the delete, the object still gives up its handle number and is
// deactivated.
void Procedure::internalClose(RAPI::Status& status)
{
    q7ifc::IVelmo* velmo = sessionEngine();
    if (velmo && !velmo->ProcedureHandleDelete(m_Handle))
    {
        LOG4CXX_ERROR(logger(), "getVelmo()->ProcedureHandleDelete(m_Handle)");
        getLastVelmoError(velmo, kClassName, m_Name.c_str(), status);
    }
    m_Handle = -2;
    deactivate();
}

} // namespace q7rapilib
