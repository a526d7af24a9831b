#include "Common/StartGuardBody.h"

#include "Common/BlockedSignals.h"
#include "Common/ChildWait.h"

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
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

// The process between the starter and the guard: it shares the starter's memory and descriptors,
// so the guard's pidfd lands in the starter's table and its pid in launch, and it exits at once,
// leaving the guard to init (or a subreaper).
COMMON_RAW_CODE int makeGuard(void* argument)
{
    Launch& launch = *static_cast<Launch*>(argument);
    int pidfd = -1;
    // No new stack: the guard goes on from here on its own copy of this one. Both architectures
    // take the place of the pidfd third.
    const long pid = ::syscall(SYS_clone, CLONE_PIDFD | SIGCHLD, nullptr, &pidfd, nullptr, nullptr);
    if (pid == 0)
        runGuard(launch);
    if (pid < 0)
        launch.error = errno;
    else
    {
        launch.pid = static_cast<int>(pid);
        launch.pidfd = pidfd;
    }
    raw::exitNow(0);
}

} // namespace

int launchGuard(Launch& launch)
{
    launch.pid = 0;
    launch.pidfd = -1;
    launch.error = 0;
    // The stack of the process between: part of this thread's, which it does not use meanwhile.
    alignas(16) char stack[32 * 1024];
    int between = -1;
    {
        // No handler of this process may run in the processes made here before the guard has set
        // its own.
        const BlockedSignals blocked;
        between = ::__clone(&makeGuard, stack + sizeof(stack), CLONE_VM | CLONE_VFORK | CLONE_FILES | SIGCHLD, &launch);
    }
    if (between < 0)
        return errno;
    siginfo_t info{};
    waitForChild(P_PID, static_cast<id_t>(between), WEXITED, info);
    return launch.pid > 0 ? 0 : launch.error != 0 ? launch.error : EAGAIN;
}

COMMON_RAW_CODE void retitle(char* area, std::size_t size, const char* title)
{
    // Written through volatile, so that the loop stays a loop: no call of the C library's.
    volatile char* const bytes = area;
    bool copying = true;
    for (std::size_t i = 0; i < size; ++i)
    {
        copying = copying && i + 1 < size && title[i] != '\0';
        bytes[i] = copying ? title[i] : '\0';
    }
}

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

[[noreturn]] COMMON_RAW_CODE void runGuard(const Launch& launch)
{
    // First of all, so that nothing that looks for the starter's command line (pkill -f) takes the
    // guard for it: ending the starter is what the guard is there to outlive.
    if (launch.commandLine)
        retitle(launch.commandLine, launch.commandLineSize, launch.title);
    ::syscall(SYS_prctl, PR_SET_NAME, "StartGuard", 0, 0, 0);
    // Out of the starter's session and process group: the terminal's SIGINT and SIGHUP, and a kill
    // of the starter's group, reach the starter alone.
    ::syscall(SYS_setsid);
    raw::setEveryDisposition(&ignoredByTheGuard);
    raw::setSignalMask(0);
    // Nothing of the starter's but its pidfd and the socket: its listening sockets and connections
    // must close when it ends, and whoever reads its output must see the end of it.
    const int starter = launch.starter;
    const int channel = launch.channel;
    const unsigned low = static_cast<unsigned>(starter < channel ? starter : channel);
    const unsigned high = static_cast<unsigned>(starter < channel ? channel : starter);
    if (low > 0)
        raw::closeRange(0, low - 1);
    raw::closeRange(low + 1, high - 1);
    raw::closeRange(high + 1, ~0U);
    // Ready: the starter counts this guard as running from now on.
    if (::syscall(SYS_sendto, channel, &kPing, 1, MSG_NOSIGNAL, nullptr, 0) != 1)
        raw::exitNow(1);
    // Either becomes readable: the starter's pidfd once its last thread has ended, the socket when
    // the starter asks or lets this guard go (or has ended too).
    pollfd ended[2] = {{starter, POLLIN, 0}, {channel, POLLIN, 0}};
    for (;;)
    {
        if (::syscall(SYS_poll, ended, 2, -1) < 1)
        {
            // The starter may live on: give up without ending anything; its watch starts another.
            if (errno != EINTR && errno != EAGAIN && errno != ENOMEM)
                raw::exitNow(1);
            continue;
        }
        if (ended[0].revents != 0)
            break;
        // Only kLetGo, another byte or the socket's end (the starter let go or has ended) ends the
        // table: a read that failed for a moment does not.
        char said = kLetGo;
        const long read = ::syscall(SYS_read, channel, &said, 1);
        if (read < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (read != 1 || said != kPing)
            break;
        ::syscall(SYS_sendto, channel, &kPing, 1, MSG_NOSIGNAL | MSG_DONTWAIT, nullptr, 0);
    }
    endHeld(launch.words, launch.places);
    raw::exitNow(0);
}

} // namespace startguard
} // namespace Common
