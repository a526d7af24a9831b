/*
 * Forks and execs a program, then lets its owner poll it without blocking. read() gathers piped
 * output in m_text, takeLine() cuts whole lines from it, and reap() checks whether the program has
 * ended. m_output and m_pid become -1 once closed or reaped, which tells the destructor what is
 * left to close, kill and wait for.
 */
#include "StartedProgram.h"

#include "Common/RawSystemCalls.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

std::vector<char*> argumentVector(const std::vector<std::string>& arguments)
{
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    return argv;
}

double timevalMs(const timeval& value)
{
    return value.tv_sec * 1000.0 + value.tv_usec / 1000.0;
}

StartedProgram::StartedProgram(const std::vector<std::string>& arguments, bool captureOutput, bool ownSession,
                               int parentDeathSignal)
{
    int output[2] = {-1, -1};
    // Close-on-exec keeps both pipe ends out of the program; the copy that dup2 puts on descriptor
    // 1 does not carry the flag.
    if (captureOutput && pipe2(output, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    // Built before the fork, since allocating in the child would not be async-signal-safe.
    const std::vector<char*> argv = argumentVector(arguments);
    m_pid = fork();
    if (m_pid == 0)
    {
        // Only async-signal-safe calls until the exec.
        const int none = open("/dev/null", O_RDWR);
        dup2(none, 0);
        dup2(captureOutput ? output[1] : none, 1);
        dup2(none, 2);
        // A number from 0 to 2 is itself a standard stream and has to stay open.
        if (none > 2)
            close(none);
        if (ownSession)
            setsid();
        if (parentDeathSignal != 0)
            prctl(PR_SET_PDEATHSIG, parentDeathSignal);
        // As a shell starts it: no signal this process ignores (SIGPIPE) stays ignored, none blocked.
        Common::raw::setEveryDisposition();
        sigset_t unblocked;
        sigemptyset(&unblocked);
        sigprocmask(SIG_SETMASK, &unblocked, nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // While this process held a write end, read() would never meet the end of the output.
    if (captureOutput)
        close(output[1]);
    if (m_pid < 0)
    {
        if (captureOutput)
            close(output[0]);
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    }
    m_output = output[0];
    if (m_output >= 0)
        fcntl(m_output, F_SETFL, O_NONBLOCK);
}

StartedProgram::~StartedProgram()
{
    if (m_output >= 0)
        close(m_output);
    if (m_pid > 0)
    {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
}

bool StartedProgram::read()
{
    char buffer[4096];
    for (;;)
    {
        const ssize_t got = ::read(m_output, buffer, sizeof buffer);
        if (got > 0)
        {
            m_text.append(buffer, static_cast<size_t>(got));
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        // Empty for now, but a writer remains; end of file and other errors both count as the end
        // below.
        if (got < 0 && errno == EAGAIN)
            return false;
        close(m_output);
        m_output = -1;
        return true;
    }
}

bool StartedProgram::takeLine(std::string& line)
{
    // With "ab\ncd" held, this yields "ab" and keeps "cd" until its newline comes.
    const size_t end = m_text.find('\n');
    if (end == std::string::npos)
        return false;
    line = m_text.substr(0, end);
    m_text.erase(0, end + 1);
    return true;
}

bool StartedProgram::reap(double& cpuMs)
{
    // Already reaped or forgotten: cpuMs keeps the caller's value.
    if (m_pid <= 0)
        return true;
    int status = 0;
    rusage usage{};
    if (wait4(m_pid, &status, WNOHANG, &usage) != m_pid)
        return false;
    // The system may reuse the number after this, so the destructor must not signal it.
    m_pid = -1;
    cpuMs = timevalMs(usage.ru_utime) + timevalMs(usage.ru_stime);
    return true;
}
