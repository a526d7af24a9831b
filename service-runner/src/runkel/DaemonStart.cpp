#include "runkel/DaemonStart.h"

#include "runkel/Descriptor.h"
#include "runkel/PidFile.h"

#include "Common/ChildWait.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>

namespace runkel {

namespace {

std::system_error systemError(const char* what)
{
    return std::system_error(errno, std::generic_category(), what);
}

// Both ends close-on-exec, so no program the daemon starts holds one.
void makePipe(Descriptor& reader, Descriptor& writer)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        throw systemError("pipe");
    reader.reset(ends[0]);
    writer.reset(ends[1]);
}

// One of the child's output pipes in the parent, copied to `target`.
struct Copy
{
    Descriptor source;
    int target;

    // Copies what can be read now; false once the pipe has ended.
    bool pending()
    {
        char buffer[4096];
        for (;;)
        {
            const ssize_t got = ::read(source.get(), buffer, sizeof buffer);
            if (got > 0)
            {
                // Nowhere to say it when this fails: the command's own output is gone.
                writeAll(target, buffer, static_cast<size_t>(got));
                continue;
            }
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0 && errno == EAGAIN)
                return true;
            source.reset();
            return false;
        }
    }
};

// Copies what the child's output pipes hold now.
void copyPending(Copy (&copies)[2])
{
    for (Copy& copy : copies)
    {
        if (copy.source.get() >= 0)
            copy.pending();
    }
}

// The signals that abandon a start while the command waits for its verdict.
sigset_t abandoningSignals()
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    return signals;
}

// The parent's end of an abandoned start: the child, which may already listen or have started
// programs (its start guard ends those with it), is killed rather than stopped, since it has served
// no one yet and an orderly stop could wait on whatever holds up its start. Never returns.
[[noreturn]] void abandon(pid_t child, int signalNumber, Copy (&copies)[2], PidFile& pidFile)
{
    // Unreaped (this process waits for it only below, or once it has ended and then exits), so its
    // pid is its own.
    ::kill(child, SIGKILL);
    int status = 0;
    Common::waitForChildStatus(child, status);
    copyPending(copies);
    char line[128];
    const int length =
        std::snprintf(line, sizeof line, "error: the start was abandoned on %s: the starting daemon %d was ended\n",
                      signalNumber == SIGINT ? "SIGINT" : "SIGTERM", static_cast<int>(child));
    writeAll(STDERR_FILENO, line, static_cast<size_t>(length));
    // This process shares the child's hold on the file: the lock outlives the child until here.
    pidFile.remove(child);
    _exit(1);
}

// The child's verdict, one byte on its pipe: its service runs, or its start failed and the child
// says why itself. A pipe that ends without either is a child that ended before it could tell.
const char kStarted = 'S';
const char kFailed = 'F';

// How the child ended, for the line that says it ended before its verdict.
std::string endOf(int status)
{
    char text[96];
    if (WIFSIGNALED(status))
    {
        const int number = WTERMSIG(status);
        const char* const name = sigabbrev_np(number);
        std::snprintf(text, sizeof text, "killed by signal %d (SIG%s)%s", number, name != nullptr ? name : "?",
                      WCOREDUMP(status) ? ", core dumped" : "");
    }
    else
        std::snprintf(text, sizeof text, "it exited with status %d", WEXITSTATUS(status));
    return text;
}

// The parent's end once the child has ended (and been reaped) without having started: with the
// child's exit status when it reported its failure and exited, else with 1 and a line that says
// how it ended. The pid file that it left is removed as its own end would have. Never returns.
[[noreturn]] void endWithChild(pid_t child, int status, bool failureReported, Copy (&copies)[2], PidFile& pidFile)
{
    copyPending(copies);
    pidFile.remove(child);
    if (failureReported && WIFEXITED(status))
        _exit(WEXITSTATUS(status));
    const std::string line = "error: the starting daemon " + std::to_string(child) +
                             " ended before its start was decided: " + endOf(status) + "\n";
    writeAll(STDERR_FILENO, line.data(), line.size());
    _exit(1);
}

