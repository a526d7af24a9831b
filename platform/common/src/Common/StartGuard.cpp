#include "Common/StartGuard.h"

#include "Common/BlockedSignals.h"
#include "Common/ChildWait.h"
#include "Common/RawSystemCalls.h"
#include "Common/StartGuardBody.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>
#include <system_error>

namespace Common {

namespace {

// Receives the guard's pid and pidfd over channel (close-on-exec). Returns whether both came.
bool receiveGuard(int channel, int32_t& pid, int& pidfd)
{
    startguard::PidMessage guard(0);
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
    std::string line;
    Notice notice = nullptr;
    int error = 0;
    {
        AutoLock guard(m_lock);
        error = mapTable();
        if (error == 0)
            error = keepGuardRunning(line, notice);
        if (error == 0)
            error = takePlace(place);
    }
    if (notice && !line.empty())
        notice(line);
    return error;
}

void StartGuard::keepGuarded()
{
    std::string line;
    Notice notice = nullptr;
    {
        AutoLock guard(m_lock);
        // Nothing held yet: the first reserve starts the guard.
        if (!m_words)
            return;
        keepGuardRunning(line, notice);
    }
    if (notice && !line.empty())
        notice(line);
}

int StartGuard::takePlace(std::size_t& place)
{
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

int StartGuard::keepGuardRunning(std::string& line, Notice& notice)
{
    if (m_guardPidfd < 0)
        return startGuard();
    // A pidfd is readable once its process has ended: one poll that does not wait, so that the
    // first start or hand-over after a guard's end replaces it, whoever notices first.
    pollfd guardEnd = {m_guardPidfd, POLLIN, 0};
    if (::poll(&guardEnd, 1, 0) != 1)
        return 0;
    return replaceGuard(line, notice);
}

int StartGuard::replaceGuard(std::string& line, Notice& notice)
{
    const int lost = m_guardPid;
    forgetGuard();
    const int error = startGuard();
    notice = m_notice;
    if (!notice)
        return error;
    try
    {
        line = "the start guard (process " + std::to_string(lost) + ") has ended; " +
               (error == 0 ? "process " + std::to_string(m_guardPid) + " guards the " + std::to_string(heldCount()) +
                                 " programs held now"
                           : "no new one could be started (" + std::generic_category().message(error) +
                                 "): the programs held now are unguarded until a start starts one");
    }
    catch (const std::bad_alloc&)
    {
        line.clear();
    }
    return error;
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
                startguard::runGuard(static_cast<int>(starter), channel[1], words, places);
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
    siginfo_t info{};
    waitForChild(P_PID, static_cast<id_t>(child), WEXITED, info);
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
        // Replaced already by a start or hand-over that noticed first, or stopping.
        if (m_stopping || m_guardPidfd != lostPidfd)
            return;
        replaceGuard(line, notice);
    }
    if (notice && !line.empty())
        notice(line);
}

} // namespace Common
