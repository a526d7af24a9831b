#include "socketio/WakeUpEvent.h"

#include "Common/Logging.h"

#include <log4cxx/logger.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace socketio {

namespace {

COMMON_DEFINE_LOGGER(logger, "trellon.socketio.SelectReactor")

socket_t makeDescriptor()
{
    const int descriptor = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (descriptor < 0)
    {
        const int error = errno;
        LOG4CXX_WARN(logger(), "no wake-up descriptor (errno "
                                   << error << "): work from other threads waits for the select time-out");
        return -1;
    }
    return descriptor;
}

} // namespace

WakeUpEvent::WakeUpEvent() : m_descriptor(makeDescriptor()), m_pending(false) {}

void WakeUpEvent::signal()
{
    if (!valid() || m_pending.exchange(true))
        return;
    const std::uint64_t one = 1;
    // Fails only with EINTR, or EAGAIN once the counter is near 2^64: then it is readable anyway.
    while (::write(m_descriptor.get(), &one, sizeof(one)) < 0 && errno == EINTR)
    {
    }
}

void WakeUpEvent::drain()
{
    // The read first, the flag after: cleared first, a signal could write in between and have its
    // write swallowed by the read while setting the flag again, which would then stay set with
    // nothing to read, and no later signal would write. A signal that finds the flag still set
    // here needs no write: its work was given before, and the cycle after this drain sees it.
    std::uint64_t count;
    while (::read(m_descriptor.get(), &count, sizeof(count)) < 0 && errno == EINTR)
    {
    }
    m_pending = false;
}

} // namespace socketio
