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
            // A copy made by a fork: the watch's thread does not run here, and the guards, their
            // sockets and the table stay the starter's.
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
    for (Guard& running : m_guards)
    {
        if (running.channel >= 0)
        {
            // Lets the guard go: it ends what is still held, as when this process ends.
            const char end = 0;
            (void)!::send(running.channel, &end, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        forgetGuard(running);
    }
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
    m_owner = ::getpid();
    return 0;
}

int StartGuard::reserve(std::size_t& place)
{
    std::string lines[kGuards];
    Notice notice = nullptr;
    int error = 0;
    {
        AutoLock guard(m_lock);
        error = mapTable();
        if (error == 0)
            error = keepGuardRunning(lines, notice);
        if (error == 0)
            error = takePlace(place);
        if (error == 0)
            askForSpare();
    }
    for (const std::string& line : lines)
        if (notice && !line.empty())
            notice(line);
    return error;
}

void StartGuard::keepGuarded()
{
    std::string lines[kGuards];
    Notice notice = nullptr;
    {
        AutoLock guard(m_lock);
        // Nothing held yet: the first reserve starts the guards.
        if (!m_words)
            return;
        if (keepGuardRunning(lines, notice) == 0)
            askForSpare();
    }
    for (const std::string& line : lines)
        if (notice && !line.empty())
            notice(line);
}

void StartGuard::askForSpare()
{
    // The other guard runs: the watch starts a second one, and no start or hand-over waits for it.
    // Asked again at each start and hand-over while it is missing, so a failed try is tried again.
    if (!m_launching && runningCount() < kGuards)
        wakeWatch();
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

void StartGuard::forgetEnded(int (&ended)[kGuards])
{
    // A pidfd is readable once its process has ended: one poll that does not wait, so that the
    // first start or hand-over after a guard's end sees it, whoever notices first.
    pollfd ends[kGuards];
    for (std::size_t i = 0; i < kGuards; ++i)
    {
        ended[i] = 0;
        // -1 while none runs there: poll passes it by.
        ends[i] = {m_guards[i].pidfd, POLLIN, 0};
    }
    if (::poll(ends, kGuards, 0) <= 0)
        return;
    for (std::size_t i = 0; i < kGuards; ++i)
        if (ends[i].revents != 0)
        {
            ended[i] = m_guards[i].pid;
            forgetGuard(m_guards[i]);
        }
}

std::size_t StartGuard::runningCount() const
{
    return static_cast<std::size_t>(
        std::count_if(std::begin(m_guards), std::end(m_guards), [](const Guard& guard) { return guard.pidfd >= 0; }));
}

int StartGuard::keepGuardRunning(std::string (&lines)[kGuards], Notice& notice)
{
    int ended[kGuards] = {};
    forgetEnded(ended);
    int error = 0;
    if (runningCount() == 0)
    {
        // The first start, or both guards have ended: none goes ahead of new ones.
        error = startWatch();
        for (Guard& spare : m_guards)
            if (error == 0)
                error = launchGuard(spare);
        if (runningCount() > 0)
            error = 0;
        if (error == 0)
            wakeWatch();
    }
    notice = m_notice;
    if (!notice)
        return error;
    const auto guarding =
        std::find_if(std::begin(m_guards), std::end(m_guards), [](const Guard& guard) { return guard.pidfd >= 0; });
    for (std::size_t i = 0; i < kGuards; ++i)
    {
        if (ended[i] == 0)
            continue;
        try
        {
            lines[i] = "the start guard (process " + std::to_string(ended[i]) + ") has ended; " +
                       (guarding != std::end(m_guards)
                            ? "process " + std::to_string(guarding->pid) + " guards the " +
                                  std::to_string(heldCount()) + " programs held now"
                            : "no new one could be started (" + std::generic_category().message(error) +
                                  "): the programs held now are unguarded until a start starts one");
        }
        catch (const std::bad_alloc&)
        {
            lines[i].clear();
        }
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

std::vector<int> StartGuard::guardPids() const
{
    AutoLock guard(m_lock);
    std::vector<int> pids;
    for (const Guard& running : m_guards)
        if (running.pidfd >= 0)
            pids.push_back(running.pid);
    return pids;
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

int StartGuard::startWatch()
{
    if (m_watch)
        return 0;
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
    return 0;
}

int StartGuard::launchGuard(Guard& guard)
{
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
    std::atomic<int32_t>* const words = m_words;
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
        Guard failed;
        failed.pidfd = pidfd;
        failed.channel = channel[0];
        dismissGuard(failed);
        return EAGAIN;
    }
    guard.pid = pid;
    guard.pidfd = pidfd;
    guard.channel = channel[0];
    return 0;
}

void StartGuard::forgetGuard(Guard& guard)
{
    if (guard.pidfd >= 0)
        ::close(guard.pidfd);
    if (guard.channel >= 0)
        ::close(guard.channel);
    guard = Guard();
}

void StartGuard::dismissGuard(Guard& guard)
{
    if (guard.pidfd >= 0)
        ::syscall(SYS_pidfd_send_signal, guard.pidfd, SIGKILL, nullptr, 0);
    forgetGuard(guard);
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
        pollfd ready[1 + kGuards] = {};
        {
            AutoLock guard(m_lock);
            if (m_stopping)
                return;
            ready[0] = {m_wake, POLLIN, 0};
            for (std::size_t i = 0; i < kGuards; ++i)
                // -1 while none runs there: poll passes it by.
                ready[1 + i] = {m_guards[i].pidfd, POLLIN, 0};
        }
        if (::poll(ready, 1 + kGuards, -1) < 0)
            continue;
        if (ready[0].revents != 0)
        {
            uint64_t wakes = 0;
            (void)!::read(ready[0].fd, &wakes, sizeof(wakes));
        }
        tendGuards();
    }
}

void StartGuard::tendGuards()
{
    std::string lines[kGuards];
    Notice notice = nullptr;
    bool launch = false;
    {
        AutoLock guard(m_lock);
        if (m_stopping)
            return;
        // Reported already by a start or hand-over that noticed first, or by nobody yet.
        keepGuardRunning(lines, notice);
        launch = !m_launching && runningCount() > 0 && runningCount() < kGuards;
        m_launching = launch;
    }
    for (const std::string& line : lines)
        if (notice && !line.empty())
            notice(line);
    if (!launch)
        return;
    // With no lock held: starts and hand-overs go on during the forks, guarded by the other guard.
    Guard spare;
    const int error = launchGuard(spare);
    AutoLock guard(m_lock);
    m_launching = false;
    if (error != 0)
        // Tried again at the next start or hand-over, which wakes the watch.
        return;
    Guard* const free =
        std::find_if(std::begin(m_guards), std::end(m_guards), [](const Guard& slot) { return slot.pidfd < 0; });
    if (free == std::end(m_guards))
        // Both ended and were replaced by a start meanwhile.
        dismissGuard(spare);
    else
        *free = spare;
}

} // namespace Common
