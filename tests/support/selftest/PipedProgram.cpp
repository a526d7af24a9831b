/*
 * Starts a child with fork and exec, and talks to it over two pipes whose parent ends are
 * non-blocking. Each read or write is tried first and polls only when the pipe is not ready,
 * against one deadline fixed at the start of the call. readLine may take more than its line from
 * the pipe; the surplus goes to m_pending, which the other reads empty before they touch the pipe.
 * m_pid is above 0 only while the child is still to be reaped, and both waitForExit and kill rely
 * on that.
 */
#include "selftest/PipedProgram.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace selftest {

namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point deadlineIn(int timeoutMs)
{
    return Clock::now() + std::chrono::milliseconds(timeoutMs);
}

int remainingMs(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // A negative time-out would make poll wait for ever, so a passed deadline gives 0; the upper
    // bound keeps the value within poll's int.
    return left <= 0 ? 0 : int(std::min<decltype(left)>(left, INT_MAX));
}

// Waits for one poll event on the descriptor; false on time-out.
bool pollFor(int descriptor, short events, Clock::time_point deadline)
{
    pollfd entry{descriptor, events, 0};
    int result;
    // A signal restarts the poll with the time left, not the full time-out.
    do
        result = poll(&entry, 1, remainingMs(deadline));
    while (result < 0 && errno == EINTR);
    // A hang-up or error on the descriptor also counts as an event; the read or write that follows
    // finds out which.
    return result == 1;
}

// Appends what the non-blocking descriptor holds, at most limit bytes: 1 when some came, 0 at its
// end, -1 when nothing came before the deadline or reading failed.
int readSome(int descriptor, std::string& into, size_t limit, Clock::time_point deadline)
{
    char buffer[65536];
    for (;;)
    {
        // The limit keeps readOutput from taking bytes it was not asked for. It must be above 0: a
        // read of 0 bytes returns 0, which would pass for the end of the output.
        const ssize_t n = ::read(descriptor, buffer, std::min(sizeof(buffer), limit));
        if (n > 0)
        {
            into.append(buffer, size_t(n));
            return 1;
        }
        if (n == 0)
            return 0;
        if (!(errno == EAGAIN || errno == EINTR) || !pollFor(descriptor, POLLIN, deadline))
            return -1;
    }
}

// The test's environment with the settings' variables put in place of its own.
std::vector<std::string> environmentFor(const PipedProgramSettings& settings)
{
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry)
    {
        const bool replaced =
            std::any_of(settings.environment.begin(), settings.environment.end(),
                        [&](const std::pair<std::string, std::string>& variable) {
                            // The '=' check makes the whole name match: a setting for PATH
                            // replaces "PATH=/bin" but leaves "PATH_X=1". Equal prefixes mean the
                            // entry is at least that long, so the index stays inside it.
                            return std::strncmp(*entry, variable.first.c_str(), variable.first.size()) == 0 &&
                                   (*entry)[variable.first.size()] == '=';
                        });
        if (!replaced)
            environment.push_back(*entry);
    }
    for (const auto& variable : settings.environment)
        environment.push_back(variable.first + "=" + variable.second);
    return environment;
}

// The null-terminated array that exec expects. The pointers lead into the strings, so the vector
// must outlive them unchanged.
std::vector<char*> pointersTo(std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    for (std::string& text : strings)
        pointers.push_back(&text[0]);
    pointers.push_back(nullptr);
    return pointers;
}

void closeBoth(int ends[2])
{
    ::close(ends[0]);
    ::close(ends[1]);
}

} // namespace

