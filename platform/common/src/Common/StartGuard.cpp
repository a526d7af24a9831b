#include "Common/StartGuard.h"

#include "Common/BlockedSignals.h"
#include "Common/StartGuardBody.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <new>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace Common {

namespace {

// The bounds of this process's argument area, what /proc/<pid>/cmdline shows: fields 48 and 49 of
// /proc/self/stat (arg_start, arg_end; Linux 3.5). Leaves area null when they cannot be read.
void readCommandLineArea(char*& area, std::size_t& size)
{
    std::ifstream file("/proc/self/stat");
    const std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The name, field 2, may hold anything and ends at the last ')'.
    const std::string::size_type nameEnd = stat.rfind(')');
    if (nameEnd == std::string::npos)
        return;
    std::istringstream fields(stat.substr(nameEnd + 1));
    unsigned long long start = 0;
    unsigned long long end = 0;
    std::string field;
    for (int number = 3; number <= 49 && fields >> field; ++number)
    {
        if (number == 48)
            start = std::strtoull(field.c_str(), nullptr, 10);
        else if (number == 49)
            end = std::strtoull(field.c_str(), nullptr, 10);
    }
    if (start == 0 || end <= start)
        return;
    area = reinterpret_cast<char*>(static_cast<uintptr_t>(start));
    size = static_cast<std::size_t>(end - start);
}

// A guard asked whether it runs: its pid and duplicates of its pidfd and of this process's end of
// its socket, so that a start that closes what is held of an ended guard meanwhile closes nothing
// in use here.
struct Asked
{
    int pid = 0;
    int pidfd = -1;
    int channel = -1;
};

const int kInterrupted = -1;

// Pings each guard asked and waits at most StartGuard::kAnswerMs for the first to answer. Returns
// its pid, 0 when none did (none was asked, or the time ran out), or kInterrupted when a
// guard asked has ended or wake became readable first: a guard is to be replaced, or the watch
// stops, before anything is reported (wake is left readable for the watch).
template <std::size_t N>
int firstToAnswer(Asked (&asked)[N], int wake)
{
    pollfd ready[2 * N + 1];
    for (std::size_t i = 0; i < N; ++i)
    {
        ready[i] = {asked[i].channel, POLLIN, 0};
        ready[N + i] = {asked[i].pidfd, POLLIN, 0};
        if (asked[i].channel < 0)
            continue;
        // An answer to an earlier ping that came after its wait gave up says nothing of now.
        char stale[16];
        while (::recv(asked[i].channel, stale, sizeof(stale), MSG_DONTWAIT) > 0)
        {
        }
        if (::send(asked[i].channel, &startguard::kPing, 1, MSG_DONTWAIT | MSG_NOSIGNAL) != 1)
            ready[i].fd = -1;
    }
    ready[2 * N] = {wake, POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(StartGuard::kAnswerMs);
    for (;;)
    {
        // A guard whose socket has closed is ending: its pidfd tells when it has.
        if (std::none_of(ready + N, ready + 2 * N, [](const pollfd& one) { return one.fd >= 0; }))
            return 0;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            return 0;
        const int count = ::poll(ready, 2 * N + 1, static_cast<int>(left));
        if (count < 0 && errno != EINTR)
            return 0;
        if (count <= 0)
            continue;
        if (std::any_of(ready + N, ready + 2 * N + 1, [](const pollfd& one) { return one.revents != 0; }))
            return kInterrupted;
        for (std::size_t i = 0; i < N; ++i)
        {
            if (ready[i].fd < 0 || ready[i].revents == 0)
                continue;
            char answer = startguard::kLetGo;
            const ssize_t got = ::recv(ready[i].fd, &answer, 1, MSG_DONTWAIT);
            if (got == 1 && answer == startguard::kPing)
                return asked[i].pid;
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR))
                // Ending: its pidfd says so in a moment.
                ready[i].fd = -1;
        }
    }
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
            // Lets the guard go: it ends what is still held, as when this process ends.
            (void)!::send(running.channel, &startguard::kLetGo, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        closeGuard(running);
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
    try
    {
        readCommandLineArea(m_commandLine, m_commandLineSize);
    }
    catch (const std::exception&)
    {
        // Then the guards keep this process's command line.
        m_commandLine = nullptr;
        m_commandLineSize = 0;
    }
    // Zero-filled by the system, which is what an atomic of 0 holds: writing each word would pay for
    // every page.
    m_words = static_cast<std::atomic<int32_t>*>(memory);
    m_owner = ::getpid();
    return 0;
}

int StartGuard::reserve(std::size_t& place)
{
    AutoLock guard(m_lock);
    int error = mapTable();
    if (error == 0)
        error = startGuardsIfNoneRuns();
    if (error == 0)
        error = takePlace(place);
    askWatchForSecondGuard();
    return error;
}

void StartGuard::guardBeforeHandOver()
{
    AutoLock guard(m_lock);
    // Nothing held yet: the first reserve starts the guards.
    if (!m_words)
        return;
    startGuardsIfNoneRuns();
    askWatchForSecondGuard();
}

void StartGuard::askWatchForSecondGuard()
{
    // The other guard runs: the watch starts a second one, and no start or hand-over waits for it.
    // Asked again at each start and hand-over while it is missing, so a failed try is tried again.
    if (runningCount() == 1)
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

void StartGuard::collectEndedGuards()
{
    // A pidfd is readable once its process has ended: one poll that does not wait, so that the
    // first start or hand-over after a guard's end sees it, whoever notices first.
    pollfd ends[kGuards];
    for (std::size_t i = 0; i < kGuards; ++i)
        // -1 while none runs there: poll passes it by.
        ends[i] = {m_guards[i].pidfd, POLLIN, 0};
    if (::poll(ends, kGuards, 0) <= 0)
        return;
    for (std::size_t i = 0; i < kGuards; ++i)
    {
        if (ends[i].revents == 0)
            continue;
        try
        {
            m_ended.push_back(m_guards[i].pid);
        }
        catch (const std::bad_alloc&)
        {
            // Replaced all the same, only not reported.
        }
        closeGuard(m_guards[i]);
    }
    // The watch reports it, once a guard that runs has answered.
    wakeWatch();
}

std::size_t StartGuard::runningCount() const
{
    return static_cast<std::size_t>(
        std::count_if(std::begin(m_guards), std::end(m_guards), [](const Guard& guard) { return guard.pidfd >= 0; }));
}

int StartGuard::startGuardsIfNoneRuns()
{
    collectEndedGuards();
    if (runningCount() > 0)
        return 0;
    // The first start, or both guards have ended: none goes ahead of new ones.
    int error = startWatch();
    for (Guard& slot : m_guards)
        if (error == 0)
            error = startGuardProcess(slot);
    if (runningCount() > 0)
        error = 0;
    m_startError = error;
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
    if (m_wake < 0)
        m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wake < 0)
        return errno;
    std::unique_ptr<OwnedThread> thread(new (std::nothrow) OwnedThread());
    if (!thread)
        return ENOMEM;
    try
    {
        const BlockedSignals blocked;
        thread->start("StartGuardWatch", [this] { watchGuards(); });
    }
    catch (const std::exception&)
    {
        return EAGAIN;
    }
    m_watch = std::move(thread);
    return 0;
}

int StartGuard::startGuardProcess(Guard& guard)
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
    startguard::Launch launch{};
    launch.starter = static_cast<int>(starter);
    launch.channel = channel[1];
    launch.words = m_words;
    launch.places = m_places;
    launch.commandLine = m_commandLine;
    launch.commandLineSize = m_commandLineSize;
    // Names neither this program nor its path: a kill of every process that does (pkill -f) leaves
    // the guards to end what this process held.
    std::snprintf(launch.title, sizeof(launch.title), "StartGuard of %d", static_cast<int>(::getpid()));
    const int error = startguard::launchGuard(launch);
    ::close(static_cast<int>(starter));
    ::close(channel[1]);
    Guard started;
    started.pid = launch.pid;
    started.pidfd = launch.pidfd;
    started.channel = channel[0];
    if (error != 0)
    {
        closeGuard(started);
        return error;
    }
    // Counted once it has taken its title and left this process's session, so that nothing that
    // ends this process by its command line or its group takes it along; one that never says so
    // (stopped, or killed) is ended.
    pollfd ready = {started.channel, POLLIN, 0};
    int waited = 0;
    while ((waited = ::poll(&ready, 1, kAnswerMs)) < 0 && errno == EINTR)
    {
    }
    char said = startguard::kLetGo;
    if (waited != 1 || ::recv(started.channel, &said, 1, MSG_DONTWAIT) != 1 || said != startguard::kPing)
    {
        killSurplusGuard(started);
        return waited == 0 ? ETIMEDOUT : EAGAIN;
    }
    guard = started;
    return 0;
}

