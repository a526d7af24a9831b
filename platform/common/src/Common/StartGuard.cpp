#include "Common/StartGuard.h"

#include "Common/BlockedSignals.h"
#include "Common/ChildProcess.h"
#include "Common/RawSystemCalls.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>
#include <system_error>

namespace Common {

namespace {

// The guard reads the table from a process of its own: only atomics that need no lock work across
// processes.
static_assert(std::atomic<int32_t>::is_always_lock_free, "the shared table needs lock-free places");
static_assert(sizeof(std::atomic<int32_t>) == sizeof(int32_t) && sizeof(pid_t) == sizeof(int32_t),
              "a place is a plain pid or group id, which the system may write as a pid");

// The table's words as the guard reads them: plain loads, which no sanitizer instruments.
COMMON_RAW_CODE int32_t wordAt(const std::atomic<int32_t>* words, std::size_t index)
{
    return __atomic_load_n(reinterpret_cast<const int32_t*>(words + index), __ATOMIC_RELAXED);
}

COMMON_RAW_CODE void sleepMs(int milliseconds)
{
    timespec left = {milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    while (::syscall(SYS_nanosleep, &left, &left) != 0)
    {
    }
}

// Ends what the table holds: a start under way (a pid) at once, each group (minus its id) with
// SIGTERM and, after the grace, SIGKILL to what is left of it.
COMMON_RAW_CODE void endHeld(const std::atomic<int32_t>* words, std::size_t places)
{
    const int32_t handedOut = wordAt(words, 0);
    const std::size_t used = handedOut < 0                                  ? 0
                             : static_cast<std::size_t>(handedOut) < places ? static_cast<std::size_t>(handedOut)
                                                                            : places;
    bool terminated = false;
    for (std::size_t place = 1; place <= used; ++place)
    {
        const int32_t held = wordAt(words, place);
        if (held > 0)
        {
            // Before its program ran (it may not have made its group yet).
            ::syscall(SYS_kill, -held, SIGKILL);
            ::syscall(SYS_kill, held, SIGKILL);
        }
        else if (held < 0)
            terminated = ::syscall(SYS_kill, held, SIGTERM) == 0 || terminated;
    }
    if (!terminated)
        return;
    sleepMs(ChildProcess::kGroupGraceMs);
    for (std::size_t place = 1; place <= used; ++place)
    {
        const int32_t held = wordAt(words, place);
        if (held < 0)
            ::syscall(SYS_kill, held, SIGKILL);
    }
}

// The guard's own faults end it rather than loop; every other signal it ignores.
COMMON_RAW_CODE bool isFault(int signal)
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
        return true;
    default:
        return false;
    }
}

// A pid and room for one descriptor, as sendmsg and recvmsg take them. Not to be copied: the
// message points into the object.
struct PidMessage
{
    COMMON_RAW_CODE explicit PidMessage(int32_t initialPid) : pid(initialPid), control(), data(), message()
    {
        data.iov_base = &pid;
        data.iov_len = sizeof(pid);
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
    }
    PidMessage(const PidMessage&) = delete;
    PidMessage& operator=(const PidMessage&) = delete;

