#include "Common/StartGuardBody.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

namespace Common {
namespace startguard {

namespace {

// The guard reads the table from a process of its own: only atomics that need no lock work across
// processes.
static_assert(std::atomic<int32_t>::is_always_lock_free, "the shared table needs lock-free places");
static_assert(sizeof(std::atomic<int32_t>) == sizeof(int32_t) && sizeof(pid_t) == sizeof(int32_t),
              "a place is a plain pid or group id, which the system may write as a pid");

// The table's words as the guard reads them: plain atomics, which no sanitizer instruments.
COMMON_RAW_CODE int32_t wordAt(const std::atomic<int32_t>* words, std::size_t index)
{
    return __atomic_load_n(reinterpret_cast<const int32_t*>(words + index), __ATOMIC_RELAXED);
}

// Takes the place's value and leaves it empty, in one step: of two guards ending the same table,
// one alone gets each value.
COMMON_RAW_CODE int32_t claimAt(std::atomic<int32_t>* words, std::size_t index)
{
    return __atomic_exchange_n(reinterpret_cast<int32_t*>(words + index), 0, __ATOMIC_RELAXED);
}

// Every signal but the guard's own faults, which end it rather than loop.
COMMON_RAW_CODE bool ignoredByTheGuard(int signal)
{
    switch (signal)
    {
    case SIGABRT:
    case SIGBUS:
    case SIGFPE:
    case SIGILL:
    case SIGSEGV:
    case SIGSYS:
    case SIGTRAP:
        return false;
    default:
        return true;
    }
}

// Sends this process's pid and a pidfd of it over channel. Returns whether it went.
COMMON_RAW_CODE bool sendSelf(int channel)
{
    PidMessage self(static_cast<int32_t>(::syscall(SYS_getpid)));
    const long own = ::syscall(SYS_pidfd_open, self.pid, 0);
    if (own < 0)
        return false;
    const int descriptor = static_cast<int>(own);
    cmsghdr* rights = CMSG_FIRSTHDR(&self.message);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int));
    *reinterpret_cast<int*>(CMSG_DATA(rights)) = descriptor;
    const long sent = ::syscall(SYS_sendmsg, channel, &self.message, MSG_NOSIGNAL);
    ::syscall(SYS_close, descriptor);
    return sent == static_cast<long>(sizeof(self.pid));
}

} // namespace

COMMON_RAW_CODE void endHeld(std::atomic<int32_t>* words, std::size_t places)
{
    const int32_t handedOut = wordAt(words, 0);
    const std::size_t used = handedOut < 0                                  ? 0
                             : static_cast<std::size_t>(handedOut) < places ? static_cast<std::size_t>(handedOut)
                                                                            : places;
    for (std::size_t place = 1; place <= used; ++place)
    {
        // A place another guard claimed first reads 0 here: each is signalled once, by one guard, as a
        // second signal could reach a group that took the id meanwhile.
        const int32_t held = wordAt(words, place) != 0 ? claimAt(words, place) : 0;
        if (held > 0)
        {
            // Before its program ran (it may not have made its group yet).
            ::syscall(SYS_kill, -held, SIGKILL);
            ::syscall(SYS_kill, held, SIGKILL);
        }
        else if (held < 0)
            ::syscall(SYS_kill, held, SIGKILL);
    }
}

[[noreturn]] COMMON_RAW_CODE void runGuard(int starter, int channel, std::atomic<int32_t>* words, std::size_t places)
{
    // Out of the starter's session and process group: the terminal's SIGINT and SIGHUP, and a kill
    // of the starter's group, reach the starter alone.
    ::syscall(SYS_setsid);
    raw::setEveryDisposition(&ignoredByTheGuard);
    raw::setSignalMask(0);
    ::syscall(SYS_prctl, PR_SET_NAME, "StartGuard", 0, 0, 0);
    // Nothing of the starter's but its pidfd: its listening sockets and connections must close when
    // it ends, and whoever reads its output must see the end of it.
    const unsigned low = static_cast<unsigned>(starter < channel ? starter : channel);
    const unsigned high = static_cast<unsigned>(starter < channel ? channel : starter);
    if (low > 0)
        raw::closeRange(0, low - 1);
    raw::closeRange(low + 1, high - 1);
    raw::closeRange(high + 1, ~0U);
    // The starter answers once it holds the pidfd; without an answer nobody could follow this guard.
    char answer = 0;
    if (!sendSelf(channel) || ::syscall(SYS_read, channel, &answer, 1) != 1)
        raw::exitNow(1);
    // Either becomes readable: the starter's pidfd once its last thread has ended, the socket when
    // the starter lets this guard go (or has ended too).
    pollfd ended[2] = {{starter, POLLIN, 0}, {channel, POLLIN, 0}};
    while (::syscall(SYS_poll, ended, 2, -1) < 1)
    {
        // The starter may live on: give up without ending anything; its watch starts another.
        if (errno != EINTR && errno != EAGAIN && errno != ENOMEM)
            raw::exitNow(1);
    }
    endHeld(words, places);
    raw::exitNow(0);
}

} // namespace startguard
} // namespace Common