PipedProgram::PipedProgram(const std::vector<std::string>& arguments, const PipedProgramSettings& settings)
    : m_pid(-1), m_input(-1), m_output(-1)
{
    if (arguments.empty())
        throw std::invalid_argument("no program to start");
    // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
    std::vector<std::string> argumentCopy(arguments);
    std::vector<std::string> environment = environmentFor(settings);
    const std::vector<char*> argv = pointersTo(argumentCopy);
    const std::vector<char*> envp = pointersTo(environment);

    int input[2];
    int output[2];
    // The child reports a failed exec through this pipe; a successful exec closes it unwritten.
    int report[2];
    if (pipe2(input, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    if (pipe2(output, O_CLOEXEC) != 0)
    {
        // Saved first, because close may change errno.
        const int error = errno;
        closeBoth(input);
        throw std::runtime_error(std::string("pipe: ") + std::strerror(error));
    }
    if (pipe2(report, O_CLOEXEC) != 0)
    {
        const int error = errno;
        closeBoth(input);
        closeBoth(output);
        throw std::runtime_error(std::string("pipe: ") + std::strerror(error));
    }
    // With -1 the child keeps the standard error it inherits. O_APPEND lets several programs write
    // to one file without overwriting each other.
    const int errorOutput = settings.keepTestError ? -1
                            : settings.errorFile.empty()
                                ? open("/dev/null", O_WRONLY | O_CLOEXEC)
                                : open(settings.errorFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    m_pid = fork();
    if (m_pid == 0)
    {
        // The copies dup2 makes do not carry close-on-exec, so they survive the exec while the
        // originals do not.
        dup2(input[0], 0);
        dup2(output[1], 1);
        if (errorOutput >= 0)
            dup2(errorOutput, 2);
        // Only 0, 1, 2 and the report pipe stay open across exec; the report pipe closes there.
        const unsigned reportEnd = unsigned(report[1]);
        // With the report pipe at 8 this closes 3 to 7 and the next call 9 upwards; at 3 there is
        // nothing below it to close, and the range 3 to 2 would be invalid.
        if (reportEnd > 3)
            close_range(3, reportEnd - 1, 0);
        close_range(reportEnd + 1, ~0U, 0);
        // An ignored signal stays ignored across exec, so a test that ignores SIGPIPE would
        // otherwise pass that on.
        signal(SIGPIPE, SIG_DFL);
        execvpe(argv[0], argv.data(), envp.data());
        const int error = errno;
        (void)!::write(report[1], &error, sizeof(error));
        // Unlike exit, this runs no exit handlers and flushes no stream buffers copied from the
        // test.
        _exit(127);
    }
    // The child's ends are closed here next: while the parent held report[1], the read below would
    // never see the end of the pipe, and likewise output[1] for the program's output.
    const int forkError = errno;
    ::close(input[0]);
    ::close(output[1]);
    ::close(report[1]);
    if (errorOutput >= 0)
        ::close(errorOutput);
    m_input = input[1];
    m_output = output[0];
    int execError = 0;
    if (m_pid > 0)
    {
        ssize_t n;
        // Blocks until the exec has succeeded, which gives 0 bytes, or the child has sent its
        // errno.
        do
            n = ::read(report[0], &execError, sizeof(execError));
        while (n < 0 && errno == EINTR);
        if (n != ssize_t(sizeof(execError)))
            execError = 0;
    }
    ::close(report[0]);
    if (m_pid < 0 || execError != 0)
    {
        // Reaps a child whose exec failed and does nothing after a failed fork. The destructor
        // does not run when a constructor throws, so the descriptors are closed here too.
        kill();
        ::close(m_input);
        ::close(m_output);
        throw std::runtime_error("cannot start " + arguments[0] + ": " +
                                 std::strerror(m_pid < 0 ? forkError : execError));
    }
    // Only the parent's ends change: each end of a pipe has flags of its own, so the program still
    // gets ordinary blocking input and output.
    fcntl(m_input, F_SETFL, O_NONBLOCK);
    fcntl(m_output, F_SETFL, O_NONBLOCK);
}

PipedProgram::~PipedProgram()
{
    kill();
    closeInput();
    ::close(m_output);
}

bool PipedProgram::writeInput(const std::string& bytes, int timeoutMs)
{
    const Clock::time_point deadline = deadlineIn(timeoutMs);
    size_t written = 0;
    while (written < bytes.size() && m_input >= 0)
    {
        const ssize_t n = ::write(m_input, bytes.data() + written, bytes.size() - written);
        // A pipe may take only part of the bytes; the loop goes on from there, and polls when the
        // pipe is full.
        if (n > 0)
            written += size_t(n);
        else if (errno == EPIPE || !(errno == EAGAIN || errno == EINTR) || !pollFor(m_input, POLLOUT, deadline))
            return false;
    }
    return written == bytes.size();
}

void PipedProgram::closeInput()
{
    if (m_input >= 0)
        ::close(m_input);
    // Marks the input as closed, so a second call cannot close a descriptor that has since been
    // given the same number.
    m_input = -1;
}

bool PipedProgram::readOutput(std::string& output, size_t count, int timeoutMs)
{
    const Clock::time_point deadline = deadlineIn(timeoutMs);
    // Bytes that readLine left over come first, to keep the order: with 10 held and count 30, 20
    // are still read from the pipe. On false, output keeps what did arrive.
    const size_t held = std::min(count, m_pending.size());
    output.append(m_pending, 0, held);
    m_pending.erase(0, held);
    count -= held;
    while (count > 0)
    {
        const size_t before = output.size();
        if (readSome(m_output, output, count, deadline) <= 0)
            return false;
        count -= output.size() - before;
    }
    return true;
}

bool PipedProgram::readOutputToEnd(std::string& output, int timeoutMs)
{
    const Clock::time_point deadline = deadlineIn(timeoutMs);
    output += m_pending;
    m_pending.clear();
    for (;;)
    {
        const int result = readSome(m_output, output, SIZE_MAX, deadline);
        if (result <= 0)
            return result == 0;
    }
}

bool PipedProgram::readLine(std::string& line, int timeoutMs)
{
    const Clock::time_point deadline = deadlineIn(timeoutMs);
    for (;;)
    {
        const size_t end = m_pending.find('\n');
        if (end != std::string::npos)
        {
            // From "a\nbc" the line is "a" and "bc" stays for the next read.
            line = m_pending.substr(0, end);
            m_pending.erase(0, end + 1);
            return true;
        }
        // After a time-out the unfinished line stays in m_pending, so a later call can complete
        // it.
        if (readSome(m_output, m_pending, SIZE_MAX, deadline) <= 0)
            return false;
    }
}

bool PipedProgram::waitForExit(int& status, int timeoutMs)
{
    const Clock::time_point deadline = deadlineIn(timeoutMs);
    while (m_pid > 0)
    {
        const pid_t result = waitpid(m_pid, &status, WNOHANG);
        if (result > 0 || (result < 0 && errno != EINTR))
        {
            // Once reaped, the process id may go to another process, so it is forgotten before
            // kill could signal it. A further waitForExit returns false.
            m_pid = -1;
            return result > 0;
        }
        if (remainingMs(deadline) == 0)
            return false;
        // waitpid has no time-out of its own, hence the short sleeps between checks.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

void PipedProgram::kill()
{
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGKILL);
    int status;
    // Waiting without a deadline is acceptable here because SIGKILL cannot be caught or ignored.
    while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR)
    {
    }
    m_pid = -1;
}

int runProgram(const std::vector<std::string>& arguments, const std::string& errorFile, int timeoutMs)
{
    PipedProgramSettings settings;
    settings.errorFile = errorFile;
    PipedProgram program(arguments, settings);
    program.closeInput();
    std::string ignored;
    // The output is drained so that the program cannot block on a full pipe; whether it ended is
    // left to waitForExit.
    program.readOutputToEnd(ignored, timeoutMs);
    int status = 0;
    // A death by signal also gives -1. A program still running is killed when the PipedProgram
    // goes out of scope.
    if (!program.waitForExit(status, timeoutMs) || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

} // namespace selftest
