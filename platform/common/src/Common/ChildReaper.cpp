#include "Common/ChildReaper.h"

#include "Common/BlockedSignals.h"
#include "Common/ChildWait.h"
#include "Common/RawSystemCalls.h"
#include "Common/StartGuard.h"

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <utility>

namespace Common {

namespace {

constexpr int kEventsPerWait = 64;

int64_t steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A child between its creation and its exec, and what it reports back. It runs on the stack and in
// the memory of the reaper's thread, which waits meanwhile.
struct ChildStart
{
    const ChildReaper::Program* program;
    const ChildReaper::StartHooks* hooks;
    // This process's pid, for a held child: it ends when the thread that made it does (the
    // parent-death signal); 0 for another child, which may outlive this process.
    pid_t heldBy;
    int error; // why the program did not run
};

[[noreturn]] COMMON_RAW_CODE void giveUp(ChildStart& start)
{
    start.error = errno;
    raw::exitNow(127);
}

// The child: system calls only, nothing instrumented, nothing that touches the thread's state but
// errno.
COMMON_RAW_CODE int runProgram(void* argument)
{
    ChildStart& start = *static_cast<ChildStart*>(argument);
    if (start.hooks->inChild)
        start.hooks->inChild();
    if (start.heldBy != 0)
    {
        // SIGKILL from the system when the reaper's thread ends, which outlives its children but for
        // this process's end or its reapers' stop: the program's leader ends then even when the
        // start guards are killed with this process. Kept through the exec, but not through that of
        // a set-user-ID program or a change of the program's user.
        if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0)
            giveUp(start);
        // This process ended before the signal was set: nobody would see this child's start.
        if (::syscall(SYS_getppid) != start.heldBy)
            raw::exitNow(127);
    }
    // A session, and so a group, of its own: the terminal's signals, and a signal to this process's
    // group, pass it by.
    if (::syscall(SYS_setsid) < 0)
        giveUp(start);
    // Every disposition the default before any signal gets through: a handler of this process must
    // never run here, in its memory, and no program expects a signal ignored (SIGPIPE).
    raw::setEveryDisposition();
    long* const closes = start.hooks->closesWithoutCloseRange;
    const long closed = raw::closeRange(3, ~0U, closes != nullptr);
    if (closes)
        *closes = closed;
    if (raw::setSignalMask(0) != 0)
        giveUp(start);
    ::syscall(SYS_execve, start.program->path, start.program->argv, start.program->envp);
    giveUp(start);
}

void reapNow(pid_t pid)
{
    siginfo_t info{};
    waitForChild(P_PID, static_cast<id_t>(pid), WEXITED, info);
}

// Makes the child that runs program and waits until it has (or could not); a held one ends with
// this thread. slot receives the child's pid from the system before the child runs. Returns an error
// number; a child that could not run the program has been reaped, slot emptied first. On the
// reaper's thread, whose signals are all blocked, so the child's are too.
int startChild(const ChildReaper::Program& program, const ChildReaper::StartHooks& hooks, bool held, pid_t* slot,
               pid_t& pid)
{
    ChildStart start = {&program, &hooks, held ? ::getpid() : 0, 0};
    // The child's stack: part of this thread's, which it does not use while the child runs.
    alignas(16) char stack[32 * 1024];
    const int child = ::__clone(&runProgram, stack + sizeof(stack),
                                CLONE_VM | CLONE_VFORK | CLONE_PARENT_SETTID | SIGCHLD, &start, slot, nullptr, nullptr);
    if (child < 0)
        return errno;
    if (start.error != 0)
    {
        *slot = 0;
        reapNow(child);
        return start.error;
    }
    pid = child;
    return 0;
}

} // namespace

// One start, from its caller to the reaper's thread and back. Lives on the caller's stack; the
// thread touches it only until it has set done.
struct ChildReaper::Start
{
    const Program& program;
    // Made and held by the caller; the thread takes its own reference while it watches the child.
    ChildProcess* child;
    // Written by the thread before done; read by the caller once it sees done.
    int error = 0;
    std::exception_ptr failure;
    // Under the reaper's lock.
    bool done = false;
};

ChildReaper::ChildReaper(const StartHooks& hooks) : m_hooks(hooks) {}

ChildReaper::~ChildReaper()
{
    {
        AutoLock guard(m_lock);
        m_stopping = true;
        if (m_running)
            wake();
    }
    m_thread.join();
}

int ChildReaper::start(const Program& program, const SmartPtr<ChildProcess>& child)
{
    Start start{program, child.get(), 0, nullptr, false};
    {
        AutoLock guard(m_lock);
        m_starts.push_back(&start);
        const int error = startThread();
        if (error != 0)
        {
            m_starts.pop_back();
            return error;
        }
        wake();
        while (!start.done)
            m_startsDone.Wait();
    }
    if (start.failure)
        std::rethrow_exception(start.failure);
    return start.error;
}

int ChildReaper::startThread()
{
    if (m_running)
        return 0;
    // A run that ended when idle has released the lock for the last time: joining it is short.
    m_thread.join();
    m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
    m_wakeUp = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = m_wakeUp;
    if (m_epoll < 0 || m_wakeUp < 0 || ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wakeUp, &event) != 0)
    {
        const int error = errno;
        closeDescriptors();
        return error;
    }
    try
    {
        const BlockedSignals blocked;
        m_thread.start("ChildReaper", [this] { run(); });
    }
    catch (const std::runtime_error&)
    {
        closeDescriptors();
        return EAGAIN;
    }
    m_running = true;
    return 0;
}

