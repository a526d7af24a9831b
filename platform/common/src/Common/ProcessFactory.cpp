#include "Common/ProcessFactory.h"

#include "Common/ChildProcess.h"
#include "Common/ChildReaperPool.h"
#include "Common/EnvMap.h"
#include "Common/IProcessStartInfo.h"
#include "Common/StartGuard.h"

#include <pthread.h>
#include <signal.h>
#include <spawn.h>

#include <cerrno>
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

class SpawnFileActions
{
public:
    SpawnFileActions() { posix_spawn_file_actions_init(&m_actions); }
    ~SpawnFileActions() { posix_spawn_file_actions_destroy(&m_actions); }
    SpawnFileActions(const SpawnFileActions&) = delete;
    SpawnFileActions& operator=(const SpawnFileActions&) = delete;
    posix_spawn_file_actions_t* get() { return &m_actions; }

private:
    posix_spawn_file_actions_t m_actions;
};

class SpawnAttributes
{
public:
    SpawnAttributes() { posix_spawnattr_init(&m_attributes); }
    ~SpawnAttributes() { posix_spawnattr_destroy(&m_attributes); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    posix_spawnattr_t* get() { return &m_attributes; }

private:
    posix_spawnattr_t m_attributes;
};

// The program's path: argument 0.
std::string programOf(IProcessStartInfo* info)
{
    if (!info || info->getNumberOfArguments() == 0)
        throw std::runtime_error("cannot start a process: no program path given");
    return text(info->getArgument(0));
}

// Starts the program of info as child, in a session of its own.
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

    // The child must not inherit our listening sockets, relayed connections or files: a listen
    // port would stay bound and peers would miss the end of a connection while it runs.
    SpawnFileActions fileActions;
    posix_spawn_file_actions_addclosefrom_np(fileActions.get(), 3);

    // The reaper's thread, which starts the child, blocks every signal; the child gets the
    // caller's mask, as if the caller started it.
    SpawnAttributes spawnAttributes;
    sigset_t callerMask;
    pthread_sigmask(SIG_SETMASK, nullptr, &callerMask);
    posix_spawnattr_setsigmask(spawnAttributes.get(), &callerMask);
    // A session of its own, as a program its user started would have. Where the system shares the
    // processors out by session (autogroup), the programs this process starts would otherwise
    // share one portion with each other and with this process: a burst of starts would take it
    // from every connection this process relays, and each start would wait for all the others.
    // It leads a process group of its own with it (which a held start needs: its group ends with
    // it). A held start is made by the reaper's own clone, which does the same.
    posix_spawnattr_setflags(spawnAttributes.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID);

    const int error = ChildReaperPool::instance().spawn(argv[0], fileActions.get(), spawnAttributes.get(), argv.data(),
                                                        envp.data(), child);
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

} // namespace Common
