#include "Common/ChildReaper.h"

#include "Common/StartGuard.h"

#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <stdexcept>

// glibc's own name of clone: a sanitizer's wrapper of clone takes a clone that shares memory for a
// thread of its own, and the held child below runs nothing of a sanitizer's.
extern "C" int __clone(int (*function)(void*), void* stack, int flags, void* argument, ...);

namespace Common {

namespace {

constexpr int kEventsPerWait = 64;

// Blocks every signal on the calling thread for its own lifetime; a thread started meanwhile keeps
// that mask.
class BlockedSignals
{
public:
    BlockedSignals()
    {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &m_previous);
    }
    ~BlockedSignals() { pthread_sigmask(SIG_SETMASK, &m_previous, nullptr); }
    BlockedSignals(const BlockedSignals&) = delete;
    BlockedSignals& operator=(const BlockedSignals&) = delete;

private:
    sigset_t m_previous;
};

// A held child between its creation and its exec. It runs on the stack and in the memory of the
// reaper's thread, which waits meanwhile: system calls only, nothing instrumented, nothing that
// touches the thread's state but errno.
struct HeldExec
{
    const char* path;
    char* const* argv;
    char* const* envp;
    sigset_t mask; // the caller's
    int error;     // the exec's, when it fails
};

__attribute__((no_sanitize("address", "thread", "undefined"))) int execHeld(void* argument)
{
    HeldExec& exec = *static_cast<HeldExec*>(argument);
    // First of all a session, and so a group, of its own: from then on the terminal's signals pass
    // it by, and only its starter signals it, with SIGKILL, so that no handler of the starter's can
    // run here once the caller's mask is set, just before the exec.
    if (::syscall(SYS_setsid) < 0 || ::syscall(SYS_close_range, 3, ~0U, 0) != 0 ||
        ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &exec.mask, nullptr, _NSIG / 8) != 0)
    {
        exec.error = errno;
        ::syscall(SYS_exit, 127);
    }
    ::syscall(SYS_execve, exec.path, exec.argv, exec.envp);
    exec.error = errno;
    ::syscall(SYS_exit, 127);
    return 127;
}

// Starts a held child as posix_spawn would with the attributes' signal mask, a session of its own and
// every descriptor from 3 closed (what ProcessFactory asks of every start): by a clone that shares
// this process's memory and waits for the exec, as posix_spawn's does, and that the system enters
// in the start guard's table (at childPid) when it makes the child, before the child runs. So a
// starter killed during a start, which lasts until the program's exec, leaves no program behind.
// Returns an error number; a child whose exec failed has been reaped. On the reaper's thread, whose
// signals are all blocked until the child sets the caller's mask.
int spawnHeld(pid_t* pid, const char* path, const posix_spawnattr_t* attributes, char* const argv[], char* const envp[],
              pid_t* childPid)
{
    HeldExec exec{path, argv, envp, {}, 0};
    posix_spawnattr_getsigmask(attributes, &exec.mask);
    // The child's stack: part of this thread's, which it does not use while the child runs.
    alignas(16) char stack[32 * 1024];
    const int child =
        ::__clone(&execHeld, stack + sizeof(stack), CLONE_VM | CLONE_VFORK | CLONE_PARENT_SETTID | SIGCHLD, &exec,
                  childPid, nullptr, nullptr);
    if (child < 0)
        return errno;
    if (exec.error != 0)
    {
        // Out of the table before the pid is given up.
        *childPid = 0;
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR)
        {
        }
        return exec.error;
    }
    *pid = child;
    return 0;
}

} // namespace

// One start, from its caller to the reaper's thread and back. Lives on the caller's stack; the
// thread touches it only until it has set done.
struct ChildReaper::Start
{
    const char* path;
    const posix_spawn_file_actions_t* fileActions;
    const posix_spawnattr_t* attributes;
    char* const* argv;
    char* const* envp;
    // Made and held by the caller; the thread takes its own reference while it watches the child.
    ChildProcess* child;
    // Written by the thread before done; read by the caller once it sees done.
    int error = 0;
    // Under the reaper's lock.
    bool done = false;
};

ChildReaper::ChildReaper(SpawnFunction spawnFunction) : m_spawnFunction(spawnFunction) {}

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

int ChildReaper::spawn(const char* path, const posix_spawn_file_actions_t* fileActions,
                       const posix_spawnattr_t* attributes, char* const argv[], char* const envp[],
                       const SmartPtr<ChildProcess>& child)
{
    Start start{path, fileActions, attributes, argv, envp, child.get()};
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

int ChildReaper::spawnAndWatch(const Start& start, int epoll, Watched& watched) const
{
    ChildProcess& child = *start.child;
    pid_t pid = 0;
    const long place = child.guardPlace();
    pid_t* const heldPid =
        place != ChildProcess::kNotHeld ? StartGuard::instance().childPidAt(static_cast<std::size_t>(place)) : nullptr;
    const int error =
        heldPid ? spawnHeld(&pid, start.path, start.attributes, start.argv, start.envp, heldPid)
                : m_spawnFunction(&pid, start.path, start.fileActions, start.attributes, start.argv, start.envp);
    if (error != 0)
        return error;
    const long pidfd = ::syscall(SYS_pidfd_open, pid, 0);
    if (pidfd < 0)
    {
        const int openError = errno;
        // SIGCHLD is ignored and the system has reaped the child already.
        if (openError == ESRCH)
        {
            child.started(pid, -1, true);
            return 0;
        }
        // A child that cannot be watched must not run unreaped. pidfd_open has just seen it alive,
        // so the pid is still its own, and so is the group of that number, if it has made one (a
        // held child has).
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        if (heldPid)
            *heldPid = 0;
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR)
        {
        }
        return openError;
    }
    const int fd = static_cast<int>(pidfd);
    child.started(pid, fd, false);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    if (::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) != 0)
    {
        const int addError = errno;
        child.sendKill();
        child.reap(true);
        return addError;
    }
    watched.emplace(fd, SmartPtr<ChildProcess>(&child));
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
    epoll_event events[kEventsPerWait];
    for (;;)
    {
        const int count = ::epoll_wait(epoll, events, kEventsPerWait, -1);
        for (int i = 0; i < count; ++i)
        {
            const int fd = events[i].data.fd;
            if (fd == wakeUp)
            {
                uint64_t wakes = 0;
                (void)!::read(wakeUp, &wakes, sizeof(wakes));
                continue;
            }
            // A pidfd is readable once its child has ended: reap it, which closes the descriptor.
            const Watched::iterator ended = watched.find(fd);
            if (ended == watched.end())
                continue;
            ::epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
            ended->second->reap(true);
            watched.erase(ended);
        }

        std::deque<Start*> starts;
        {
            AutoLock guard(m_lock);
            if (m_stopping)
                break;
            starts.swap(m_starts);
        }
        for (Start* start : starts)
            start->error = spawnAndWatch(*start, epoll, watched);

        AutoLock guard(m_lock);
        for (Start* start : starts)
            start->done = true;
        if (!starts.empty())
            m_startsDone.Broadcast();
        if (m_stopping)
            break;
        if (watched.empty() && m_starts.empty())
        {
            closeDescriptors();
            m_running = false;
            return;
        }
    }

    // Stopped: reap what has ended, let the rest run.
    for (const auto& child : watched)
        child.second->reap(false);
    watched.clear();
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
