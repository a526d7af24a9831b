#include "socketio/WakeUpEvent.h"

#include "socketio/SelectReactor.h"

#include <log4cxx/logger.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace socketio {

namespace {

log4cxx::LoggerPtr logger()
{
    static const log4cxx::LoggerPtr instance = log4cxx::Logger::getLogger("trellon.socketio.SelectReactor");
    return instance;
}

socket_t makeDescriptor()
{
    const int descriptor = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (descriptor < 0)
    {
        const int error = errno;
        LOG4CXX_WARN(logger(), "no wake-up descriptor (errno " << error
                                                               << "): work from other threads waits for the select time-out");
        return -1;
    }
    if (!SelectReactor::canWatch(descriptor))
    {
        LOG4CXX_WARN(logger(), "the wake-up descriptor " << descriptor
                                                         << " is beyond what select watches: work from other threads "
                                                            "waits for the select time-out");
        ::close(descriptor);
        return -1;
    }
    return descriptor;
}

} // namespace

WakeUpEvent::WakeUpEvent() : m_descriptor(makeDescriptor()), m_pending(false)
{
}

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
    // The flag first: a signal from here on writes again, and the read below cannot swallow it
    // unseen, because the next select is still to come.
    m_pending = false;
    std::uint64_t count;
    while (::read(m_descriptor.get(), &count, sizeof(count)) < 0 && errno == EINTR)
    {
    }
}

} // namespace socketio
