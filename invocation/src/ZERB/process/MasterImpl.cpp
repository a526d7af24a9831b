/*
 * Matches slaves that call in with the threads that wait for them. registerSlave and
 * unregisterSlave change the slave table and broadcast; each waiter then looks up its own id again
 * and either returns or sleeps on until its deadline. A registration wait that runs out leaves its
 * id in the timed-out table, which is how a late registerSlave learns that nobody is waiting. Both
 * sides decide under the one master lock, so a slave is either handed over or refused.
 */
#include "ZERB/process/MasterImpl.h"

#include "Common/Logging.h"
#include "Common/Time.h"
#include "ZERB/InternalException.h"
#include "ZERB/TimeOutException.h"

#include <log4cxx/logger.h>

namespace ZERB {

namespace {

COMMON_DEFINE_LOGGER(logger, "ZERB.Core.MasterImpl")

// For log lines and error texts: ids are ASCII, anything else shows as '?'.
std::string narrowId(std::wstring const& id)
{
    std::string text;
    text.reserve(id.size());
    // Space and control characters also become '?', so L"a b" shows as "a?b".
    for (wchar_t c : id)
        text += (c > 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
    return text;
}

Common::Time deadlineAfter(int timeoutMs)
{
    // Milliseconds become microseconds: 5000 gives 5000000. The cast comes first because the
    // product would overflow a 32-bit int from 2147484 ms on, about 36 minutes.
    return Common::Time::Now() + static_cast<int64_t>(timeoutMs) * 1000;
}

} // namespace

MasterImpl::MasterImpl() : m_changed(&m_lock) {}

MasterImpl::~MasterImpl() {}

void MasterImpl::registerSlave(SlaveMaster::ISlave* slave, wchar_t const* slaveId)
{
    LOG4CXX_TRACE(logger(), "registerSlave");
    if (!slave || !slaveId)
        throw InternalException("registerSlave: a slave and its id are required", true);
    const std::wstring id(slaveId);
    Common::AutoLock guard(m_lock);
    const auto timedOut = m_timedOut.find(id);
    if (timedOut != m_timedOut.end())
    {
        // One time-out refuses one registration; a second attempt with the same id is accepted.
        m_timedOut.erase(timedOut);
        throw InternalException("wait for slave registration was abandoned", true);
    }
    if (m_slaves.count(id) != 0)
    {
        const std::string message = "registerSlave: duplicate id '" + narrowId(id) + "' found";
        LOG4CXX_ERROR(logger(), message);
        throw InternalException(message.c_str(), true);
    }
    m_slaves.emplace(id, slave);
    // Broadcast, because the waiters for all ids share this condition and a single wake-up could
    // reach the wrong one.
    m_changed.Broadcast();
}

void MasterImpl::unregisterSlave(wchar_t const* slaveId)
{
    LOG4CXX_TRACE(logger(), "unregisterSlave");
    // A null id is treated as an empty one, which ends in the warning below unless such an id was
    // registered.
    const std::wstring id(slaveId ? slaveId : L"");
    Common::SmartPtr<SlaveMaster::ISlave> leaving;
    {
        Common::AutoLock guard(m_lock);
        const auto found = m_slaves.find(id);
        if (found != m_slaves.end())
        {
            // Released after the lock: the last reference to a stub closes nothing, but need not
            // run under it either.
            leaving = found->second;
            m_slaves.erase(found);
        }
        else
            LOG4CXX_WARN(logger(), "unregisterSlave: slave with id '" << narrowId(id) << "' was not found");
        m_changed.Broadcast();
    }
}

SlaveMaster::ISlave* MasterImpl::getSlave(std::wstring const& slaveId) const
{
    const auto found = m_slaves.find(slaveId);
    return found == m_slaves.end() ? nullptr : found->second.get();
}

SlaveMaster::ISlave* MasterImpl::awaitSlaveRegistered(std::wstring const& slaveId, int timeoutMs)
{
    LOG4CXX_TRACE(logger(), "awaitSlaveRegistered");
    // Fixed once before the loop, so wake-ups meant for other slaves do not lengthen this wait.
    const Common::Time deadline = deadlineAfter(timeoutMs);
    for (;;)
    {
        if (SlaveMaster::ISlave* slave = getSlave(slaveId))
            return slave;
        // True means the deadline has passed; any other wake-up leads back to the table.
        if (m_changed.WaitForTimeout(deadline))
            break;
    }
    // A registration that came in while this thread was waking is taken: refusing it would leave
    // a registered slave that nobody holds a handle to.
    if (SlaveMaster::ISlave* slave = getSlave(slaveId))
        return slave;
    if (m_timedOut.count(slaveId) != 0)
        LOG4CXX_WARN(logger(), "awaitSlaveRegistered: id already in timed-out map");
    m_timedOut.emplace(slaveId, true);
    throw TimeOutException("timeout while waiting for child process to register", true);
}

void MasterImpl::awaitSlaveUnregistered(std::wstring const& slaveId, int timeoutMs)
{
    LOG4CXX_TRACE(logger(), "awaitSlaveUnregistered");
    const Common::Time deadline = deadlineAfter(timeoutMs);
    for (;;)
    {
        if (!getSlave(slaveId))
            return;
        if (m_changed.WaitForTimeout(deadline))
            break;
    }
    // A slave that left just as the time ran out counts as unregistered.
    if (!getSlave(slaveId))
        return;
    // The table entry stays, so a later unregisterSlave still finds it.
    throw TimeOutException("timeout while waiting for child process to unregister", true);
}

std::wstring MasterImpl::wideSlaveId(std::string const& slaveId)
{
    std::wstring wide;
    wide.reserve(slaveId.size());
    for (char c : slaveId)
    {
        // The cast matters where char is signed: the byte 0xC3 would read as -61 and slip past the
        // comparison.
        if (static_cast<unsigned char>(c) >= 0x80)
            throw InternalException("invalid slave id", true);
        wide += static_cast<wchar_t>(c);
    }
    return wide;
}

} // namespace ZERB