void StartGuard::closeGuard(Guard& guard)
{
    if (guard.pidfd >= 0)
        ::close(guard.pidfd);
    if (guard.channel >= 0)
        ::close(guard.channel);
    guard = Guard();
}

void StartGuard::killSurplusGuard(Guard& guard)
{
    if (guard.pidfd >= 0)
        ::syscall(SYS_pidfd_send_signal, guard.pidfd, SIGKILL, nullptr, 0);
    closeGuard(guard);
}

void StartGuard::wakeWatch()
{
    const uint64_t one = 1;
    (void)!::write(m_wake, &one, sizeof(one));
}

void StartGuard::watchGuards()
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
        replaceEndedGuards();
    }
}

void StartGuard::replaceEndedGuards()
{
    bool startSecond = false;
    {
        AutoLock guard(m_lock);
        if (m_stopping)
            return;
        // Both ended: replaced under the lock, as a start would, so that no start goes ahead of
        // them.
        startGuardsIfNoneRuns();
        startSecond = runningCount() == 1;
    }
    if (startSecond)
    {
        // With no lock held: starts and hand-overs go on meanwhile, guarded by the other guard.
        Guard spare;
        const int error = startGuardProcess(spare);
        AutoLock guard(m_lock);
        // A failed try is tried again at the next start or hand-over, which wakes the watch.
        if (error == 0)
        {
            Guard* const free = std::find_if(std::begin(m_guards), std::end(m_guards),
                                             [](const Guard& slot) { return slot.pidfd < 0; });
            if (free == std::end(m_guards))
                // Both ended and were replaced by a start meanwhile.
                killSurplusGuard(spare);
            else
                *free = spare;
            m_startError = 0;
        }
    }
    reportEndedGuards();
}