int ChildReaper::startAndWatch(const Start& start, int epoll, Watched& watched) const
{
    ChildProcess& child = *start.child;
    // Made first, so that nothing after the child's start can fail for want of memory.
    Watched spare;
    Watched::node_type entry = spare.extract(spare.emplace(-1, SmartPtr<ChildProcess>(&child)).first);
    if (m_hooks.beforeStart)
        m_hooks.beforeStart(*this);
    const long place = child.guardPlace();
    pid_t ownSlot = 0;
    pid_t* const slot =
        place != ChildProcess::kNotHeld ? StartGuard::instance().childPidAt(static_cast<std::size_t>(place)) : &ownSlot;
    pid_t pid = 0;
    int error = startChild(start.program, m_hooks, place != ChildProcess::kNotHeld, slot, pid);
    if (error != 0)
        return error;
    long pidfd = ::syscall(SYS_pidfd_open, pid, 0);
    siginfo_t info{};
    if (pidfd >= 0 && waitForPidfd(static_cast<int>(pidfd), WEXITED | WNOWAIT | WNOHANG, info) != 0)
    {
        // Not a child of this process's: SIGCHLD is ignored, the system reaped the child at once,
        // and the descriptor names whatever took its pid since.
        ::close(static_cast<int>(pidfd));
        pidfd = -1;
        errno = ESRCH;
    }
    if (pidfd < 0 && errno == ESRCH)
    {
        // Reaped by the system already: nothing of it is this process's to signal.
        child.started(pid, -1);
        child.ended();
        return 0;
    }
    if (pidfd < 0)
    {
        error = errno;
        // A child that cannot be watched must not run unreaped: it is killed while it is this
        // process's child, and its group (which it leads once it has run its program) once it shows
        // as ended and unreaped, when the group's id is provably its own.
        if (waitForChild(P_PID, static_cast<id_t>(pid), WEXITED | WNOWAIT | WNOHANG, info) == 0)
        {
            ::kill(pid, SIGKILL);
            if (waitForChild(P_PID, static_cast<id_t>(pid), WEXITED | WNOWAIT, info) == 0)
                ::kill(-pid, SIGKILL);
        }
        *slot = 0;
        reapNow(pid);
        return error;
    }
    const int fd = static_cast<int>(pidfd);
    child.started(pid, fd);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    if (::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) != 0)
    {
        error = errno;
        child.sendKill();
        child.finish();
        return error;
    }
    entry.key() = fd;
    watched.insert(std::move(entry));
    return 0;
}

void ChildReaper::run()
{
    int epoll = -1;
    int wakeUp = -1;
    {
        AutoLock guard(m_lock);
        epoll = m_epoll;
        wakeUp = m_wakeUp;
    }
    Watched watched;
    Ending ending;
    epoll_event events[kEventsPerWait];
    for (;;)
    {
        int waitMs = -1;
        if (!ending.empty())
            waitMs = static_cast<int>(std::max<int64_t>(0, ending.begin()->first - steadyMs()));
        const int count = ::epoll_wait(epoll, events, kEventsPerWait, waitMs);
        for (int i = 0; i < count; ++i)
        {
            const int fd = events[i].data.fd;
            if (fd == wakeUp)
            {
                uint64_t wakes = 0;
                (void)!::read(wakeUp, &wakes, sizeof(wakes));
                continue;
            }
            // A pidfd is readable once its child has ended.
            const Watched::iterator found = watched.find(fd);
            if (found == watched.end())
                continue;
            ::epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
            Watched::node_type entry = watched.extract(found);
            const int graceMs = entry.mapped()->ended();
            if (graceMs > 0)
            {
                entry.key() = steadyMs() + graceMs;
                ending.insert(std::move(entry));
            }
        }
        const int64_t now = steadyMs();
        while (!ending.empty() && ending.begin()->first <= now)
        {
            ending.begin()->second->finish();
            ending.erase(ending.begin());
        }

        std::deque<Start*> starts;
        {
            AutoLock guard(m_lock);
            if (m_stopping)
                break;
            starts.swap(m_starts);
        }
        for (Start* start : starts)
        {
            try
            {
                start->error = startAndWatch(*start, epoll, watched);
            }
            catch (...)
            {
                start->failure = std::current_exception();
            }
        }

        AutoLock guard(m_lock);
        for (Start* start : starts)
            start->done = true;
        if (!starts.empty())
            m_startsDone.Broadcast();
        if (m_stopping)
            break;
        if (watched.empty() && ending.empty() && m_starts.empty())
        {
            closeDescriptors();
            m_running = false;
            return;
        }
    }

    // Stopped: what has ended is reaped, its group ended now; what runs is left to run.
    for (const auto& child : watched)
    {
        pollfd end = {static_cast<int>(child.first), POLLIN, 0};
        if (::poll(&end, 1, 0) == 1)
        {
            child.second->ended();
            child.second->finish();
        }
    }
    watched.clear();
    for (const auto& child : ending)
        child.second->finish();
    ending.clear();
    AutoLock guard(m_lock);
    failStarts(ECANCELED);
    closeDescriptors();
    m_running = false;
}

void ChildReaper::wake()
{
    const uint64_t one = 1;
    (void)!::write(m_wakeUp, &one, sizeof(one));
}

void ChildReaper::failStarts(int error)
{
    for (Start* start : m_starts)
    {
        start->error = error;
        start->done = true;
    }
    m_starts.clear();
    m_startsDone.Broadcast();
}

void ChildReaper::closeDescriptors()
{
    if (m_epoll >= 0)
        ::close(m_epoll);
    if (m_wakeUp >= 0)
        ::close(m_wakeUp);
    m_epoll = -1;
    m_wakeUp = -1;
}

} // namespace Common
