/*
 * Keeps the last status under a mutex, so one thread may deliver it while another takes a copy of
 * it.
 */
#include "MockSessionCallback.h"

namespace q7rapilib {

void MockSessionCallback::onStatusMessage(RAPI::Status const& status)
{
    std::lock_guard<std::mutex> hold(m_Lock);
    m_Status.flags = status.flags;
    m_Status.messages = status.messages;
}

void MockSessionCallback::serverShutdown() {}

RAPI::Status MockSessionCallback::lastStatus() const
{
    std::lock_guard<std::mutex> hold(m_Lock);
    return m_Status;
}

} // namespace q7rapilib
