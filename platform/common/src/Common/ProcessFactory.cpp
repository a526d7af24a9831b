#include "Common/ProcessFactory.h"

#include "Common/ChildProcess.h"
#include "Common/ConditionVariable.h"
#include "Common/EnvMap.h"
#include "Common/IProcessStartInfo.h"
#include "Common/Lock.h"

#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace Common {

namespace {

// The waiter only starts the child and then sleeps in waitpid.
constexpr size_t kWaiterStackBytes = 128 * 1024;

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

class ThreadAttributes
{
public:
    ThreadAttributes() { pthread_attr_init(&m_attributes); }
    ~ThreadAttributes() { pthread_attr_destroy(&m_attributes); }
    ThreadAttributes(const ThreadAttributes&) = delete;
    ThreadAttributes& operator=(const ThreadAttributes&) = delete;
    pthread_attr_t* get() { return &m_attributes; }

private:
    pthread_attr_t m_attributes;
};

// The hand-over between createProcess and the child's waiter. It lives on the caller's stack,
// and the waiter touches it only until it has set done.
struct ChildStart
{
    const char* path;
    char* const* argv;
    char* const* envp;
    const posix_spawn_file_actions_t* fileActions;
    const posix_spawnattr_t* attributes;

    LockImpl lock;
    ConditionVariable finished{&lock};
    bool done = false;
    int error = 0;
    // Made by the caller, who holds it until done; the waiter takes its own reference first.
    ChildProcess* child = nullptr;
};

} // namespace

// The waiter starts the child itself, so a child exists only when its waiter does: no started
// program can miss being reaped because a thread could not be made. It waits for that one child
// only (never -1), so children started elsewhere in the process keep their status for their
// owners. Detached, and touching nothing shared once the child is started, it neither holds up nor
// disturbs the process's exit.
void* ProcessFactory::startAndReapChild(void* argument)
{
    ChildStart* start = static_cast<ChildStart*>(argument);
    SmartPtr<ChildProcess> child(start->child);
    pid_t pid = 0;
    const int error = posix_spawn(&pid, start->path, start->fileActions, start->attributes, start->argv, start->envp);
    if (error == 0)
    {
        // Taken before this thread reaps, so it names the child for as long as anyone holds it.
        // Without one (no such call, no descriptor left) signals go by pid, only while unreaped.
        // ESRCH: SIGCHLD is ignored and the kernel has reaped it already.
        const long pidfd = syscall(SYS_pidfd_open, pid, 0);
        child->started(pid, static_cast<int>(pidfd), pidfd < 0 && errno == ESRCH);
    }
    {
        AutoLock guard(start->lock);
        start->error = error;
        start->done = true;
        start->finished.Signal();
    }
    if (error == 0)
        child->reap();
    return nullptr;
}

int ProcessFactory::createProcess(IProcessStartInfo* info)
{
    return startProcess(info)->pid();
}

SmartPtr<ChildProcess> ProcessFactory::startProcess(IProcessStartInfo* info)
{
    if (!info || info->getNumberOfArguments() == 0)
        throw std::runtime_error("cannot start a process: no program path given");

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

    // The waiter blocks every signal; the child gets the caller's mask, as if the caller started it.
    SpawnAttributes spawnAttributes;
    sigset_t callerMask;
    pthread_sigmask(SIG_SETMASK, nullptr, &callerMask);
    posix_spawnattr_setsigmask(spawnAttributes.get(), &callerMask);
    posix_spawnattr_setflags(spawnAttributes.get(), POSIX_SPAWN_SETSIGMASK);

    const SmartPtr<ChildProcess> child(new ChildProcess());
    ChildStart start;
    start.child = child.get();
    start.path = argv[0];
    start.argv = argv.data();
    start.envp = envp.data();
    start.fileActions = fileActions.get();
    start.attributes = spawnAttributes.get();

    // Process-directed signals stay with the application's threads, never the waiter.
    ThreadAttributes waiterAttributes;
    sigset_t allSignals;
    sigfillset(&allSignals);
    pthread_attr_setsigmask_np(waiterAttributes.get(), &allSignals);
    pthread_attr_setdetachstate(waiterAttributes.get(), PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(waiterAttributes.get(), kWaiterStackBytes);
    pthread_t waiter;
    const int threadError = pthread_create(&waiter, waiterAttributes.get(), startAndReapChild, &start);
    if (threadError != 0)
        throwStartFailure(arguments[0], threadError);

    {
        AutoLock guard(start.lock);
        while (!start.done)
            start.finished.Wait();
    }
    if (start.error != 0)
        throwStartFailure(arguments[0], start.error);
    return child;
}

} // namespace Common
