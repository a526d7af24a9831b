/*
 * Runs a child program with its standard output on a pipe and reads that output by lines against a
 * deadline. The constructor builds the argument and environment arrays, then the pipe, then the
 * child. readLine collects bytes in a pending buffer and hands out one line per call, and the
 * destructor kills and reaps the child.
 */
#include "HostProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace q7svctest {

HostProcess::HostProcess(const std::string& program, const std::vector<std::string>& arguments,
                         const std::string& libraryPath)
    : m_Pid(-1), m_Output(-1)
{
    std::vector<std::string> environment;
    // 16 is the length of "LD_LIBRARY_PATH=" with its equals sign, so a longer name that starts
    // alike is kept.
    for (char** entry = environ; *entry; ++entry)
        if (std::strncmp(*entry, "LD_LIBRARY_PATH=", 16) != 0)
            environment.push_back(*entry);
    environment.push_back("LD_LIBRARY_PATH=" + libraryPath);
    std::vector<char*> envp;
    // These pointers lead into the strings, so environment must not change from here until the
    // spawn.
    for (std::string& entry : environment)
        envp.push_back(&entry[0]);
    envp.push_back(nullptr);
    std::vector<std::string> args{program};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : args)
        argv.push_back(&argument[0]);
    argv.push_back(nullptr);

    int pipeEnds[2];
    // Close-on-exec keeps both pipe ends out of the child; the copy that dup2 makes on descriptor
    // 1 stays open.
    if (pipe2(pipeEnds, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
    const int result = posix_spawn(&m_Pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeEnds[1]);
    // posix_spawn returns its error number, so result is used here and not errno.
    if (result != 0)
    {
        ::close(pipeEnds[0]);
        throw std::runtime_error("cannot start " + program + ": " + std::strerror(result));
    }
    m_Output = pipeEnds[0];
}

HostProcess::~HostProcess()
{
    ::kill(m_Pid, SIGKILL);
    while (waitpid(m_Pid, nullptr, 0) < 0 && errno == EINTR)
        ;
    ::close(m_Output);
}

bool HostProcess::readLine(std::string& line, int timeoutMs)
{
    // Fixed once, so partial output and interrupted calls do not extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;)
    {
        // One read may bring several lines; those left over are returned without polling, even
        // with a timeout of 0.
        const size_t end = m_Pending.find('\n');
        if (end != std::string::npos)
        {
            line = m_Pending.substr(0, end);
            m_Pending.erase(0, end + 1);
            return true;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            return false;
        pollfd ready{m_Output, POLLIN, 0};
        const int polled = poll(&ready, 1, static_cast<int>(left));
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled <= 0)
            return false;
        char bytes[256];
        const ssize_t count = ::read(m_Output, bytes, sizeof bytes);
        if (count < 0 && errno == EINTR)
            continue;
        // At the end of output, a last line without a line end stays in m_Pending and is not
        // returned.
        if (count <= 0)
            return false;
        m_Pending.append(bytes, static_cast<size_t>(count));
    }
}

} // namespace q7svctest