// The parent's part: copies the child's output until the start is decided and exits with the
// verdict, or abandons the start on a signal read from `interrupts`. Never returns.
[[noreturn]] void awaitVerdict(pid_t child, Descriptor& verdict, Copy (&copies)[2], Descriptor& interrupts,
                               PidFile& pidFile)
{
    // Nothing may block but the poll: a child whose output fills a pipe waits
    // for this copy.
    fcntl(verdict.get(), F_SETFL, O_NONBLOCK);
    for (Copy& copy : copies)
        fcntl(copy.source.get(), F_SETFL, O_NONBLOCK);
    // Whether the verdict pipe has ended or given its verdict; whether that verdict was a failure.
    bool told = false;
    bool failureReported = false;
    const auto readVerdict = [&] {
        char said;
        const ssize_t got = ::read(verdict.get(), &said, 1);
        if (got == 1 && said == kStarted)
        {
            // What the child wrote before its report is in the pipes already.
            copyPending(copies);
            _exit(0);
        }
        failureReported = failureReported || (got == 1 && said == kFailed);
        told = told || got >= 0 || (errno != EINTR && errno != EAGAIN);
    };
    for (;;)
    {
        pollfd watched[4];
        nfds_t count = 0;
        watched[count++] = {interrupts.get(), POLLIN, 0};
        for (Copy& copy : copies)
        {
            if (copy.source.get() >= 0)
                watched[count++] = {copy.source.get(), POLLIN, 0};
        }
        if (!told)
            watched[count++] = {verdict.get(), POLLIN, 0};
        // The child's end is looked for now and then: a process it made may hold its pipes open
        // after it ended.
        if (::poll(watched, count, 100) < 0 && errno != EINTR && errno != EAGAIN)
            break;
        copyPending(copies);
        signalfd_siginfo received;
        if (::read(interrupts.get(), &received, sizeof received) == sizeof received)
            abandon(child, static_cast<int>(received.ssi_signo), copies, pidFile);
        if (!told)
            readVerdict();
        int status = 0;
        if (::waitpid(child, &status, WNOHANG) == child)
        {
            // A verdict written just before the end is in the pipe by now.
            if (!told)
                readVerdict();
            endWithChild(child, status, failureReported, copies, pidFile);
        }
    }
    int status = 0;
    Common::waitForChildStatus(child, status);
    endWithChild(child, status, failureReported, copies, pidFile);
}

void redirect(int fd, int target)
{
    while (::dup2(target, fd) < 0 && errno == EINTR)
    {
    }
}

} // namespace

DaemonStart::DaemonStart(PidFile& pidFile)
{
    Descriptor nullDevice(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (nullDevice.get() < 0)
        throw systemError("/dev/null");
    Descriptor verdictReader, verdictWriter;
    makePipe(verdictReader, verdictWriter);
    Copy copies[2] = {{Descriptor(), STDOUT_FILENO}, {Descriptor(), STDERR_FILENO}};
    Descriptor outWriter, errWriter;
    makePipe(copies[0].source, outWriter);
    makePipe(copies[1].source, errWriter);
    // Blocked from before the fork on, so that none of them ends the waiting parent, or runs a
    // handler of its caller's, before the parent reads them here; the child unblocks them.
    const sigset_t abandoning = abandoningSignals();
    Descriptor interrupts(::signalfd(-1, &abandoning, SFD_CLOEXEC | SFD_NONBLOCK));
    if (interrupts.get() < 0)
        throw systemError("signalfd");
    sigset_t callersMask;
    ::sigprocmask(SIG_BLOCK, &abandoning, &callersMask);
    // The daemon must stay this process's child, unreaped until waited for here, so that its pid
    // names it when the start is abandoned: an ignored SIGCHLD (or SA_NOCLDWAIT) left by a caller
    // would have the system reap it at once, and the kill could reach a process that took its pid.
    ::signal(SIGCHLD, SIG_DFL);

    // Whatever waits in a buffer would otherwise be written by both processes.
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0)
    {
        const std::system_error failure = systemError("fork");
        ::sigprocmask(SIG_SETMASK, &callersMask, nullptr);
        throw failure;
    }
    if (child > 0)
    {
        verdictWriter.reset();
        outWriter.reset();
        errWriter.reset();
        awaitVerdict(child, verdictReader, copies, interrupts, pidFile);
    }

    ::sigprocmask(SIG_SETMASK, &callersMask, nullptr);
    interrupts.reset();
    ::setsid();
    redirect(STDIN_FILENO, nullDevice.get());
    redirect(STDOUT_FILENO, outWriter.get());
    redirect(STDERR_FILENO, errWriter.get());
    m_verdict.reset(verdictWriter.release());
    m_nullDevice.reset(nullDevice.release());
}

DaemonStart::~DaemonStart()
{
    if (m_verdict.get() < 0)
        return;
    // A start that failed: what it wrote reaches the parent before it hears of the failure.
    std::fflush(nullptr);
    writeAll(m_verdict.get(), &kFailed, 1);
}

void DaemonStart::reportStarted()
{
    if (m_verdict.get() < 0)
        return;
    std::fflush(nullptr);
    writeAll(m_verdict.get(), &kStarted, 1);
    m_verdict.reset();
    redirect(STDOUT_FILENO, m_nullDevice.get());
    redirect(STDERR_FILENO, m_nullDevice.get());
}

} // namespace runkel
