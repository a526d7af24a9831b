#include "Common/ProcessFactory.h"

#include "Common/ChildProcess.h"
#include "Common/ChildReaperPool.h"
#include "Common/ChildWait.h"
#include "Common/EnvMap.h"
#include "Common/IProcessStartInfo.h"
#include "Common/StartGuard.h"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace Common {

namespace {

std::string text(const char* value)
{
    return value ? value : "";
}

[[noreturn]] void throwStartFailure(const std::string& path, int error)
{
    throw std::runtime_error("cannot start \"" + path + "\": " + std::generic_category().message(error));
}

// A null-terminated argv/envp view of strings that outlive it.
std::vector<char*> pointersTo(std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    pointers.reserve(strings.size() + 1);
    for (std::string& s : strings)
        pointers.push_back(&s[0]);
    pointers.push_back(nullptr);
    return pointers;
}

// The program's path: argument 0.
std::string programOf(IProcessStartInfo* info)
{
    if (!info || info->getNumberOfArguments() == 0)
        throw std::runtime_error("cannot start a process: no program path given");
    return text(info->getArgument(0));
}

// Starts the program of info as child (ChildReaper says how).
void start(IProcessStartInfo* info, const SmartPtr<ChildProcess>& child)
{
    programOf(info);
    std::vector<std::string> arguments;
    const size_t argumentCount = info->getNumberOfArguments();
    arguments.reserve(argumentCount);
    for (size_t i = 0; i < argumentCount; ++i)
        arguments.push_back(text(info->getArgument(i)));

    EnvMap environment(info->getMergeEnvironment());
    const size_t variableCount = info->getNumberOfEnvVars();
    for (size_t i = 0; i < variableCount; ++i)
    {
        const std::string name = text(info->getEnvVarsKey(i));
        const std::string value = text(info->getEnvVarsVal(i));
        switch (info->getEnvVarsMode(i))
        {
        case IProcessStartInfo::Prepend:
            environment.prepend(name, value);
            break;
        case IProcessStartInfo::Append:
            environment.append(name, value);
            break;
        default:
            environment.set(name, value);
            break;
        }
    }
    std::vector<std::string> variables;
    environment.asEnvVarVector(variables);

    std::vector<char*> argv = pointersTo(arguments);
    std::vector<char*> envp = pointersTo(variables);
    const ChildReaper::Program program = {argv[0], argv.data(), envp.data()};
    const int error = ChildReaperPool::instance().start(program, child);
    if (error != 0)
        throwStartFailure(arguments[0], error);
}

} // namespace

int ProcessFactory::createProcess(IProcessStartInfo* info)
{
    return startProcess(info)->pid();
}

SmartPtr<ChildProcess> ProcessFactory::startProcess(IProcessStartInfo* info)
{
    const SmartPtr<ChildProcess> child(new ChildProcess());
    start(info, child);
    return child;
}

SmartPtr<ChildProcess> ProcessFactory::startHeld(IProcessStartInfo* info)
{
    // Reserved (and the guard running) before the program starts, so that its group is in the
    // guard's table as soon as the start has made it; a child that does not start gives the place
    // back when it goes.
    const std::string program = programOf(info);
    std::size_t place = 0;
    const int error = StartGuard::instance().reserve(place);
    if (error != 0)
        throwStartFailure(program, error);
    const SmartPtr<ChildProcess> child(new ChildProcess(static_cast<long>(place)));
    start(info, child);
    return child;
}

void ProcessFactory::checkHeldStarts()
{
    const auto failed = [](const char* call) {
        return std::runtime_error(std::string(call) + ": " + std::strerror(errno));
    };
    const long self = ::syscall(SYS_pidfd_open, ::getpid(), 0);
    if (self < 0)
        throw failed("pidfd_open");
    const int fd = static_cast<int>(self);
    // Signal 0 checks without sending; this process is nobody's child here, so the wait finds
    // nothing to wait for, where a system without waits on a pidfd refuses the call itself.
    siginfo_t info{};
    const char* refused = nullptr;
    if (::syscall(SYS_pidfd_send_signal, fd, 0, nullptr, 0) != 0)
        refused = "pidfd_send_signal";
    else if (waitForPidfd(fd, WEXITED | WNOHANG, info) != 0 && errno != ECHILD)
        refused = "waitid";
    const int error = errno;
    ::close(fd);
    errno = error;
    if (refused)
        throw failed(refused);
}

void ProcessFactory::keepHeldGuarded()
{
    StartGuard::instance().guardBeforeHandOver();
}

void ProcessFactory::restoreDefaultChildSignal()
{
    struct sigaction current;
    if (::sigaction(SIGCHLD, nullptr, &current) != 0)
        return;
    const bool ignored = (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_IGN;
    if (!ignored && !(current.sa_flags & SA_NOCLDWAIT))
        return;
    struct sigaction restored = current;
    if (ignored)
        restored.sa_handler = SIG_DFL;
    restored.sa_flags &= ~SA_NOCLDWAIT;
    ::sigaction(SIGCHLD, &restored, nullptr);
}

void ProcessFactory::setNotice(Notice notice)
{
    StartGuard::instance().setNotice(notice);
}

} // namespace Common
