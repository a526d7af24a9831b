#include "ChildProcess.h"

#include "Common/Time.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <stdexcept>

namespace channeltest {

namespace {

int remainingMs(const Common::Time& deadline)
{
    const int64_t left = (deadline - Common::Time::Now()).InMilliseconds();
    return left <= 0 ? 0 : int(left < INT_MAX ? left : INT_MAX);
}

Common::Time deadlineIn(int timeoutMs)
{
    return Common::Time::Now() + int64_t(timeoutMs) * 1000;
}

// Waits for one poll event on the descriptor; false on time-out.
bool pollFor(int descriptor, short events, const Common::Time& deadline)
{
    pollfd entry{descriptor, events, 0};
    int result;
    do
        result = poll(&entry, 1, remainingMs(deadline));
    while (result < 0 && errno == EINTR);
    return result == 1;
}

} // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& arguments, const std::string& errorFile)
    : m_pid(-1), m_input(-1), m_output(-1)
{
    int input[2];
    int output[2];
    if (pipe2(input, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    if (pipe2(output, O_CLOEXEC) != 0)
    {
        ::close(input[0]);
        ::close(input[1]);
        throw std::runtime_error("pipe failed");
    }
    const int error = errorFile.empty() ? open("/dev/null", O_WRONLY | O_CLOEXEC)
                                        : open(errorFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    m_pid = fork();
    if (m_pid == 0)
    {
        dup2(input[0], 0);
        dup2(output[1], 1);
        if (error >= 0)
            dup2(error, 2);
        close_range(3, ~0U, 0);
        signal(SIGPIPE, SIG_DFL);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    ::close(input[0]);
    ::close(output[1]);
    if (error >= 0)
        ::close(error);
    m_input = input[1];
    m_output = output[0];
    fcntl(m_input, F_SETFL, O_NONBLOCK);
    fcntl(m_output, F_SETFL, O_NONBLOCK);
    if (m_pid < 0)
    {
        ::close(m_input);
        ::close(m_output);
        throw std::runtime_error("fork failed");
    }
}

ChildProcess::~ChildProcess()
{
    kill();
    closeInput();
    ::close(m_output);
}

bool ChildProcess::writeInput(const std::string& bytes, int timeoutMs)
{
    const Common::Time deadline = deadlineIn(timeoutMs);
    size_t written = 0;
    while (written < bytes.size() && m_input >= 0)
    {
        const ssize_t n = ::write(m_input, bytes.data() + written, bytes.size() - written);
        if (n > 0)
            written += size_t(n);
        else if (errno == EPIPE || !(errno == EAGAIN || errno == EINTR) || !pollFor(m_input, POLLOUT, deadline))
            return false;
    }
    return written == bytes.size();
}

void ChildProcess::closeInput()
{
    if (m_input >= 0)
        ::close(m_input);
    m_input = -1;
}

bool ChildProcess::readOutput(std::string& output, size_t count, int timeoutMs)
{
    const Common::Time deadline = deadlineIn(timeoutMs);
    char buffer[65536];
    while (count > 0)
    {
        const ssize_t n = ::read(m_output, buffer, std::min(sizeof(buffer), count));
        if (n > 0)
        {
            output.append(buffer, size_t(n));
            count -= size_t(n);
        }
        else if (n == 0 || !(errno == EAGAIN || errno == EINTR) || !pollFor(m_output, POLLIN, deadline))
            return false;
    }
    return true;
}

bool ChildProcess::readOutputToEnd(std::string& output, int timeoutMs)
{
    const Common::Time deadline = deadlineIn(timeoutMs);
    char buffer[65536];
    for (;;)
    {
        const ssize_t n = ::read(m_output, buffer, sizeof(buffer));
        if (n > 0)
            output.append(buffer, size_t(n));
        else if (n == 0)
            return true;
        else if (!(errno == EAGAIN || errno == EINTR) || !pollFor(m_output, POLLIN, deadline))
            return false;
    }
}

bool ChildProcess::waitForExit(int& status, int timeoutMs)
{
    const Common::Time deadline = deadlineIn(timeoutMs);
    while (m_pid > 0)
    {
        const pid_t result = waitpid(m_pid, &status, WNOHANG);
        if (result > 0 || (result < 0 && errno != EINTR))
        {
            m_pid = -1;
            return result > 0;
        }
        if (remainingMs(deadline) == 0)
            return false;
        usleep(2000);
    }
    return false;
}

void ChildProcess::kill()
{
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGKILL);
    int status;
    while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR)
    {
    }
    m_pid = -1;
}

int runProgram(const std::vector<std::string>& arguments, const std::string& errorFile, int timeoutMs)
{
    ChildProcess program(arguments, errorFile);
    program.closeInput();
    std::string ignored;
    program.readOutputToEnd(ignored, timeoutMs);
    int status = 0;
    if (!program.waitForExit(status, timeoutMs) || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

} // namespace channeltest