    int32_t pid;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    iovec data;
    msghdr message;
};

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

// The guard, in the grandchild of a _Fork of a process that may run many threads: from here on
// system calls only, on memory made before the fork (no allocation, no lock, no sanitizer).
// starter is a pidfd of the starter, channel the guard's end of the socket pair.
[[noreturn]] COMMON_RAW_CODE void guard(int starter, int channel, const std::atomic<int32_t>* words, std::size_t places)
{
    // Out of the starter's session and process group: the terminal's SIGINT and SIGHUP, and a kill
    // of the starter's group, reach the starter alone.
    ::syscall(SYS_setsid);
    for (int signal = 1; signal < NSIG; ++signal)
        if (signal != SIGKILL && signal != SIGSTOP)
            raw::setDisposition(signal, isFault(signal) ? SIG_DFL : SIG_IGN);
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

// Receives the guard's pid and pidfd over channel (close-on-exec). Returns whether both came.
bool receiveGuard(int channel, int32_t& pid, int& pidfd)
{
    PidMessage guard(0);
    ssize_t got = -1;
    while ((got = ::recvmsg(channel, &guard.message, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR)
    {
    }
    pidfd = -1;
    for (cmsghdr* rights = CMSG_FIRSTHDR(&guard.message); rights; rights = CMSG_NXTHDR(&guard.message, rights))
        if (rights->cmsg_level == SOL_SOCKET && rights->cmsg_type == SCM_RIGHTS &&
            rights->cmsg_len == CMSG_LEN(sizeof(int)))
            std::memcpy(&pidfd, CMSG_DATA(rights), sizeof(pidfd));
    pid = guard.pid;
    if (got == static_cast<ssize_t>(sizeof(pid)) && pidfd >= 0 && pid > 0)
        return true;
    if (pidfd >= 0)
        ::close(pidfd);
    return false;
}

} // namespace

StartGuard::StartGuard(std::size_t places) : m_places(places) {}

StartGuard::~StartGuard()
{
    {
        AutoLock guard(m_lock);
        if (m_watch && ::getpid() != m_owner)
        {
            // A copy made by a fork: the watch's thread does not run here, and the guard, its socket
            // and the table stay the starter's.
            (void)m_watch.release();
            return;
        }
        m_stopping = true;
        if (m_watch)
            wakeWatch();
    }
    if (m_watch)
        m_watch->join();
    AutoLock guard(m_lock);
    if (m_channel >= 0)
    {
        // Lets the guard go: it ends what is still held, as when this process ends.
        const char end = 0;
        (void)!::send(m_channel, &end, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    forgetGuard();
    if (m_wake >= 0)
        ::close(m_wake);
    if (m_words)
        ::munmap(m_words, (m_places + 1) * sizeof(std::atomic<int32_t>));
}

StartGuard& StartGuard::instance()
{
    static StartGuard guard;
    return guard;
}

int StartGuard::mapTable()
{
    if (m_words)
        return 0;
    // Pages are paid for as places are used (handed out lowest first), not for the whole table.
    void* memory = ::mmap(nullptr, (m_places + 1) * sizeof(std::atomic<int32_t>), PROT_READ | PROT_WRITE,
                          MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (memory == MAP_FAILED)
        return errno;
    // Zero-filled by the system, which is what an atomic of 0 holds: writing each word would pay for
    // every page.
    m_words = static_cast<std::atomic<int32_t>*>(memory);
    return 0;
}

int StartGuard::reserve(std::size_t& place)
{
    AutoLock guard(m_lock);
    const int mapError = mapTable();
    if (mapError != 0)
        return mapError;
    if (m_guardPidfd < 0)
    {
        const int error = startGuard();
        if (error != 0)
            return error;
    }
    if (!m_free.empty())
    {
        place = m_free.back();
        m_free.pop_back();
        return 0;
    }
    if (m_used == m_places)
        return EAGAIN;
    try
    {
        // Room to give every place handed out back without allocating.
        if (m_free.capacity() <= m_used)
            m_free.reserve(std::max<std::size_t>(m_used + 1, 2 * m_free.capacity()));
    }
    catch (const std::bad_alloc&)
    {
        return ENOMEM;
    }
    place = m_used++;
    m_words[0].store(static_cast<int32_t>(m_used), std::memory_order_relaxed);
    return 0;
}

void StartGuard::hold(std::size_t place, pid_t pgid)
{
    m_words[place + 1].store(-pgid, std::memory_order_relaxed);
}

pid_t* StartGuard::childPidAt(std::size_t place)
{
    return reinterpret_cast<pid_t*>(&m_words[place + 1]);
}

void StartGuard::release(std::size_t place)
{
    m_words[place + 1].store(0, std::memory_order_relaxed);
    AutoLock guard(m_lock);
    // Within the capacity reserved when the place was handed out.
    m_free.push_back(place);
}

int StartGuard::guardPid() const
{
    AutoLock guard(m_lock);
    return m_guardPid;
}

void StartGuard::setNotice(Notice notice)
{
    AutoLock guard(m_lock);
    m_notice = notice;
}

std::size_t StartGuard::heldCount() const
{
    return m_used - m_free.size();
}

int StartGuard::startGuard()
{
    if (!m_watch)
    {
        m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (m_wake < 0)
            return errno;
        std::unique_ptr<OwnedThread> thread(new (std::nothrow) OwnedThread());
        if (!thread)
            return ENOMEM;
        try
        {
            const BlockedSignals blocked;
            thread->start("StartGuardWatch", [this] { watch(); });
        }
        catch (const std::exception&)
        {
            return EAGAIN;
        }
        m_watch = std::move(thread);
    }
    const long starter = ::syscall(SYS_pidfd_open, ::getpid(), 0);
    if (starter < 0)
        return errno;
    int channel[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0)
    {
        const int error = errno;
        ::close(static_cast<int>(starter));
        return error;
    }
    const std::atomic<int32_t>* const words = m_words;
    const std::size_t places = m_places;
    pid_t child = -1;
    int forkError = 0;
    {
        // No handler of this process may run in the children before the guard has set its own.
        const BlockedSignals blocked;
        child = ::_Fork();
        if (child == 0)
        {
            // The guard is the child's child, so that it becomes init's (or a subreaper's): this
            // process has no child of its own to reap or to count for it.
            if (::_Fork() == 0)
                guard(static_cast<int>(starter), channel[1], words, places);
            raw::exitNow(0);
        }
        forkError = errno;
    }
    ::close(static_cast<int>(starter));
    ::close(channel[1]);
    if (child < 0)
    {
        ::close(channel[0]);
        return forkError;
    }
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR)
    {
    }
    int32_t pid = 0;
    int pidfd = -1;
    const char go = 1;
    if (!receiveGuard(channel[0], pid, pidfd) || ::send(channel[0], &go, 1, MSG_NOSIGNAL) != 1)
    {
        // A guard that never sent itself, or that cannot hear the answer, ends by itself as the
        // socket closes; one that got this far is ended through its pidfd.
        if (pidfd >= 0)
        {
            ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
            ::close(pidfd);
        }
        ::close(channel[0]);
        return EAGAIN;
    }
    m_owner = ::getpid();
    m_guardPid = pid;
    m_guardPidfd = pidfd;
    m_channel = channel[0];
    wakeWatch();
    return 0;
}

void StartGuard::forgetGuard()
{
    if (m_guardPidfd >= 0)
        ::close(m_guardPidfd);
    if (m_channel >= 0)
        ::close(m_channel);
    m_guardPidfd = -1;
    m_channel = -1;
    m_guardPid = 0;
}

void StartGuard::wakeWatch()
{
    const uint64_t one = 1;
    (void)!::write(m_wake, &one, sizeof(one));
}

void StartGuard::watch()
{
    for (;;)
    {
        pollfd ready[2] = {{-1, POLLIN, 0}, {-1, POLLIN, 0}};
        {
            AutoLock guard(m_lock);
            if (m_stopping)
                return;
            ready[0].fd = m_wake;
            // -1 while none runs: poll passes it by.
            ready[1].fd = m_guardPidfd;
        }
        if (::poll(ready, 2, -1) < 0)
            continue;
        if (ready[0].revents != 0)
        {
            uint64_t wakes = 0;
            (void)!::read(ready[0].fd, &wakes, sizeof(wakes));
        }
        if (ready[1].revents != 0)
            replaceLostGuard(ready[1].fd);
    }
}

void StartGuard::replaceLostGuard(int lostPidfd)
{
    std::string line;
    Notice notice = nullptr;
    {
        AutoLock guard(m_lock);
        // Only this thread and a reserve that finds none running change the guard.
        if (m_stopping || m_guardPidfd != lostPidfd)
            return;
        const int lost = m_guardPid;
        forgetGuard();
        const int error = startGuard();
        notice = m_notice;
        if (!notice)
            return;
        try
        {
            line = "the start guard (process " + std::to_string(lost) + ") has ended; " +
                   (error == 0 ? "process " + std::to_string(m_guardPid) + " guards the " +
                                     std::to_string(heldCount()) + " programs held now"
                               : "no new one could be started (" + std::generic_category().message(error) +
                                     "): the programs held now are unguarded until a start starts one");
        }
        catch (const std::bad_alloc&)
        {
            return;
        }
    }
    notice(line);
}

} // namespace Common
