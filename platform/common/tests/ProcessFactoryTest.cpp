#include "Common/ProcessFactory.h"
#include "Common/ChildProcess.h"
#include "Common/ChildReaper.h"
#include "Common/ChildReaperPool.h"
#include "Common/EnvMap.h"
#include "Common/IProcessStartInfo.h"
#include "Common/OwnedThread.h"
#include "Common/RawSystemCalls.h"
#include "Common/StartGuard.h"
#include "Common/StartGuardBody.h"
#include "ProcessReport.h"
#include "selftest/ProcessCounts.h"
#include "selftest/SuiteRegistry.h"
#include "selftest/Threads.h"
#include "selftest/WaitUntil.h"

#include <cppunit/extensions/HelperMacros.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// The probe program, as CTest names it, else where this build put it.
std::string probePath()
{
    const char* configured = std::getenv("VELMO_PROCESS_PROBE");
    return configured && *configured ? configured : VELMO_PROCESS_PROBE_BUILT;
}

// The starter of held programs, as CTest names it, else where this build put it.
std::string heldStarterPath()
{
    const char* configured = std::getenv("VELMO_HELD_STARTER");
    return configured && *configured ? configured : VELMO_HELD_STARTER_BUILT;
}

class StartInfo : public Common::IProcessStartInfo
{
public:
    struct Variable
    {
        std::string name;
        std::string value;
        EnvVarMode mode;
    };

    StartInfo(std::vector<std::string> arguments, bool merge, std::vector<Variable> variables = {})
        : m_arguments(std::move(arguments)), m_merge(merge), m_variables(std::move(variables))
    {
    }

    size_t getNumberOfArguments() override { return m_arguments.size(); }
    const char* getArgument(size_t index) override { return m_arguments[index].c_str(); }
    bool getMergeEnvironment() override { return m_merge; }
    size_t getNumberOfEnvVars() override { return m_variables.size(); }
    const char* getEnvVarsKey(size_t index) override { return m_variables[index].name.c_str(); }
    const char* getEnvVarsVal(size_t index) override { return m_variables[index].value.c_str(); }
    EnvVarMode getEnvVarsMode(size_t index) override { return m_variables[index].mode; }

private:
    std::vector<std::string> m_arguments;
    bool m_merge;
    std::vector<Variable> m_variables;
};

// What the probe reported.
struct Report
{
    std::vector<std::string> arguments;
    std::map<std::string, std::string> environment;
    std::vector<int> descriptors;
    int pid = 0;
    int session = 0;
    int group = 0;
    std::vector<int> ignoredSignals;
    std::vector<int> blockedSignals;
};

// A descriptor without close-on-exec, as a careless part of a program leaves them.
class InheritableDescriptor
{
public:
    InheritableDescriptor() : m_fd(::open("/dev/null", O_RDONLY)) {}
    ~InheritableDescriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int fd() const { return m_fd; }

private:
    int m_fd;
};

std::map<std::string, std::string> processEnvironment()
{
    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry; ++entry)
    {
        const char* equals = std::strchr(*entry, '=');
        if (equals && equals != *entry)
            variables.emplace(std::string(*entry, static_cast<size_t>(equals - *entry)), equals + 1);
    }
    return variables;
}

// valgrind takes its preload library out of the environment of the programs it does not follow,
// and runs a start as a plain fork, so a program that cannot run shows up as a child that ends at
// once rather than as an error of the start.
bool runningUnderValgrind()
{
    const char* preload = std::getenv("LD_PRELOAD");
    return preload && std::strstr(preload, "vgpreload");
}

bool processIsGone(int pid)
{
    struct stat status;
    return ::stat(("/proc/" + std::to_string(pid)).c_str(), &status) != 0 && errno == ENOENT;
}

using selftest::childCount;
using selftest::openDescriptorCount;

// The descriptor limit under which exactly `free` more descriptors can be opened.
rlim_t limitLeavingFree(int free)
{
    int seen = 0;
    int fd = 0;
    for (; fd < 65536; ++fd)
        if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF && seen++ == free)
            break;
    return static_cast<rlim_t>(fd);
}

const int kPauseBeforeExecMs = 200;

// How many children of slow starts are between their start and their exec at once, and the most
// there were since reset. Touched from the children themselves, which share this process's memory,
// with the compiler's atomics, which no sanitizer instruments there.
int childrenStarting = 0;
int mostChildrenStarting = 0;

