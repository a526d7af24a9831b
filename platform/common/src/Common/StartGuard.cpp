#include "Common/StartGuard.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

namespace Common {

namespace {

// The guard reads the table from a process of its own: only atomics that need no lock work across
// processes.
static_assert(std::atomic<int32_t>::is_always_lock_free, "the shared table needs lock-free places");
static_assert(sizeof(std::atomic<int32_t>) == sizeof(int32_t) && sizeof(pid_t) == sizeof(int32_t),
              "a place is a plain group id, which the system may write as a pid");

// A group still held, and its leader, which may not have made it yet.
void endHeld(int32_t group)
{
    ::kill(-group, SIGKILL);
    ::kill(group, SIGKILL);
}

// Whether process pid runs (is neither gone nor a zombie), and since when (clock ticks since boot).
bool runningSince(int pid, unsigned long long& start)
{
    char path[32];
    std::snprintf(path, sizeof(path), "/proc/%d/stat", pid);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char text[1024];
    const ssize_t length = ::read(fd, text, sizeof(text) - 1);
    ::close(fd);
    if (length <= 0)
        return false;
    text[length] = '\0';
    // "pid (name) state ...": the name may hold anything, and ends at the last ')'. The start time
    // is the 22nd field, the 19th after the state.
    const char* fields = std::strrchr(text, ')');
    char state = 0;
    if (!fields ||
        std::sscanf(fields + 1, " %c %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu",
                    &state, &start) != 2)
        return false;
    return state != 'Z' && state != 'X';
}

// The guard's own faults end it rather than loop; every other signal it ignores.
bool isFault(int signal)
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

// Closes the descriptors from first to last (both included); nothing when last < first.
void closeRange(unsigned first, unsigned last)
{
    if (last < first || ::close_range(first, last, 0) == 0)
        return;
    rlimit open{};
    ::getrlimit(RLIMIT_NOFILE, &open);
    for (rlim_t fd = first; fd <= last && fd < open.rlim_cur; ++fd)
        ::close(static_cast<int>(fd));
}

// The guard, in the grandchild of a fork of a process that may run many threads: from here on only
// async-signal-safe calls, on memory made before the fork (no allocation, no lock). starter is a
// process descriptor of the starter; report the pipe on which the starter waits for the guard's pid
// and then for the pipe's end, which tells it that the guard holds nothing else any more.
[[noreturn]] void guard(int starter, int report, const std::atomic<int32_t>* table, std::size_t places)
{
    // Out of the starter's session and process group: the terminal's SIGINT and SIGHUP, and a kill
    // of the starter's group, reach the starter alone.
    ::setsid();
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    for (int signal = 1; signal < NSIG; ++signal)
    {
        action.sa_handler = isFault(signal) ? SIG_DFL : SIG_IGN;
        ::sigaction(signal, &action, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::prctl(PR_SET_NAME, "StartGuard", 0, 0, 0);
    // Nothing of the starter's but its process descriptor: its listening sockets and connections
    // must close when it ends, and whoever reads its output must see the end of it.
    const unsigned low = static_cast<unsigned>(starter < report ? starter : report);
    const unsigned high = static_cast<unsigned>(starter < report ? report : starter);
    if (low > 0)
        closeRange(0, low - 1);
    closeRange(low + 1, high - 1);
    closeRange(high + 1, ~0U);
    const int32_t self = ::getpid();
    (void)!::write(report, &self, sizeof(self));
    ::close(report);
    // The descriptor becomes readable once the starter's last thread has ended.
    pollfd ended = {starter, POLLIN, 0};
    while (::poll(&ended, 1, -1) != 1)
    {
        // The starter may live on: give up without ending anything; its next reserve sees that.
        if (errno != EINTR && errno != EAGAIN && errno != ENOMEM)
            ::_exit(1);
    }
    for (std::size_t place = 0; place < places; ++place)
    {
        const int32_t group = table[place].load(std::memory_order_relaxed);
        if (group > 0)
            endHeld(group);
    }
    ::_exit(0);
}

} // namespace

StartGuard::StartGuard(std::size_t places) : m_places(places) {}

StartGuard::~StartGuard()
{
    if (!m_table)
        return;
    // A group still held has outlived the reaper of its program (the library unloads): it ends with
    // its starter now, as it would when this process ends.
    for (std::size_t place = 0; place < m_places; ++place)
    {
        const int32_t group = m_table[place].load(std::memory_order_relaxed);
        if (group > 0)
            endHeld(group);
    }
    {
        AutoLock guard(m_lock);
        if (guardRuns())
            ::kill(m_guardPid, SIGKILL);
    }
    ::munmap(m_table, m_places * sizeof(std::atomic<int32_t>));
}

StartGuard& StartGuard::instance()
{
    static StartGuard guard;
    return guard;
}

int StartGuard::reserve(std::size_t& place)
{
    AutoLock guard(m_lock);
    if (!m_table)
    {
        m_free.reserve(m_places);
        void* memory = ::mmap(nullptr, m_places * sizeof(std::atomic<int32_t>), PROT_READ | PROT_WRITE,
                              MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED)
            return errno;
        m_table = static_cast<std::atomic<int32_t>*>(memory);
        for (std::size_t i = 0; i < m_places; ++i)
            new (&m_table[i]) std::atomic<int32_t>(0);
        // Places are handed out lowest first.
        for (std::size_t i = m_places; i > 0; --i)
            m_free.push_back(i - 1);
    }
    if (m_free.empty())
        return EAGAIN;
    if (!guardRuns())
    {
        const int error = startGuard();
        if (error != 0)
            return error;
    }
    place = m_free.back();
    m_free.pop_back();
    return 0;
}

void StartGuard::hold(std::size_t place, int pgid)
{
    m_table[place].store(pgid, std::memory_order_relaxed);
}

pid_t* StartGuard::childPidAt(std::size_t place)
{
    return reinterpret_cast<pid_t*>(&m_table[place]);
}

void StartGuard::release(std::size_t place)
{
    m_table[place].store(0, std::memory_order_relaxed);
    AutoLock guard(m_lock);
    // Within the capacity reserved at the first reserve: no allocation.
    m_free.push_back(place);
}

int StartGuard::guardPid() const
{
    AutoLock guard(m_lock);
    return m_guardPid;
}

bool StartGuard::guardRuns()
{
    if (m_guardPid == 0)
        return false;
    unsigned long long start = 0;
    if (runningSince(m_guardPid, start) && start == m_guardStart)
        return true;
    m_guardPid = 0;
    return false;
}

int StartGuard::startGuard()
{
    const long starter = ::syscall(SYS_pidfd_open, ::getpid(), 0);
    if (starter < 0)
        return errno;
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
    {
        const int error = errno;
        ::close(static_cast<int>(starter));
        return error;
    }
    std::atomic<int32_t>* const table = m_table;
    const std::size_t places = m_places;
    // No handler of this process may run in the children before the guard has set its own.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t child = ::fork();
    if (child == 0)
    {
        // The guard is the child's child, so that it becomes init's (or a subreaper's): this process
        // has no child of its own to reap or to count for it.
        if (::_Fork() == 0)
            guard(static_cast<int>(starter), report[1], table, places);
        ::_exit(0);
    }
    const int forkError = errno;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::close(static_cast<int>(starter));
    ::close(report[1]);
    if (child < 0)
    {
        ::close(report[0]);
        return forkError;
    }
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR)
    {
    }
    // The guard's pid, then the pipe's end: the guard has closed everything but its watch. The end
    // alone: it never got that far.
    int32_t pid = 0;
    std::size_t got = 0;
    for (;;)
    {
        char more = 0;
        const bool whole = got == sizeof(pid);
        const ssize_t n =
            ::read(report[0], whole ? &more : reinterpret_cast<char*>(&pid) + got, whole ? 1 : sizeof(pid) - got);
        if (n > 0 && !whole)
            got += static_cast<std::size_t>(n);
        else if (n == 0 || (n < 0 && errno != EINTR))
            break;
    }
    ::close(report[0]);
    unsigned long long start = 0;
    if (got != sizeof(pid) || !runningSince(pid, start))
        return EAGAIN;
    m_guardPid = pid;
    m_guardStart = start;
    return 0;
}

} // namespace Common