void StartGuard::reportEndedGuards()
{
    Asked asked[kGuards];
    int wake = -1;
    {
        AutoLock guard(m_lock);
        if (m_ended.empty() || m_stopping)
            return;
        for (std::size_t i = 0; i < kGuards; ++i)
            if (m_guards[i].pidfd >= 0)
                asked[i] = {m_guards[i].pid, ::fcntl(m_guards[i].pidfd, F_DUPFD_CLOEXEC, 0),
                            ::fcntl(m_guards[i].channel, F_DUPFD_CLOEXEC, 0)};
        wake = m_wake;
    }
    // No lock held while the guards answer: starts and hand-overs go on.
    const int answered = firstToAnswer(asked, wake);
    for (const Asked& one : asked)
    {
        if (one.pidfd >= 0)
            ::close(one.pidfd);
        if (one.channel >= 0)
            ::close(one.channel);
    }
    if (answered == kInterrupted)
        // A guard to replace first (one ended meanwhile, or a start asks for a second one), or this
        // object goes: asked again in the pass that follows.
        return;

    std::vector<std::string> lines;
    Notice notice = nullptr;
    {
        AutoLock guard(m_lock);
        collectEndedGuards();
        const bool guarding =
            answered > 0 && std::any_of(std::begin(m_guards), std::end(m_guards), [answered](const Guard& slot) {
                return slot.pidfd >= 0 && slot.pid == answered;
            });
        const bool noneStarted = runningCount() == 0 && m_startError != 0;
        const bool askedAny =
            std::any_of(std::begin(asked), std::end(asked), [](const Asked& one) { return one.pid != 0; });
        const bool noneAnswered = answered == 0 && askedAny && runningCount() > 0;
        if (!guarding && !noneStarted && !noneAnswered)
        {
            // The guard that answered has ended since, or none ran to be asked: the next pass starts
            // new ones if none runs, and asks again.
            wakeWatch();
            return;
        }
        notice = m_notice;
        try
        {
            for (const int ended : m_ended)
            {
                if (!notice)
                    break;
                const std::string head = "the start guard (process " + std::to_string(ended) + ") has ended; ";
                if (guarding)
                {
                    const std::size_t held = heldCount();
                    lines.push_back(head + "process " + std::to_string(answered) + " guards the " +
                                    std::to_string(held) + (held == 1 ? " program" : " programs") + " held now");
                }
                else if (noneStarted)
                    lines.push_back(head + "no new one could be started (" +
                                    std::generic_category().message(m_startError) +
                                    "): the programs held now are unguarded until a start starts one");
                else
                    lines.push_back(head + "no guard running answered within " + std::to_string(kAnswerMs / 1000) +
                                    " s");
            }
        }
        catch (const std::bad_alloc&)
        {
            // Reported as far as memory went.
        }
        m_ended.clear();
    }
    for (const std::string& line : lines)
        notice(line);
}

} // namespace Common