// The start hook of a slow start: the child pauses kPauseBeforeExecMs before it goes on to its exec,
// while its reaper's thread waits for the exec, as on a loaded machine.
COMMON_RAW_CODE void pauseBeforeExec()
{
    const int now = __atomic_add_fetch(&childrenStarting, 1, __ATOMIC_SEQ_CST);
    int most = __atomic_load_n(&mostChildrenStarting, __ATOMIC_SEQ_CST);
    while (most < now &&
           !__atomic_compare_exchange_n(&mostChildrenStarting, &most, now, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
    {
    }
    const timespec pause = {0, kPauseBeforeExecMs * 1000000L};
    ::syscall(SYS_nanosleep, &pause, nullptr);
    __atomic_sub_fetch(&childrenStarting, 1, __ATOMIC_SEQ_CST);
}

// The child of a start that the test signals before its exec: it tells its pid and waits (at most
// ten seconds) until the test has sent the signal.
int startingChild = 0;
int signalSent = 0;

COMMON_RAW_CODE void waitForTheSignal()
{
    __atomic_store_n(&startingChild, static_cast<int>(::syscall(SYS_getpid)), __ATOMIC_SEQ_CST);
    const timespec pause = {0, 5 * 1000000L};
    for (int i = 0; i < 2000 && !__atomic_load_n(&signalSent, __ATOMIC_SEQ_CST); ++i)
        ::syscall(SYS_nanosleep, &pause, nullptr);
}

// What the starter's handler of that signal saw.
std::atomic<int> handlerRuns{0};

void countHandlerRun(int)
{
    ++handlerRuns;
}

// The reapers that the starts of a pool with the hook below took, in order; the first start throws
// as if memory had run out.
std::vector<const Common::ChildReaper*> startingReapers;

void throwOnTheFirstStart(const Common::ChildReaper& reaper)
{
    startingReapers.push_back(&reaper);
    if (startingReapers.size() == 1)
        throw std::bad_alloc();
}

// The lines a start guard's watch reported (on its own thread).
std::mutex guardNoticesLock;
std::vector<std::string> guardNotices;

void keepGuardNotice(const std::string& line)
{
    const std::lock_guard<std::mutex> hold(guardNoticesLock);
    guardNotices.push_back(line);
}

std::vector<std::string> guardNoticesCopy()
{
    const std::lock_guard<std::mutex> hold(guardNoticesLock);
    return guardNotices;
}

// The notice of a guard's end that names another as guarding the programs held ("1 program").
std::string endedNotice(int ended, int guarding, const std::string& held)
{
    return "the start guard (process " + std::to_string(ended) + ") has ended; process " + std::to_string(guarding) +
           " guards the " + held + " held now";
}

// A whole file's bytes ("" when it cannot be read).
std::string fileText(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// A wrapper script whose child stays in its group and notes each SIGTERM it gets in termFile,
// ignoring it. The child writes its pid to childFile once its trap is set; the wrapper waits (at
// most 30 s) for endFile, which lets it end, and the child runs for at most a minute. (The shells'
// news of a child ended by a signal goes nowhere.)
std::unique_ptr<StartInfo> heldWrapper(const std::string& childFile, const std::string& endFile,
                                       const std::string& termFile)
{
    const std::string childScript = "trap 'echo term >> " + termFile + "' TERM; echo $$ > " + childFile + ".part; mv " +
                                    childFile + ".part " + childFile +
                                    "; i=0; while [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done";
    return std::unique_ptr<StartInfo>(
        new StartInfo({"/bin/sh", "-c",
                       "exec 2>/dev/null; /bin/sh -c \"$0\" & i=0; while [ ! -e " + endFile +
                           " ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done",
                       childScript},
                      true));
}

// Refuses SIGKILL, sent by its id or through a process descriptor, to the calling thread alone, as
// the system refuses it to a program that changed its user: a seccomp filter that ends with the
// thread. Returns whether it is in place (not without seccomp filters, nor on another architecture).
bool refuseKillsOnThisThread()
{
#if defined(__x86_64__)
    const __u32 architecture = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    const __u32 architecture = AUDIT_ARCH_AARCH64;
#else
    return false;
#endif
    // The signal is the second argument of both calls; its low half comes first in the word.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, architecture, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_kill, 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_pidfd_send_signal, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SIGKILL, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog program = {static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])), filter};
    // Both are the calling thread's alone without SECCOMP_FILTER_FLAG_TSYNC.
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

// A program's null-terminated vectors, for a pool's start.
class ProgramVectors
{
public:
    explicit ProgramVectors(std::vector<std::string> arguments) : m_arguments(std::move(arguments))
    {
        for (std::string& argument : m_arguments)
            m_argv.push_back(&argument[0]);
        m_argv.push_back(nullptr);
        m_envp.push_back(nullptr);
    }
    Common::ChildReaper::Program program() const { return {m_argv[0], m_argv.data(), m_envp.data()}; }

private:
    std::vector<std::string> m_arguments;
    std::vector<char*> m_argv;
    std::vector<char*> m_envp;
};

// Sets a signal's disposition, and the calling thread's mask, for its own lifetime.
class SignalState
{
public:
    // blocked: a signal to block as well, or 0.
    SignalState(int signal, void (*handler)(int), int blocked = 0) : m_signal(signal)
    {
        struct sigaction action;
        std::memset(&action, 0, sizeof(action));
        action.sa_handler = handler;
        ::sigaction(signal, &action, &m_previous);
        sigset_t block;
        sigemptyset(&block);
        if (blocked > 0)
            sigaddset(&block, blocked);
        pthread_sigmask(SIG_BLOCK, &block, &m_previousMask);
    }
    ~SignalState()
    {
        pthread_sigmask(SIG_SETMASK, &m_previousMask, nullptr);
        ::sigaction(m_signal, &m_previous, nullptr);
    }
    SignalState(const SignalState&) = delete;
    SignalState& operator=(const SignalState&) = delete;

private:
    const int m_signal;
    struct sigaction m_previous;
    sigset_t m_previousMask;
};

class ProcessFactoryTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(ProcessFactoryTest);
    CPPUNIT_TEST(testProgramGetsItsArgumentsAloneAndEveryDefaultSignal);
    CPPUNIT_TEST(testSignalToAStartingChildRunsNoHandlerOfTheStarter);
    CPPUNIT_TEST(testProgramLeadsASessionAndGroupOfItsOwn);
    CPPUNIT_TEST(testEnvironmentIsMergedOrEmptyThenEachModeApplied);
    CPPUNIT_TEST(testProgramThatCannotStartThrowsTheSystemsText);
    CPPUNIT_TEST(testStartedChildIsKilledAndReapedOnlyWhileItRuns);
    CPPUNIT_TEST(testManyChildrenShareAFewReapersThatEndWithTheLast);
    CPPUNIT_TEST(testSlowStartsRunSideBySide);
    CPPUNIT_TEST(testStartThatThrowsLeavesItsReaperFree);
    CPPUNIT_TEST(testReaperStopsAtOnceAndLeavesRunningChildrenRunning);
    CPPUNIT_TEST(testStartWithoutDescriptorsFailsAndLeavesNoChild);
    CPPUNIT_TEST(testHeldProgramsGroupEndsWithIt);
    CPPUNIT_TEST(testStartGuardIsDetachedWatchedAndReplacedAtItsDeath);
    CPPUNIT_TEST(testGuardEndsTheHeldGroupsOfAKilledStarter);
    CPPUNIT_TEST(testWithoutCloseRangeTheChildClosesWhatIsOpenOnly);
    CPPUNIT_TEST(testGroupOfAProgramTheSystemReapedIsNeverSignalled);
    CPPUNIT_TEST(testStartReplacesEndedGuardsBeforeItGoesOn);
    CPPUNIT_TEST(testGuardsKilledAtOnceAreReplacedAndNeitherIsNamedAsGuarding);
    CPPUNIT_TEST(testGuardsCommandLineHoldsItsTitleAloneWhateverRoomItHas);
    CPPUNIT_TEST(testRefusedKillReturnsAndTheGroupEndsWithTheProgram);
    CPPUNIT_TEST(testEndingTheHeldClaimsEachPlaceOnce);
    CPPUNIT_TEST(testOnlyTheChildSignalIsRestoredToItsDefault);
    CPPUNIT_TEST_SUITE_END();

public:
    void setUp() override
    {
        char pattern[] = "process-XXXXXX";
        CPPUNIT_ASSERT(::mkdtemp(pattern) != nullptr);
        m_directory = pattern;
    }

    void tearDown() override
    {
        for (const std::string& file : m_files)
            ::unlink(file.c_str());
        ::rmdir(m_directory.c_str());
    }

    // Begins as a shell starts a program: its arguments as given, descriptors 0 to 2 alone, no signal
    // ignored or blocked, whatever the starter ignores (SIGPIPE, as the gateway does) or blocks.
    void testProgramGetsItsArgumentsAloneAndEveryDefaultSignal()
    {
        InheritableDescriptor held;
        CPPUNIT_ASSERT(held.fd() > 2);
        CPPUNIT_ASSERT_EQUAL(0, ::fcntl(held.fd(), F_GETFD) & FD_CLOEXEC);

        const std::string report = reportFile("arguments");
        // Texts a shell would split, expand or run are passed as they are.
        const std::vector<std::string> arguments = {
            probePath(), report, "", "two words", "$(echo no) `id` ; *", "n\xC3\xA4me\ttab\nline"};
        StartInfo info(arguments, true);
        int pid = 0;
        {
            const SignalState starter(SIGPIPE, SIG_IGN, SIGUSR2);
            pid = Common::ProcessFactory::createProcess(&info);
        }
        CPPUNIT_ASSERT(pid > 0);

        const Report seen = readReport(report);
        CPPUNIT_ASSERT(arguments == seen.arguments);
        CPPUNIT_ASSERT(!seen.descriptors.empty());
        for (int fd : seen.descriptors)
            CPPUNIT_ASSERT_MESSAGE("descriptor " + std::to_string(fd) + " was inherited", fd <= 2);
        CPPUNIT_ASSERT_EQUAL(std::string(), describe(seen.ignoredSignals));
        CPPUNIT_ASSERT_EQUAL(std::string(), describe(seen.blockedSignals));
        assertReaped(pid);
    }

    // A signal that reaches a child between its start and its exec (as a kill by name reaches it,
    // its command line being the starter's) acts as it would on the program, with the default
    // disposition: the starter's handler, which would run in the starter's memory, never runs.
    void testSignalToAStartingChildRunsNoHandlerOfTheStarter()
    {
        Common::ChildReaper::StartHooks hooks = Common::ChildReaper::StartHooks();
        hooks.inChild = &waitForTheSignal;
        Common::ChildReaperPool pool(1, hooks);
        __atomic_store_n(&startingChild, 0, __ATOMIC_SEQ_CST);
        __atomic_store_n(&signalSent, 0, __ATOMIC_SEQ_CST);
        handlerRuns = 0;
        const SignalState starter(SIGUSR1, &countHandlerRun);
        const Common::SmartPtr<Common::ChildProcess> child(new Common::ChildProcess());
        const ProgramVectors sleeper({"/bin/sleep", "30"});
        int error = -1;
        Common::OwnedThread starting;
        starting.start("starting", [&] { error = pool.start(sleeper.program(), child); });
        const bool told =
            selftest::waitUntil([] { return __atomic_load_n(&startingChild, __ATOMIC_SEQ_CST) != 0; }, 10000);
        const int pid = __atomic_load_n(&startingChild, __ATOMIC_SEQ_CST);
        if (told)
            ::kill(pid, SIGUSR1);
        __atomic_store_n(&signalSent, 1, __ATOMIC_SEQ_CST);
        starting.join();
        CPPUNIT_ASSERT(told);
        // The signal ended it before its exec; its start had begun, so it is reaped as a child that
        // ended at once.
        CPPUNIT_ASSERT_EQUAL(0, handlerRuns.load());
        CPPUNIT_ASSERT_EQUAL(0, error);
        CPPUNIT_ASSERT(child->waitUntilEnded(10000));
        assertReaped(pid);
    }

    // Not this process's session: where the system shares the processors out by session, a burst
    // of started programs would otherwise share one portion with this process.
    void testProgramLeadsASessionAndGroupOfItsOwn()
    {
        const std::string report = reportFile("session");
        StartInfo info({probePath(), report}, true);
        const int pid = Common::ProcessFactory::createProcess(&info);

        const Report seen = readReport(report);
        CPPUNIT_ASSERT_EQUAL(pid, seen.pid);
        CPPUNIT_ASSERT_EQUAL(pid, seen.session);
        CPPUNIT_ASSERT_EQUAL(pid, seen.group);
        assertReaped(pid);
    }

    void testEnvironmentIsMergedOrEmptyThenEachModeApplied()
    {
        using Info = Common::IProcessStartInfo;
        const std::vector<StartInfo::Variable> variables = {
            {"VELMO_PRE", "front", Info::Prepend}, {"VELMO_APP", "back", Info::Append},
            {"VELMO_SET", "new", Info::Set},       {"VELMO_NEW_PRE", "x", Info::Prepend},
            {"VELMO_NEW_APP", "y", Info::Append},  {"VELMO_ODD_MODE", "z", static_cast<Info::EnvVarMode>(7)},
            {"VELMO_TWICE", "1", Info::Set},       {"VELMO_TWICE", "2", Info::Append},
        };
        const char* inherited[] = {"VELMO_PRE", "VELMO_APP", "VELMO_SET"};
        for (const char* name : inherited)
            ::setenv(name, "old", 1);
        std::map<std::string, std::string> parent = processEnvironment();
        for (const char* name : inherited)
            ::unsetenv(name);
        if (runningUnderValgrind())
            parent.erase("LD_PRELOAD");

        struct Case
        {
            bool merge;
            std::map<std::string, std::string> expected;
        };
        std::map<std::string, std::string> merged = parent;
        merged["VELMO_PRE"] = "front:old";
        merged["VELMO_APP"] = "old:back";
        merged["VELMO_SET"] = "new";
        std::map<std::string, std::string> alone;
        alone["VELMO_PRE"] = "front";
        alone["VELMO_APP"] = "back";
        alone["VELMO_SET"] = "new";
        for (auto* expected : {&merged, &alone})
        {
            (*expected)["VELMO_NEW_PRE"] = "x";
            (*expected)["VELMO_NEW_APP"] = "y";
            (*expected)["VELMO_ODD_MODE"] = "z";
            (*expected)["VELMO_TWICE"] = "1:2";
        }
        const Case cases[] = {{true, merged}, {false, alone}};

        for (const Case& c : cases)
        {
            const std::string report = reportFile(c.merge ? "merged" : "alone");
            for (const char* name : inherited)
                ::setenv(name, "old", 1);
            StartInfo info({probePath(), report}, c.merge, variables);
            int pid = 0;
            try
            {
                pid = Common::ProcessFactory::createProcess(&info);
            }
            catch (...)
            {
                for (const char* name : inherited)
                    ::unsetenv(name);
                throw;
            }
            for (const char* name : inherited)
                ::unsetenv(name);

            Report seen = readReport(report);
            if (runningUnderValgrind())
                seen.environment.erase("LD_PRELOAD");
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.merge ? "merged" : "alone", describe(c.expected),
                                         describe(seen.environment));
            assertReaped(pid);
        }
    }

    void testStartedChildIsKilledAndReapedOnlyWhileItRuns()
    {
        // A sleeper is gone, zombie included, once killAndReap says it has ended.
        StartInfo sleeper({"/bin/sleep", "30"}, true);
        const Common::SmartPtr<Common::ChildProcess> running = Common::ProcessFactory::startProcess(&sleeper);
        CPPUNIT_ASSERT(!running->hasEnded());
        CPPUNIT_ASSERT(!running->waitUntilEnded(50));
        const int pid = running->pid();
        CPPUNIT_ASSERT(running->killAndReap(5000) == Common::ChildProcess::Killed::Ended);
        CPPUNIT_ASSERT(running->hasEnded());
        CPPUNIT_ASSERT_EQUAL(-1, ::kill(pid, 0));
        CPPUNIT_ASSERT_EQUAL(ESRCH, errno);

        // A child that ended by itself is reaped without anyone asking, and a later kill sends
        // nothing to whoever has its pid by then.
        const std::string report = reportFile("ended");
        StartInfo probe({probePath(), report}, true);
        const Common::SmartPtr<Common::ChildProcess> ended = Common::ProcessFactory::startProcess(&probe);
        // An instrumented probe on a loaded machine may take seconds to start, report and end.
        CPPUNIT_ASSERT(ended->waitUntilEnded(20000));
        CPPUNIT_ASSERT(ended->killAndReap(0) == Common::ChildProcess::Killed::Ended);
        readReport(report);
    }

    void testManyChildrenShareAFewReapersThatEndWithTheLast()
    {
        // Earlier tests' children may still be ending: counts may fall below these, never rise.
        const int threadsBefore = selftest::threadCount();
        const int descriptorsBefore = openDescriptorCount();
        constexpr int kStarters = 8;
        constexpr int kChildrenEach = 25;
        std::vector<Common::SmartPtr<Common::ChildProcess>> children(kStarters * kChildrenEach);
        std::vector<std::string> failures(kStarters);
        {
            // Several threads start at once; each joins before the counts below.
            std::vector<std::thread> starters;
            for (int s = 0; s < kStarters; ++s)
                starters.emplace_back([&children, &failures, s] {
                    StartInfo sleeper({"/bin/sleep", "30"}, true);
                    try
                    {
                        for (int i = 0; i < kChildrenEach; ++i)
                            children[s * kChildrenEach + i] = Common::ProcessFactory::startProcess(&sleeper);
                    }
                    catch (const std::exception& e)
                    {
                        failures[s] = e.what();
                    }
                });
            for (std::thread& starter : starters)
                starter.join();
        }
        for (const std::string& failure : failures)
            CPPUNIT_ASSERT_EQUAL(std::string(), failure);
        // All of them running cost a few threads, whatever ran before, and a descriptor each (and
        // an epoll set and a wake-up for each reaper).
        const int reapers = static_cast<int>(Common::ChildReaperPool::kReapers);
        CPPUNIT_ASSERT_MESSAGE(std::to_string(selftest::threadCount()) + " threads, " + std::to_string(threadsBefore) +
                                   " before",
                               selftest::threadCount() <= threadsBefore + reapers);
        const int running = selftest::threadsNamed("ChildReaper");
        CPPUNIT_ASSERT_MESSAGE(std::to_string(running) + " reapers", running >= 1 && running <= reapers);
        CPPUNIT_ASSERT(openDescriptorCount() <= descriptorsBefore + 2 * reapers + static_cast<int>(children.size()));
        std::vector<int> pids;
        for (const auto& child : children)
        {
            CPPUNIT_ASSERT(!child->hasEnded());
            pids.push_back(child->pid());
        }

        // Half end by a signal from outside, which the reaper must notice by itself; the other
        // half are stopped through their handle, which returns once the child is reaped.
        for (size_t i = 0; i < children.size(); i += 2)
            CPPUNIT_ASSERT_EQUAL(0, ::kill(pids[i], SIGTERM));
        for (size_t i = 1; i < children.size(); i += 2)
            CPPUNIT_ASSERT(children[i]->killAndReap(10000) == Common::ChildProcess::Killed::Ended);
        for (size_t i = 0; i < children.size(); ++i)
        {
            CPPUNIT_ASSERT(children[i]->waitUntilEnded(20000));
            assertReaped(pids[i]);
        }
        // With the last child reaped the reapers' threads end and every descriptor is closed.
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return selftest::threadsBackTo(threadsBefore); }, 10000));
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return openDescriptorCount() <= descriptorsBefore; }, 10000));

        // The next start brings one back.
        StartInfo sleeper({"/bin/sleep", "30"}, true);
        const Common::SmartPtr<Common::ChildProcess> again = Common::ProcessFactory::startProcess(&sleeper);
        CPPUNIT_ASSERT_EQUAL(1, selftest::threadsNamed("ChildReaper"));
        CPPUNIT_ASSERT(again->killAndReap(10000) == Common::ChildProcess::Killed::Ended);
        assertReaped(again->pid());
    }

    // Starting a program holds the starting thread until the child has exec'd its image. Children
    // that take 200 ms to get there (they pause before their exec, on the start path of every
    // program) and are asked for at once start side by side on the pool's few threads: one after
    // another they would take at least 6.4 s, eight at a time take 0.8 s on a quiet machine.
    void testSlowStartsRunSideBySide()
    {
        const int threadsBefore = selftest::threadCount();
        constexpr int kStarts = 32;
        Common::ChildReaper::StartHooks hooks = Common::ChildReaper::StartHooks();
        hooks.inChild = &pauseBeforeExec;
        Common::ChildReaperPool pool(Common::ChildReaperPool::kReapers, hooks);
        std::vector<Common::SmartPtr<Common::ChildProcess>> children;
        for (int i = 0; i < kStarts; ++i)
            children.emplace_back(new Common::ChildProcess());
        std::vector<int> errors(kStarts, -1);
        __atomic_store_n(&mostChildrenStarting, 0, __ATOMIC_SEQ_CST);
        const ProgramVectors sleeper({"/bin/sleep", "30"});
        long long tookMs = 0;
        {
            std::mutex lock;
            std::condition_variable released;
            bool go = false;
            std::vector<std::thread> starters;
            for (int i = 0; i < kStarts; ++i)
                starters.emplace_back([&, i] {
                    {
                        std::unique_lock<std::mutex> hold(lock);
                        released.wait(hold, [&] { return go; });
                    }
                    errors[i] = pool.start(sleeper.program(), children[i]);
                });
            const auto began = std::chrono::steady_clock::now();
            {
                std::lock_guard<std::mutex> hold(lock);
                go = true;
            }
            released.notify_all();
            for (std::thread& starter : starters)
                starter.join();
            tookMs =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
        }
        const int reapers = selftest::threadsNamed("ChildReaper");
        int running = 0;
        for (const auto& child : children)
            if (child->killAndReap(10000) == Common::ChildProcess::Killed::Ended)
                ++running;
        for (int error : errors)
            CPPUNIT_ASSERT_EQUAL(0, error);
        CPPUNIT_ASSERT_EQUAL(kStarts, running);
        const int most = __atomic_load_n(&mostChildrenStarting, __ATOMIC_SEQ_CST);
        CPPUNIT_ASSERT_MESSAGE(std::to_string(most) + " at once",
                               most > 1 && most <= static_cast<int>(Common::ChildReaperPool::kReapers));
        // One after another they would take at least the sum of their pauses; side by side, a
        // fraction of it.
        const long long sumMs = kStarts * kPauseBeforeExecMs;
        CPPUNIT_ASSERT_MESSAGE(std::to_string(tookMs) + " ms for starts of " + std::to_string(sumMs) + " ms in all",
                               tookMs * 2 < sumMs);
        CPPUNIT_ASSERT_MESSAGE(std::to_string(reapers) + " reapers",
                               reapers <= static_cast<int>(Common::ChildReaperPool::kReapers));
        for (const auto& child : children)
            assertReaped(child->pid());
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return selftest::threadsBackTo(threadsBefore); }, 10000));
    }

    // A start that throws on its reaper's thread (memory ran out) leaves nothing running and holds
    // no start in hand afterwards: the next starts, one at a time, go to the same reaper again, as
    // starts with none in hand do, and start their programs.
    void testStartThatThrowsLeavesItsReaperFree()
    {
        Common::ChildReaper::StartHooks hooks = Common::ChildReaper::StartHooks();
        hooks.beforeStart = &throwOnTheFirstStart;
        startingReapers.clear();
        Common::ChildReaperPool pool(2, hooks);
        const ProgramVectors sleeper({"/bin/sleep", "30"});
        const Common::SmartPtr<Common::ChildProcess> failed(new Common::ChildProcess());
        CPPUNIT_ASSERT_THROW(pool.start(sleeper.program(), failed), std::bad_alloc);
        CPPUNIT_ASSERT_EQUAL(0, failed->pid());
        for (int i = 0; i < 2; ++i)
        {
            const Common::SmartPtr<Common::ChildProcess> child(new Common::ChildProcess());
            CPPUNIT_ASSERT_EQUAL(0, pool.start(sleeper.program(), child));
            CPPUNIT_ASSERT(child->killAndReap(10000) == Common::ChildProcess::Killed::Ended);
            assertReaped(child->pid());
        }
        CPPUNIT_ASSERT_EQUAL(size_t(3), startingReapers.size());
        CPPUNIT_ASSERT(startingReapers[1] == startingReapers[0]);
        CPPUNIT_ASSERT(startingReapers[2] == startingReapers[0]);
    }

    // What the library's unload does to the process's reaper: a reaper whose children still run
    // stops at once, ends its thread and closes its own descriptors; a started program may outlive
    // its starter, so its children run on.
    void testReaperStopsAtOnceAndLeavesRunningChildrenRunning()
    {
        const int threadsBefore = selftest::threadCount();
        const int descriptorsBefore = openDescriptorCount();
        std::vector<Common::SmartPtr<Common::ChildProcess>> children;
        for (int i = 0; i < 3; ++i)
            children.emplace_back(new Common::ChildProcess());
        auto reaper = std::make_unique<Common::ChildReaper>();
        const ProgramVectors sleeper({"/bin/sleep", "30"});
        for (auto& child : children)
            CPPUNIT_ASSERT_EQUAL(0, reaper->start(sleeper.program(), child));
        const auto stopping = std::chrono::steady_clock::now();
        reaper.reset();
        CPPUNIT_ASSERT(std::chrono::steady_clock::now() - stopping < std::chrono::seconds(10));
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return selftest::threadsBackTo(threadsBefore); }, 10000));
        // Each child's handle keeps its pidfd; the reaper's epoll set and wake-up are gone.
        CPPUNIT_ASSERT(openDescriptorCount() <= descriptorsBefore + static_cast<int>(children.size()));
        for (const auto& child : children)
        {
            CPPUNIT_ASSERT(!child->hasEnded());
            CPPUNIT_ASSERT_EQUAL(0, ::kill(child->pid(), 0));
            // Nobody reaps it any more: the signal goes, the wait gives up.
            CPPUNIT_ASSERT(child->killAndReap(0) == Common::ChildProcess::Killed::Running);
            while (::waitpid(child->pid(), nullptr, 0) < 0 && errno == EINTR)
            {
            }
            assertReaped(child->pid());
        }
    }

    // Out of descriptors, first for the reaper's own, then for the child's pidfd after the start:
    // the start fails with the system's text, and a child that could not be watched is gone.
    void testStartWithoutDescriptorsFailsAndLeavesNoChild()
    {
        if (runningUnderValgrind())
            return; // valgrind keeps descriptors of its own under the limit
        CPPUNIT_ASSERT(selftest::waitUntil([] { return childCount() == 0; }, 20000));
        CPPUNIT_ASSERT(selftest::waitUntil([] { return selftest::threadsNamed("ChildReaper") == 0; }, 10000));
        rlimit saved;
        CPPUNIT_ASSERT_EQUAL(0, ::getrlimit(RLIMIT_NOFILE, &saved));
        for (const int free : {0, 2})
        {
            rlimit lowered = saved;
            lowered.rlim_cur = limitLeavingFree(free);
            std::string message;
            CPPUNIT_ASSERT_EQUAL(0, ::setrlimit(RLIMIT_NOFILE, &lowered));
            try
            {
                StartInfo sleeper({"/bin/sleep", "30"}, true);
                Common::ProcessFactory::createProcess(&sleeper);
            }
            catch (const std::runtime_error& e)
            {
                message = e.what();
            }
            CPPUNIT_ASSERT_EQUAL(0, ::setrlimit(RLIMIT_NOFILE, &saved));
            CPPUNIT_ASSERT_MESSAGE(std::to_string(free) + ": " + message,
                                   message.find(std::strerror(EMFILE)) != std::string::npos);
            CPPUNIT_ASSERT_EQUAL(0, childCount());
        }
    }

    void testProgramThatCannotStartThrowsTheSystemsText()
    {
        struct Case
        {
            const char* program;
            int error;
        };
        const Case cases[] = {
            {"/nonexistent-velmo-dir/program", ENOENT},
            {"sh", ENOENT}, // no PATH search, though /bin/sh exists
            {"/", EACCES},  // a directory
        };
        for (const Case& c : cases)
        {
            StartInfo info({c.program, "argument"}, true);
            std::string message;
            try
            {
                const int pid = Common::ProcessFactory::createProcess(&info);
                CPPUNIT_ASSERT_MESSAGE(std::string(c.program) + " was started", runningUnderValgrind());
                assertReaped(pid);
                continue;
            }
            catch (const std::runtime_error& e)
            {
                message = e.what();
            }
            CPPUNIT_ASSERT_MESSAGE(message, message.find(c.program) != std::string::npos);
            CPPUNIT_ASSERT_MESSAGE(message, message.find(std::strerror(c.error)) != std::string::npos);
        }

        StartInfo nothing({}, true);
        CPPUNIT_ASSERT_THROW(Common::ProcessFactory::createProcess(&nothing), std::runtime_error);
        // A failed start leaves the reaper nothing to wait for: its thread ends.
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return selftest::threadsNamed("ChildReaper") == 0; }, 10000));
    }

    // A held wrapper script whose child stays in its group (and notes each SIGTERM it gets, ignoring
    // it): the child ends with the wrapper however the wrapper ends. A kill through the handle ends
    // the whole group at once, no SIGTERM first; a wrapper that ends by itself, or by a signal from
    // elsewhere, leaves its child SIGTERM and then SIGKILL.
    void testHeldProgramsGroupEndsWithIt()
    {
        enum class End
        {
            Killed,   // killAndReap
            Itself,   // exits
            Signalled // SIGKILL from elsewhere, to the wrapper alone
        };
        struct Case
        {
            const char* name;
            End end;
            bool warned; // the child got SIGTERM before its end
        };
        const Case cases[] = {
            {"killed", End::Killed, false},
            {"ended", End::Itself, true},
            {"signalled", End::Signalled, true},
        };
        for (const Case& c : cases)
        {
            const std::string childFile = reportFile(std::string(c.name) + ".child");
            const std::string endFile = reportFile(std::string(c.name) + ".end");
            const std::string termFile = reportFile(std::string(c.name) + ".term");
            const Common::SmartPtr<Common::ChildProcess> held =
                Common::ProcessFactory::startHeld(heldWrapper(childFile, endFile, termFile).get());
            const int group = held->pid();
            int child = 0;
            CPPUNIT_ASSERT_MESSAGE(c.name, selftest::waitUntil(
                                               [&] {
                                                   std::ifstream written(childFile);
                                                   return static_cast<bool>(written >> child);
                                               },
                                               20000));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, group, selftest::ProcessStat(child).group);
            switch (c.end)
            {
            case End::Killed:
                CPPUNIT_ASSERT_MESSAGE(c.name, held->killAndReap(10000) == Common::ChildProcess::Killed::Ended);
                break;
            case End::Itself:
                std::ofstream(endFile).put('\n');
                CPPUNIT_ASSERT_MESSAGE(c.name, held->waitUntilEnded(30000));
                break;
            case End::Signalled:
                CPPUNIT_ASSERT_EQUAL(0, ::kill(group, SIGKILL));
                CPPUNIT_ASSERT_MESSAGE(c.name, held->waitUntilEnded(30000));
                break;
            }
            // Through its group's grace the ended wrapper stays unreaped, keeping the group's id.
            if (c.warned)
                CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, 'Z', selftest::ProcessStat(group).state);
            // The SIGKILL comes after the grace, or with the kill (it takes effect when the child
            // next runs).
            CPPUNIT_ASSERT_MESSAGE(c.name, selftest::waitUntil([&] { return selftest::liveGroupMembers(group) == 0; },
                                                               Common::ChildProcess::kGroupGraceMs + 10000));
            std::string noted;
            std::ifstream(termFile) >> noted;
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, std::string(c.warned ? "term" : ""), noted);
            // Reaped once its group has ended.
            assertReaped(group);
        }
    }

    // Two guards serve every place of a table, each nobody's child here, in a session of its own,
    // holding no descriptor of this process but its watch on it and its socket. When one is killed
    // the other, running already, is named at once in one line, without a start; the watch then
    // starts a new second one. A full table refuses (only a small one fills), and the guards end
    // when their table goes.
    void testStartGuardIsDetachedWatchedAndReplacedAtItsDeath()
    {
        guardNotices.clear();
        std::vector<int> guards;
        {
            Common::StartGuard guard(2);
            guard.setNotice(&keepGuardNotice);
            std::size_t places[3] = {};
            CPPUNIT_ASSERT_EQUAL(0, guard.reserve(places[0]));
            const std::vector<int> first = guard.guardPids();
            CPPUNIT_ASSERT_EQUAL(size_t(2), first.size());
            CPPUNIT_ASSERT(first[0] > 0 && first[1] > 0 && first[0] != first[1]);
            CPPUNIT_ASSERT_EQUAL(0, guard.reserve(places[1]));
            CPPUNIT_ASSERT(first == guard.guardPids());
            CPPUNIT_ASSERT(places[0] != places[1]);
            CPPUNIT_ASSERT_EQUAL(EAGAIN, guard.reserve(places[2]));

            for (int one : first)
            {
                const selftest::ProcessStat stat(one);
                CPPUNIT_ASSERT(stat.parent != ::getpid());
                CPPUNIT_ASSERT_EQUAL(one, stat.session);
                const std::string proc = "/proc/" + std::to_string(one);
                std::ifstream comm(proc + "/comm");
                std::string name;
                CPPUNIT_ASSERT(comm >> name);
                CPPUNIT_ASSERT_EQUAL(std::string("StartGuard"), name);
                // Its command line is its own, in the room this process's takes: nothing of this
                // program's name or arguments is left there.
                const std::string area = fileText("/proc/self/cmdline");
                const std::string title = "StartGuard of " + std::to_string(::getpid());
                const std::string shown = title.substr(0, std::min(title.size(), area.size() - 1));
                CPPUNIT_ASSERT_EQUAL(shown + std::string(area.size() - shown.size(), '\0'),
                                     fileText(proc + "/cmdline"));
                // Closed before reserve returns: everything but the pidfd it waits on and its socket
                // (and, for a moment after it has sent it, the pidfd of itself that it sent).
                std::string held;
                selftest::waitUntil(
                    [&] {
                        std::vector<std::string> targets;
                        const std::unique_ptr<DIR, int (*)(DIR*)> listed(::opendir((proc + "/fd").c_str()), ::closedir);
                        while (const dirent* entry = listed ? ::readdir(listed.get()) : nullptr)
                        {
                            char target[64] = {};
                            if (entry->d_name[0] != '.' &&
                                ::readlink((proc + "/fd/" + entry->d_name).c_str(), target, sizeof(target) - 1) > 0)
                                targets.push_back(std::string(target).substr(0, 7));
                        }
                        std::sort(targets.begin(), targets.end());
                        held = targets.size() == 2 ? targets[0] + " " + targets[1] : std::to_string(targets.size());
                        return held == "anon_in socket:";
                    },
                    10000);
                CPPUNIT_ASSERT_EQUAL(std::string("anon_in socket:"), held);
            }

            guard.release(places[1]);
            CPPUNIT_ASSERT_EQUAL(0, ::kill(first[0], SIGKILL));
            CPPUNIT_ASSERT(selftest::waitUntil(
                [&] {
                    guards = guard.guardPids();
                    return guards.size() == 2 && guards != first &&
                           std::find(guards.begin(), guards.end(), first[0]) == guards.end();
                },
                10000));
            CPPUNIT_ASSERT(selftest::processEnded(first[0]));
            // The guard that ran beside it guards on; a new one is the other.
            CPPUNIT_ASSERT(std::find(guards.begin(), guards.end(), first[1]) != guards.end());
            // Reported once the new one runs, naming either of the two.
            CPPUNIT_ASSERT(selftest::waitUntil([] { return !guardNoticesCopy().empty(); }, 10000));
            const std::vector<std::string> notices = guardNoticesCopy();
            CPPUNIT_ASSERT_EQUAL(size_t(1), notices.size());
            CPPUNIT_ASSERT_MESSAGE(notices[0], notices[0] == endedNotice(first[0], guards[0], "1 program") ||
                                                   notices[0] == endedNotice(first[0], guards[1], "1 program"));
            CPPUNIT_ASSERT_EQUAL(0, guard.reserve(places[1]));
            CPPUNIT_ASSERT(guards == guard.guardPids());
            guard.release(places[0]);
            guard.release(places[1]);
        }
        for (int one : guards)
            CPPUNIT_ASSERT(selftest::waitUntil([&] { return selftest::processEnded(one); }, 10000));
        CPPUNIT_ASSERT_EQUAL(size_t(1), guardNoticesCopy().size());

        // A table of the default size has a place for every process the system can run: far more
        // programs than a gateway ever holds take one each.
        Common::StartGuard large;
        std::vector<std::size_t> taken(20000);
        for (std::size_t& place : taken)
            CPPUNIT_ASSERT_EQUAL(0, large.reserve(place));
        for (std::size_t place : taken)
            large.release(place);
    }

    // A starter killed with SIGKILL, after one of its two guards was killed and the other was named
    // as guarding (the new second one may or may not run yet): its held wrappers and their children
    // end, all at once with SIGKILL from the guards, the one it did not hold runs on, and its guards
    // end too.
    void testGuardEndsTheHeldGroupsOfAKilledStarter()
    {
        const std::string report = reportFile("held-starter");
        StartInfo info({heldStarterPath(), report}, true);
        const Common::SmartPtr<Common::ChildProcess> starter = Common::ProcessFactory::startProcess(&info);
        CPPUNIT_ASSERT_MESSAGE("no report from the starter",
                               selftest::waitUntil([&] { return ::access(report.c_str(), F_OK) == 0; }, 30000));
        std::map<std::string, std::vector<std::string>> lines;
        std::ifstream listed(report);
        for (std::string line; std::getline(listed, line);)
        {
            const std::string::size_type blank = line.find(' ');
            lines[line.substr(0, blank)].push_back(blank == std::string::npos ? "" : line.substr(blank + 1));
        }
        const std::vector<std::string>& held = lines["held"];
        const std::vector<std::string>& guards = lines["guard"];
        CPPUNIT_ASSERT_EQUAL(size_t(3), held.size());
        CPPUNIT_ASSERT_EQUAL(size_t(1), lines["free"].size());
        CPPUNIT_ASSERT_EQUAL(size_t(2), guards.size());
        CPPUNIT_ASSERT(guards[0] != guards[1]);
        // The guard named answered after the other's end: the one beside it or the new one.
        CPPUNIT_ASSERT_EQUAL(size_t(1), lines["notice"].size());
        const std::string& notice = lines["notice"][0];
        const std::string head = "the start guard (process " + guards[0] + ") has ended; process ";
        CPPUNIT_ASSERT_MESSAGE(notice, notice.compare(0, head.size(), head) == 0);
        const int named = std::atoi(notice.c_str() + head.size());
        CPPUNIT_ASSERT_EQUAL(notice, endedNotice(std::stoi(guards[0]), named, "2 programs"));
        CPPUNIT_ASSERT(!selftest::processEnded(named));
        CPPUNIT_ASSERT(!selftest::processEnded(std::stoi(guards[1])));

        // Each wrapper and its child run.
        std::vector<int> groups;
        for (const std::string& group : held)
            groups.push_back(std::stoi(group));
        const int free = std::stoi(lines["free"][0]);
        for (int group : groups)
            CPPUNIT_ASSERT_MESSAGE(std::to_string(group),
                                   selftest::waitUntil([&] { return selftest::liveGroupMembers(group) == 2; }, 20000));
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return selftest::liveGroupMembers(free) == 2; }, 20000));
        CPPUNIT_ASSERT(starter->killAndReap(10000) == Common::ChildProcess::Killed::Ended);
        for (int group : groups)
            CPPUNIT_ASSERT_MESSAGE(std::to_string(group),
                                   selftest::waitUntil([&] { return selftest::liveGroupMembers(group) == 0; },
                                                       Common::ChildProcess::kGroupGraceMs + 20000));
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return selftest::processEnded(std::stoi(guards[1])); }, 10000));
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return selftest::processEnded(named); }, 10000));
        CPPUNIT_ASSERT_EQUAL(2, selftest::liveGroupMembers(free));
        ::kill(-free, SIGKILL);
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return selftest::liveGroupMembers(free) == 0; }, 10000));
    }

    // A system without close_range (forced by the hook): the child closes the descriptors it finds
    // open, one close each, not every number below the descriptor limit, which is raised here as
    // both programs raise theirs.
    void testWithoutCloseRangeTheChildClosesWhatIsOpenOnly()
    {
        rlimit saved{};
        CPPUNIT_ASSERT_EQUAL(0, ::getrlimit(RLIMIT_NOFILE, &saved));
        rlimit raised = saved;
        raised.rlim_cur = saved.rlim_max;
        CPPUNIT_ASSERT_EQUAL(0, ::setrlimit(RLIMIT_NOFILE, &raised));
        std::vector<std::unique_ptr<InheritableDescriptor>> held;
        for (int i = 0; i < 40; ++i)
            held.emplace_back(new InheritableDescriptor());
        long closes = -1;
        Common::ChildReaper::StartHooks hooks = Common::ChildReaper::StartHooks();
        hooks.closesWithoutCloseRange = &closes;
        const std::string report = reportFile("without-close-range");
        int open = 0;
        int error = -1;
        Common::SmartPtr<Common::ChildProcess> child(new Common::ChildProcess());
        {
            Common::ChildReaperPool pool(1, hooks);
            const ProgramVectors probe({probePath(), report});
            open = openDescriptorCount();
            error = pool.start(probe.program(), child);
            CPPUNIT_ASSERT(child->waitUntilEnded(20000));
        }
        held.clear();
        CPPUNIT_ASSERT_EQUAL(0, ::setrlimit(RLIMIT_NOFILE, &saved));
        CPPUNIT_ASSERT_EQUAL(0, error);
        const Report seen = readReport(report);
        CPPUNIT_ASSERT(!seen.descriptors.empty());
        for (int fd : seen.descriptors)
            CPPUNIT_ASSERT_MESSAGE("descriptor " + std::to_string(fd) + " was inherited", fd <= 2);
        // The 40 above and what else was open from 3 up (the reaper's own, the test runner's); a few
        // more for what another thread of this process may have opened meanwhile.
        CPPUNIT_ASSERT_MESSAGE(std::to_string(closes) + " closes with " + std::to_string(open) + " open",
                               closes >= 40 && closes <= open + 8);
    }

    // With SIGCHLD ignored (as a supervisor may leave it, and as the programs' main undoes), the
    // system reaps a held program the moment it ends: nothing holds its group's id, so the group is
    // never signalled by it, and what is left of it runs on rather than risk a group that took the id.
    void testGroupOfAProgramTheSystemReapedIsNeverSignalled()
    {
        const SignalState ignored(SIGCHLD, SIG_IGN);
        StartInfo wrapper({"/bin/sh", "-c", "/bin/sleep 30 & exec /bin/sleep 30"}, true);
        const Common::SmartPtr<Common::ChildProcess> held = Common::ProcessFactory::startHeld(&wrapper);
        const int group = held->pid();
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return selftest::liveGroupMembers(group) == 2; }, 20000));
        CPPUNIT_ASSERT_EQUAL(0, ::kill(group, SIGKILL));
        CPPUNIT_ASSERT(held->waitUntilEnded(20000));
        // Ended and gone at once: no grace is timed, no SIGTERM or SIGKILL is due.
        CPPUNIT_ASSERT(processIsGone(group));
        CPPUNIT_ASSERT(held->killAndReap(0) == Common::ChildProcess::Killed::Ended);
        CPPUNIT_ASSERT_EQUAL(1, selftest::liveGroupMembers(group));
        ::kill(-group, SIGKILL);
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return selftest::liveGroupMembers(group) == 0; }, 10000));
    }

    // Two guards that have ended are replaced before the next start goes on, by that start itself
    // unless the watch came first: once reserve returns, a guard runs, and one notice for each says
    // so.
    void testStartReplacesEndedGuardsBeforeItGoesOn()
    {
        guardNotices.clear();
        Common::StartGuard guard(4);
        guard.setNotice(&keepGuardNotice);
        std::size_t places[2] = {};
        CPPUNIT_ASSERT_EQUAL(0, guard.reserve(places[0]));
        const std::vector<int> first = guard.guardPids();
        CPPUNIT_ASSERT_EQUAL(size_t(2), first.size());
        for (int one : first)
            CPPUNIT_ASSERT_EQUAL(0, ::kill(one, SIGKILL));
        for (int one : first)
            CPPUNIT_ASSERT(selftest::waitUntil([&] { return selftest::processEnded(one); }, 10000));
        CPPUNIT_ASSERT_EQUAL(0, guard.reserve(places[1]));
        const std::vector<int> now = guard.guardPids();
        CPPUNIT_ASSERT(!now.empty());
        for (int one : now)
        {
            CPPUNIT_ASSERT(std::find(first.begin(), first.end(), one) == first.end());
            CPPUNIT_ASSERT(!selftest::processEnded(one));
        }
        // Said by whoever noticed (the watch may have come first), once it has let the lock go.
        selftest::waitUntil([] { return guardNoticesCopy().size() >= 2; }, 10000);
        std::vector<std::string> notices = guardNoticesCopy();
        CPPUNIT_ASSERT_EQUAL(size_t(2), notices.size());
        std::sort(notices.begin(), notices.end());
        std::vector<int> ended = first;
        std::sort(ended.begin(), ended.end(), [](int a, int b) { return std::to_string(a) < std::to_string(b); });
        for (std::size_t i = 0; i < 2; ++i)
            CPPUNIT_ASSERT_MESSAGE(notices[i], notices[i].find("the start guard (process " + std::to_string(ended[i]) +
                                                               ") has ended; process ") == 0);
        guard.release(places[0]);
        guard.release(places[1]);
    }

    // Both guards killed at once, as one command kills them, and no start coming: the watch starts
    // two new ones by itself, and each end is reported naming a guard that answered after it, so
    // never the other one killed. Both are stopped before the kills here, so that the second cannot
    // answer whenever its kill lands, and its end is reported first.
    void testGuardsKilledAtOnceAreReplacedAndNeitherIsNamedAsGuarding()
    {
        guardNotices.clear();
        Common::StartGuard guard(4);
        guard.setNotice(&keepGuardNotice);
        std::size_t place = 0;
        CPPUNIT_ASSERT_EQUAL(0, guard.reserve(place));
        const std::vector<int> first = guard.guardPids();
        CPPUNIT_ASSERT_EQUAL(size_t(2), first.size());
        for (int one : first)
            CPPUNIT_ASSERT_EQUAL(0, ::kill(one, SIGSTOP));
        CPPUNIT_ASSERT_EQUAL(0, ::kill(first[0], SIGKILL));
        CPPUNIT_ASSERT(selftest::waitUntil([] { return guardNoticesCopy().size() == 1; }, 20000));
        CPPUNIT_ASSERT_EQUAL(0, ::kill(first[1], SIGKILL));
        std::vector<int> now;
        const auto isFirst = [&](int pid) { return std::find(first.begin(), first.end(), pid) != first.end(); };
        CPPUNIT_ASSERT(selftest::waitUntil(
            [&] {
                now = guard.guardPids();
                return now.size() == 2 && std::none_of(now.begin(), now.end(), isFirst) &&
                       guardNoticesCopy().size() == 2;
            },
            20000));
        const std::vector<std::string> notices = guardNoticesCopy();
        for (std::size_t i = 0; i < first.size(); ++i)
        {
            const std::string head = "the start guard (process " + std::to_string(first[i]) + ") has ended; process ";
            CPPUNIT_ASSERT_MESSAGE(notices[i], notices[i].compare(0, head.size(), head) == 0);
            const int named = std::atoi(notices[i].c_str() + head.size());
            CPPUNIT_ASSERT_MESSAGE(notices[i], named > 0 && !isFirst(named));
            CPPUNIT_ASSERT_EQUAL(endedNotice(first[i], named, "1 program"), notices[i]);
        }
        guard.release(place);
    }

    // A guard's title in its copy of the starter's argument area, whatever room that has: cut to fit
    // with its last byte 0 (so the system shows no further), nothing of the starter's left.
    void testGuardsCommandLineHoldsItsTitleAloneWhateverRoomItHas()
    {
        const std::string title = "StartGuard of 4711";
        const std::string starter("/usr/bin/velmosdksrv\0-c\0/etc/velmo/velmosdksrv.cfg\0", 50);
        for (const std::size_t room : {std::size_t(1), std::size_t(5), title.size(), title.size() + 1, starter.size()})
        {
            std::string area = starter.substr(0, room);
            Common::startguard::retitle(&area[0], area.size(), title.c_str());
            const std::string shown = title.substr(0, std::min(title.size(), room - 1));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(std::to_string(room), shown + std::string(room - shown.size(), '\0'), area);
        }
    }

    // A kill the system refuses (as to a program that changed its user; here a filter on the killing
    // thread alone) is not waited for: it returns with the program running, and another start goes
    // on. Once the program ends by itself, its group is ended at once, with no SIGTERM first, as a
    // killed program's is.
    void testRefusedKillReturnsAndTheGroupEndsWithTheProgram()
    {
        if (runningUnderValgrind())
            return; // valgrind does not run seccomp filters
        const std::string childFile = reportFile("refused.child");
        const std::string endFile = reportFile("refused.end");
        const std::string termFile = reportFile("refused.term");
        const Common::SmartPtr<Common::ChildProcess> held =
            Common::ProcessFactory::startHeld(heldWrapper(childFile, endFile, termFile).get());
        const int group = held->pid();
        int child = 0;
        CPPUNIT_ASSERT(selftest::waitUntil(
            [&] {
                std::ifstream written(childFile);
                return static_cast<bool>(written >> child);
            },
            20000));
        std::promise<int> outcome;
        std::future<int> killed = outcome.get_future();
        std::thread killer([&] {
            if (!refuseKillsOnThisThread())
                outcome.set_value(-1);
            else
                outcome.set_value(held->killAndReap(60000) == Common::ChildProcess::Killed::Refused ? 0 : 1);
        });
        const bool returned = killed.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        if (!returned)
            // Ends the program, which a kill that waits for it is waiting for.
            std::ofstream(endFile).put('\n');
        killer.join();
        CPPUNIT_ASSERT_MESSAGE("the refused kill waited for the program", returned);
        const int result = killed.get();
        if (result < 0)
        {
            std::ofstream(endFile).put('\n');
            CPPUNIT_ASSERT(held->waitUntilEnded(30000));
            std::cerr << "testRefusedKillReturnsAndTheGroupEndsWithTheProgram: not run, no seccomp filter here\n";
            return;
        }
        CPPUNIT_ASSERT_EQUAL(0, result);
        CPPUNIT_ASSERT(!held->hasEnded());
        CPPUNIT_ASSERT(!selftest::processEnded(group));
        CPPUNIT_ASSERT(!selftest::processEnded(child));

        StartInfo next({"/bin/sh", "-c", "exit 0"}, true);
        CPPUNIT_ASSERT(Common::ProcessFactory::startHeld(&next)->waitUntilEnded(20000));

        std::ofstream(endFile).put('\n');
        CPPUNIT_ASSERT(held->waitUntilEnded(30000));
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return selftest::liveGroupMembers(group) == 0; }, 20000));
        assertReaped(group);
        std::string noted;
        std::ifstream(termFile) >> noted;
        CPPUNIT_ASSERT_EQUAL(std::string(), noted);
    }

    // Ending a table claims each place before it signals it, so that of two guards ending it, one
    // alone signals each: a second pass finds every place empty. A start under way is ended by its
    // pid, a group by its id.
    void testEndingTheHeldClaimsEachPlaceOnce()
    {
        std::atomic<int32_t> words[4] = {};
        pid_t helpers[2] = {};
        for (pid_t& helper : helpers)
        {
            helper = ::fork();
            if (helper == 0)
            {
                ::setpgid(0, 0);
                for (;;)
                    ::pause();
            }
            CPPUNIT_ASSERT(helper > 0);
            // Also here: the group exists once fork returns, whoever runs first.
            ::setpgid(helper, helper);
        }
        words[0] = 3;
        words[1] = helpers[0];
        words[3] = -helpers[1];
        Common::startguard::endHeld(words, 3);
        // Nothing left for another guard to signal: once reaped, the ids are free to be taken.
        for (std::size_t place = 1; place <= 3; ++place)
            CPPUNIT_ASSERT_EQUAL(0, words[place].load());
        CPPUNIT_ASSERT_EQUAL(3, words[0].load());
        for (pid_t helper : helpers)
        {
            int status = 0;
            CPPUNIT_ASSERT_EQUAL(helper, ::waitpid(helper, &status, 0));
            CPPUNIT_ASSERT(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        }
    }

    // What the programs' main does first: SIGCHLD, ignored or with SA_NOCLDWAIT, is back at its
    // default; every other signal the parent left ignored stays ignored (nohup's SIGHUP), and a
    // handler stays.
    void testOnlyTheChildSignalIsRestoredToItsDefault()
    {
        const SignalState ignoredHangup(SIGHUP, SIG_IGN);
        const SignalState ignoredUser(SIGUSR2, SIG_IGN);
        const SignalState handled(SIGUSR1, &countHandlerRun);
        struct sigaction previousChild;
        CPPUNIT_ASSERT_EQUAL(0, ::sigaction(SIGCHLD, nullptr, &previousChild));
        const struct
        {
            void (*handler)(int);
            int flags;
        } childCases[] = {{SIG_IGN, 0}, {SIG_DFL, SA_NOCLDWAIT}, {SIG_IGN, SA_NOCLDWAIT}};
        for (const auto& c : childCases)
        {
            struct sigaction child;
            std::memset(&child, 0, sizeof(child));
            child.sa_handler = c.handler;
            child.sa_flags = c.flags;
            CPPUNIT_ASSERT_EQUAL(0, ::sigaction(SIGCHLD, &child, nullptr));
            Common::ProcessFactory::restoreDefaultChildSignal();
            struct sigaction now[4];
            ::sigaction(SIGHUP, nullptr, &now[0]);
            ::sigaction(SIGUSR2, nullptr, &now[1]);
            ::sigaction(SIGUSR1, nullptr, &now[2]);
            ::sigaction(SIGCHLD, nullptr, &now[3]);
            ::sigaction(SIGCHLD, &previousChild, nullptr);
            CPPUNIT_ASSERT(now[0].sa_handler == SIG_IGN);
            CPPUNIT_ASSERT(now[1].sa_handler == SIG_IGN);
            CPPUNIT_ASSERT(now[2].sa_handler == &countHandlerRun);
            CPPUNIT_ASSERT(now[3].sa_handler == SIG_DFL);
            CPPUNIT_ASSERT_EQUAL(0, now[3].sa_flags & SA_NOCLDWAIT);
        }
    }

private:
    std::string reportFile(const std::string& name)
    {
        const std::string path = m_directory + "/" + name;
        m_files.push_back(path);
        m_files.push_back(path + ".part");
        return path;
    }

    // Waits (bounded) for the probe's report and parses it.
    static Report readReport(const std::string& path)
    {
        selftest::waitUntil([&] { return ::access(path.c_str(), F_OK) == 0; }, 20000);
        helpers::ProcessReport read;
        CPPUNIT_ASSERT_MESSAGE("no report from the probe in " + path, helpers::readProcessReport(path, read));
        Report report;
        report.arguments = read.arguments;
        report.environment.insert(read.environment.begin(), read.environment.end());
        report.descriptors = read.descriptors;
        report.pid = read.pid;
        report.session = read.session;
        report.group = read.group;
        report.ignoredSignals = read.ignoredSignals;
        report.blockedSignals = read.blockedSignals;
        return report;
    }

    // The child must vanish from the process table once it has ended: a zombie keeps its entry.
    static void assertReaped(int pid)
    {
        CPPUNIT_ASSERT_MESSAGE("process " + std::to_string(pid) + " was not reaped",
                               selftest::waitUntil([pid] { return processIsGone(pid); }, 20000));
    }

    static std::string describe(const std::vector<int>& numbers)
    {
        std::string text;
        for (int number : numbers)
            text += std::to_string(number) + " ";
        return text;
    }

    static std::string describe(const std::map<std::string, std::string>& variables)
    {
        std::string text;
        for (const auto& variable : variables)
            text += variable.first + "=" + variable.second + "\n";
        return text;
    }

    std::string m_directory;
    std::vector<std::string> m_files;
};

} // namespace

SELFTEST_SUITE(ProcessFactoryTest);
