// runkel::ServerApp::runDaemon, run in a child process because it forks and
// that process waits for the detached one's start: the command's verdict and
// output, its abandoning of the start on a signal, the pid file's content,
// lifetime and lock, pid file paths that must not be written, files that are no
// pid file or the run's other files, and a detached process's death before its
// verdict.
#include "FakeService.h"
#include "TestSupport.h"

#include "runkel/ServerApp.h"
#include "selftest/ProcessCounts.h"

#include <cppunit/extensions/HelperMacros.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

const int kTimeoutMs = 10000;

// The exit status of the child when runDaemon throws, when it returns -1, and
// when the run ended with 0 (a stop, or a service that did not start).
const int kThrown = 42;
const int kFailed = 255;
const int kRunEnded = 17;

// The ids of this process's children, zombies included.
std::vector<pid_t> ownChildren()
{
    std::vector<pid_t> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc"))
    {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        if (selftest::ProcessStat(std::atoi(name.c_str())).parent == getpid())
            children.push_back(static_cast<pid_t>(std::atoi(name.c_str())));
    }
    return children;
}

// One runDaemon in a forked child, the command, whose standard output and
// error go to the files "out" and "err" of the folder. For the object's
// lifetime the test process is the subreaper of its descendants, so the
// detached process (orphaned when the command exits) becomes its child: it can
// be waited for, and whatever is left of the run is killed and reaped when the
// object goes.
class DaemonRun
{
public:
    // `service` reports its process id in the file "started" when it starts.
    DaemonRun(FakeService& service, const std::string& pidPath, const TempDir& dir,
              const std::vector<runkel::OtherFile>& otherFiles = {})
        : m_dir(dir)
    {
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        m_child = fork();
        if (m_child == 0)
        {
            int status = kThrown;
            try
            {
                redirect(STDOUT_FILENO, dir.path("out"));
                redirect(STDERR_FILENO, dir.path("err"));
                const int result = runkel::ServerApp::runDaemon(&service, pidPath.c_str(), otherFiles);
                status = result < 0 ? kFailed : result == 0 ? kRunEnded : result;
            }
            catch (...)
            {
            }
            _exit(status);
        }
        if (m_child < 0)
            throw std::runtime_error("fork failed");
    }

    ~DaemonRun()
    {
        // Killing a process that is detaching can orphan one more: repeat
        // until none is left.
        for (int round = 0; round < 10; ++round)
        {
            const std::vector<pid_t> children = ownChildren();
            if (children.empty())
                break;
            for (pid_t pid : children)
            {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
        prctl(PR_SET_CHILD_SUBREAPER, 0);
    }

    DaemonRun(const DaemonRun&) = delete;
    DaemonRun& operator=(const DaemonRun&) = delete;

    // Waits until the service has started in the detached process and returns
    // that process's id; 0 when it did not start in time.
    pid_t waitForService()
    {
        waitUntil([this] { return !readFile(m_dir.path("started")).empty(); }, kTimeoutMs);
        m_daemon = std::atoi(readFile(m_dir.path("started")).c_str());
        return m_daemon;
    }

    // Whether the command is still waiting for the start's verdict.
    bool commandWaits() { return waitpid(m_child, nullptr, WNOHANG) == 0; }
    // Sends a signal to the command.
    void signalCommand(int signalNumber) { kill(m_child, signalNumber); }
    // Waits for the command to end: its exit status, -1 when it did not exit in
    // time or was killed.
    int commandStatus() { return reap(m_child); }
    // What the command wrote to its standard error.
    std::string commandErrors() const { return readFile(m_dir.path("err")); }
    std::string commandOutput() const { return readFile(m_dir.path("out")); }

    // Waits for the detached process to end: its exit status, -1 when it did
    // not exit in time or was killed.
    int waitForExit() { return reap(m_daemon); }

private:
    static void redirect(int fd, const std::string& path)
    {
        const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (file < 0 || dup2(file, fd) < 0)
            _exit(kFailed);
        close(file);
    }

    // Waits for a child to end and reaps it: its exit status, or -1.
    static int reap(pid_t pid)
    {
        int status = 0;
        if (pid <= 0 || !waitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, kTimeoutMs))
            return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    const TempDir& m_dir;
    pid_t m_child = 0;
    pid_t m_daemon = 0;
};

// Owns a descriptor; closes it when replaced or destroyed.
class FileDescriptor
{
public:
    FileDescriptor() = default;
    ~FileDescriptor() { reset(-1); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    void reset(int fd)
    {
        if (m_fd >= 0)
            close(m_fd);
        m_fd = fd;
    }
    int get() const { return m_fd; }

private:
    int m_fd = -1;
};

bool isDigits(const std::string& text)
{
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

bool exists(const std::string& path)
{
    struct stat status;
    return lstat(path.c_str(), &status) == 0;
}

bool hasType(const std::string& path, mode_t type)
{
    struct stat status;
    return lstat(path.c_str(), &status) == 0 && (status.st_mode & S_IFMT) == type;
}

} // namespace

class DaemonRunTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(DaemonRunTest);
    CPPUNIT_TEST(testPidFileHoldsDaemonPidForTheRun);
    CPPUNIT_TEST(testCommandReturnsTheStartsVerdictWithItsOutput);
    CPPUNIT_TEST(testPidFileIsRemovedWhenServiceThrows);
    CPPUNIT_TEST(testPidFileHeldByAnotherRunRefusesTheStart);
    CPPUNIT_TEST(testPidFileLeftByAKilledRunIsTakenOver);
    CPPUNIT_TEST(testRunRemovesOnlyThePidFileItHolds);
    CPPUNIT_TEST(testSignalToTheWaitingCommandAbandonsTheStart);
    CPPUNIT_TEST(testPidPathThatIsNotAPlainFileIsLeftAlone);
    CPPUNIT_TEST(testFileThatIsNoPidFileEndsTheStartUntouched);
    CPPUNIT_TEST(testPidFileHoldingAnIdOrNothingIsTakenOver);
    CPPUNIT_TEST(testLockOfAProcessThatIsNoDaemonIsNamedAsSuch);
    CPPUNIT_TEST(testDaemonEndedBeforeItsVerdictIsNamed);
    CPPUNIT_TEST_SUITE_END();

public:
    void testPidFileHoldsDaemonPidForTheRun()
    {
        // SIGTERM, what a service manager sends, stops the run as SIGINT does.
        for (const int signalNumber : {SIGINT, SIGTERM})
        {
            const std::string name = strsignal(signalNumber);
            TempDir dir;
            const std::string pidPath = dir.path("service.pid");
            FakeService service;
            reportStart(service, dir);
            DaemonRun run(service, pidPath, dir);

            const pid_t daemonPid = run.waitForService();
            CPPUNIT_ASSERT_MESSAGE(name, daemonPid > 0);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(name, 0, run.commandStatus());
            CPPUNIT_ASSERT_EQUAL_MESSAGE(name, std::string(), run.commandErrors());
            // Written once the service started, before the command returned; decimal, no line end.
            const std::string content = readFile(pidPath);
            CPPUNIT_ASSERT_MESSAGE(content, isDigits(content));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(name, daemonPid, static_cast<pid_t>(std::atoi(content.c_str())));

            kill(daemonPid, signalNumber);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(name, kRunEnded, run.waitForExit());
            CPPUNIT_ASSERT_MESSAGE(name, !exists(pidPath));
        }
    }

    void testCommandReturnsTheStartsVerdictWithItsOutput()
    {
        // The service writes a line to each stream (more than a pipe holds to
        // its standard output), then waits for the file "decide" and starts or
        // not; what it writes after a start reaches nobody.
        const std::string output = "starting\n" + std::string(256 * 1024, 'x') + "\n";
        for (const bool starts : {true, false})
        {
            const std::string name = starts ? "started" : "refused";
            TempDir dir;
            FakeService service;
            service.onInit = [&dir, &output, starts](runkel::IServiceControl*) {
                alarm(30);
                std::fputs(output.c_str(), stdout);
                std::fprintf(stderr, starts ? "warning: half of it\n" : "error: none of it\n");
                writeFileAtomically(dir.path("started"), std::to_string(getpid()));
                waitUntil([&dir] { return exists(dir.path("decide")); }, kTimeoutMs);
                return starts;
            };
            service.onExit = [] { std::fprintf(stderr, "stopping\n"); };
            DaemonRun run(service, dir.path("service.pid"), dir);

            const pid_t daemonPid = run.waitForService();
            CPPUNIT_ASSERT_MESSAGE(name, daemonPid > 0);
            // The start is not decided while initInstance runs.
            CPPUNIT_ASSERT_MESSAGE(name, run.commandWaits());
            writeFileAtomically(dir.path("decide"), "");
            if (starts)
            {
                CPPUNIT_ASSERT_EQUAL_MESSAGE(name, 0, run.commandStatus());
                CPPUNIT_ASSERT_MESSAGE(name, !processGone(daemonPid));
                kill(daemonPid, SIGTERM);
                CPPUNIT_ASSERT_EQUAL_MESSAGE(name, kRunEnded, run.waitForExit());
            }
            else
            {
                // The command has waited for the detached process's end.
                CPPUNIT_ASSERT_EQUAL_MESSAGE(name, kRunEnded, run.commandStatus());
                CPPUNIT_ASSERT_MESSAGE(name, processGone(daemonPid));
            }
            CPPUNIT_ASSERT_MESSAGE(name, output == run.commandOutput());
            CPPUNIT_ASSERT_EQUAL_MESSAGE(name, std::string(starts ? "warning: half of it\n" : "error: none of it\n"),
                                         run.commandErrors());
            CPPUNIT_ASSERT_MESSAGE(name, !exists(dir.path("service.pid")));
        }
    }

    void testPidFileIsRemovedWhenServiceThrows()
    {
        TempDir dir;
        const std::string pidPath = dir.path("service.pid");
        FakeService service;
        service.onInit = [&dir, &pidPath](runkel::IServiceControl*) -> bool {
            alarm(30);
            writeFileAtomically(dir.path("pid seen"), exists(pidPath) ? "[" + readFile(pidPath) + "]" : "none");
            writeFileAtomically(dir.path("started"), std::to_string(getpid()));
            throw std::runtime_error("cannot start");
        };
        DaemonRun run(service, pidPath, dir);

        const pid_t daemonPid = run.waitForService();
        CPPUNIT_ASSERT(daemonPid > 0);
        // Held, and empty until the service has started.
        CPPUNIT_ASSERT_EQUAL(std::string("[]"), readFile(dir.path("pid seen")));
        // The command took the detached process's exit as the verdict.
        CPPUNIT_ASSERT_EQUAL(kThrown, run.commandStatus());
        CPPUNIT_ASSERT(processGone(daemonPid));
        CPPUNIT_ASSERT(!exists(pidPath));
    }

    void testPidFileHeldByAnotherRunRefusesTheStart()
    {
        // The first run's service starts once the file "decide" exists; a second
        // and a third run are given its pid file, while it starts and once it runs.
        TempDir dir;
        const std::string pidPath = dir.path("service.pid");
        FakeService first;
        first.onInit = [&dir](runkel::IServiceControl*) {
            alarm(30);
            writeFileAtomically(dir.path("started"), std::to_string(getpid()));
            return waitUntil([&dir] { return exists(dir.path("decide")); }, kTimeoutMs);
        };
        DaemonRun run(first, pidPath, dir);
        const pid_t daemonPid = run.waitForService();
        CPPUNIT_ASSERT(daemonPid > 0);

        // Each refused run is kept until the end: ending a run ends every child
        // of this process.
        std::vector<std::unique_ptr<TempDir>> refusedDirs;
        std::vector<std::unique_ptr<FakeService>> refusedServices;
        std::vector<std::unique_ptr<DaemonRun>> refusedRuns;
        const auto assertRefused = [&](const std::string& error) {
            const std::string content = readFile(pidPath);
            refusedDirs.emplace_back(new TempDir);
            refusedServices.emplace_back(new FakeService);
            reportStart(*refusedServices.back(), *refusedDirs.back());
            refusedRuns.emplace_back(new DaemonRun(*refusedServices.back(), pidPath, *refusedDirs.back()));
            // The command itself refuses: runDaemon returned -1 there, without a fork.
            CPPUNIT_ASSERT_EQUAL_MESSAGE(error, kFailed, refusedRuns.back()->commandStatus());
            CPPUNIT_ASSERT_EQUAL(error, refusedRuns.back()->commandErrors());
            CPPUNIT_ASSERT_MESSAGE(error, !exists(refusedDirs.back()->path("started")));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(error, content, readFile(pidPath));
            CPPUNIT_ASSERT_MESSAGE(error, !processGone(daemonPid));
        };
        assertRefused("error: the pid file '" + pidPath + "' is held by a daemon that is still starting\n");
        writeFileAtomically(dir.path("decide"), "");
        CPPUNIT_ASSERT_EQUAL(0, run.commandStatus());
        assertRefused("error: the pid file '" + pidPath + "' is held by the running daemon " +
                      std::to_string(daemonPid) + "\n");
        CPPUNIT_ASSERT_EQUAL(std::to_string(daemonPid), readFile(pidPath));
        kill(daemonPid, SIGTERM);
        CPPUNIT_ASSERT_EQUAL(kRunEnded, run.waitForExit());
        CPPUNIT_ASSERT(!exists(pidPath));
    }

    void testPidFileLeftByAKilledRunIsTakenOver()
    {
        TempDir dir;
        const std::string pidPath = dir.path("service.pid");
        pid_t killedPid = 0;
        {
            TempDir killedDir;
            FakeService killed;
            reportStart(killed, killedDir);
            DaemonRun run(killed, pidPath, killedDir);
            killedPid = waitForStartedDaemon(run);
            kill(killedPid, SIGKILL);
            run.waitForExit();
            CPPUNIT_ASSERT(processGone(killedPid));
        }
        // Left behind with its id, and no longer locked by anyone.
        CPPUNIT_ASSERT_EQUAL(std::to_string(killedPid), readFile(pidPath));

        FakeService service;
        reportStart(service, dir);
        DaemonRun run(service, pidPath, dir);
        const pid_t daemonPid = waitForStartedDaemon(run);
        CPPUNIT_ASSERT_EQUAL(std::string(), run.commandErrors());
        CPPUNIT_ASSERT_EQUAL(std::to_string(daemonPid), readFile(pidPath));
        // Held: a lock of this process's own on the file is refused.
        FileDescriptor probe;
        probe.reset(open(pidPath.c_str(), O_RDONLY | O_CLOEXEC));
        CPPUNIT_ASSERT(probe.get() >= 0);
        const int locked = flock(probe.get(), LOCK_EX | LOCK_NB);
        const int error = errno;
        CPPUNIT_ASSERT(locked != 0);
        CPPUNIT_ASSERT_EQUAL(EWOULDBLOCK, error);
        kill(daemonPid, SIGINT);
        CPPUNIT_ASSERT_EQUAL(kRunEnded, run.waitForExit());
        CPPUNIT_ASSERT(!exists(pidPath));
    }

    void testRunRemovesOnlyThePidFileItHolds()
    {
        // While the run serves, its file is moved away and another put at its path.
        TempDir dir;
        const std::string pidPath = dir.path("service.pid");
        FakeService service;
        reportStart(service, dir);
        DaemonRun run(service, pidPath, dir);
        const pid_t daemonPid = waitForStartedDaemon(run);
        CPPUNIT_ASSERT_EQUAL(0, rename(pidPath.c_str(), dir.path("moved.pid").c_str()));
        writeFileAtomically(pidPath, "another's");

        kill(daemonPid, SIGTERM);
        CPPUNIT_ASSERT_EQUAL(kRunEnded, run.waitForExit());
        CPPUNIT_ASSERT_EQUAL(std::string("another's"), readFile(pidPath));
        CPPUNIT_ASSERT_EQUAL(std::to_string(daemonPid), readFile(dir.path("moved.pid")));
    }

    void testSignalToTheWaitingCommandAbandonsTheStart()
    {
        // The service's start never ends by itself; the command's SIGINT (Ctrl-C)
        // or SIGTERM ends it.
        for (const int signalNumber : {SIGINT, SIGTERM})
        {
            const std::string name = signalNumber == SIGINT ? "SIGINT" : "SIGTERM";
            TempDir dir;
            const std::string pidPath = dir.path("service.pid");
            FakeService service;
            service.onInit = [&dir](runkel::IServiceControl*) {
                alarm(30);
                writeFileAtomically(dir.path("started"), std::to_string(getpid()));
                return waitUntil([] { return false; }, 2 * kTimeoutMs);
            };
            DaemonRun run(service, pidPath, dir);
            const pid_t daemonPid = run.waitForService();
            CPPUNIT_ASSERT_MESSAGE(name, daemonPid > 0);
            CPPUNIT_ASSERT_MESSAGE(name, run.commandWaits());

            run.signalCommand(signalNumber);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(name, 1, run.commandStatus());
            CPPUNIT_ASSERT_EQUAL("error: the start was abandoned on " + name + ": the starting daemon " +
                                     std::to_string(daemonPid) + " was ended\n",
                                 run.commandErrors());
            // Ended before the command exited, and reaped by it.
            CPPUNIT_ASSERT_MESSAGE(name, processGone(daemonPid));
            CPPUNIT_ASSERT_MESSAGE(name, !exists(pidPath));
        }
    }

    void testPidPathThatIsNotAPlainFileIsLeftAlone()
    {
        struct Case
        {
            const char* name;
            // Makes the pid file path's entry; returns the path.
            std::function<std::string(const TempDir&)> prepare;
            // Whether the entry and whatever it points at are as prepared.
            std::function<bool(const TempDir&)> untouched;
            const char* reason;
        };
        FileDescriptor pipeReader;
        const Case cases[] = {
            {"symbolic link to a file",
             [](const TempDir& dir) {
                 writeFileAtomically(dir.path("victim"), "keep");
                 symlink(dir.path("victim").c_str(), dir.path("service.pid").c_str());
                 return dir.path("service.pid");
             },
             [](const TempDir& dir) {
                 return hasType(dir.path("service.pid"), S_IFLNK) && readFile(dir.path("victim")) == "keep";
             },
             "it is a symbolic link"},
            {"dangling symbolic link",
             [](const TempDir& dir) {
                 symlink(dir.path("victim").c_str(), dir.path("service.pid").c_str());
                 return dir.path("service.pid");
             },
             [](const TempDir& dir) {
                 return hasType(dir.path("service.pid"), S_IFLNK) && !exists(dir.path("victim"));
             },
             "it is a symbolic link"},
            {"named pipe",
             [](const TempDir& dir) {
                 mkfifo(dir.path("service.pid").c_str(), 0600);
                 return dir.path("service.pid");
             },
             [](const TempDir& dir) { return hasType(dir.path("service.pid"), S_IFIFO); }, "not a regular file"},
            {"named pipe with a reader",
             [&pipeReader](const TempDir& dir) {
                 mkfifo(dir.path("service.pid").c_str(), 0600);
                 pipeReader.reset(open(dir.path("service.pid").c_str(), O_RDONLY | O_NONBLOCK));
                 return dir.path("service.pid");
             },
             [&pipeReader](const TempDir& dir) {
                 char byte;
                 return hasType(dir.path("service.pid"), S_IFIFO) && read(pipeReader.get(), &byte, 1) <= 0;
             },
             "not a regular file"},
            {"missing folder", [](const TempDir& dir) { return dir.path("missing/service.pid"); },
             [](const TempDir& dir) { return !exists(dir.path("missing")); }, "No such file or directory"},
        };

        for (const Case& c : cases)
        {
            TempDir dir;
            const std::string pidPath = c.prepare(dir);
            FakeService service;
            reportStart(service, dir);
            DaemonRun run(service, pidPath, dir);

            // The service runs all the same, and the command says why there is
            // no pid file.
            const pid_t daemonPid = run.waitForService();
            CPPUNIT_ASSERT_MESSAGE(c.name, daemonPid > 0);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, 0, run.commandStatus());
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name,
                                         "warning: cannot write the pid file '" + pidPath + "': " + c.reason + "\n",
                                         run.commandErrors());
            kill(daemonPid, SIGINT);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, kRunEnded, run.waitForExit());
            CPPUNIT_ASSERT_MESSAGE(c.name, c.untouched(dir));
        }
    }

    void testFileThatIsNoPidFileEndsTheStartUntouched()
    {
        // The run's other files are given by other spellings of their paths, or reached through a
        // link: what counts is the file.
        struct Case
        {
            const char* name;
            const char* content;
            // The pid file's path, given the folder's "other" (one of the run's other files).
            std::function<std::string(const TempDir&)> pidPath;
            // The end of the error line after the pid file's path.
            std::function<std::string(const TempDir&)> reason;
        };
        const auto sameFile = [](const TempDir& dir) { return dir.path("sub/../other"); };
        const auto otherIs = [](const TempDir& dir) { return "is the other file '" + dir.path("other") + "'"; };
        const std::string noPidFile = "holds something other than a process id (it is no pid file)";
        const Case cases[] = {
            {"another path to an empty file of the run", "", sameFile, otherIs},
            {"another path to a file of the run holding an id", "4711", sameFile, otherIs},
            {"a hard link to a file of the run", "{ \"Name\": \"model\" }\n",
             [](const TempDir& dir) {
                 link(dir.path("other").c_str(), dir.path("linked").c_str());
                 return dir.path("linked");
             },
             otherIs},
            {"a file of text", "keep me\n", [](const TempDir& dir) { return dir.path("text"); },
             [&noPidFile](const TempDir&) { return noPidFile; }},
            {"digits after a line", "\n4711", [](const TempDir& dir) { return dir.path("text"); },
             [&noPidFile](const TempDir&) { return noPidFile; }},
            {"digits and two line ends", "4711\n\n", [](const TempDir& dir) { return dir.path("text"); },
             [&noPidFile](const TempDir&) { return noPidFile; }},
            {"a long number", "123456789012345678901234567890", [](const TempDir& dir) { return dir.path("text"); },
             [&noPidFile](const TempDir&) { return noPidFile; }},
        };
        for (const Case& c : cases)
        {
            TempDir dir;
            mkdir(dir.path("sub").c_str(), 0700);
            writeFileAtomically(dir.path("other"), c.content);
            writeFileAtomically(dir.path("text"), c.content);
            const std::string pidPath = c.pidPath(dir);
            FakeService service;
            reportStart(service, dir);
            DaemonRun run(service, pidPath, dir, {{"the other file", dir.path("other")}});

            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, kFailed, run.commandStatus());
            CPPUNIT_ASSERT_EQUAL_MESSAGE(
                c.name, "error: the pid file '" + pidPath + "' " + c.reason(dir) + ": it is left as it is\n",
                run.commandErrors());
            CPPUNIT_ASSERT_MESSAGE(c.name, !exists(dir.path("started")));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, std::string(c.content), readFile(pidPath));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, std::string(c.content), readFile(dir.path("other")));
            // Not even locked.
            FileDescriptor probe;
            probe.reset(open(pidPath.c_str(), O_RDONLY | O_CLOEXEC));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, 0, flock(probe.get(), LOCK_EX | LOCK_NB));
        }
    }

    void testPidFileHoldingAnIdOrNothingIsTakenOver()
    {
        // An id as a run writes it, one with the line end that other tools write, and nothing.
        for (const char* content : {"4711", "4711\n", ""})
        {
            TempDir dir;
            const std::string pidPath = dir.path("service.pid");
            writeFileAtomically(pidPath, content);
            FakeService service;
            reportStart(service, dir);
            DaemonRun run(service, pidPath, dir, {{"the other file", dir.path("other")}});
            const pid_t daemonPid = waitForStartedDaemon(run);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(content, std::string(), run.commandErrors());
            CPPUNIT_ASSERT_EQUAL_MESSAGE(content, std::to_string(daemonPid), readFile(pidPath));
            kill(daemonPid, SIGTERM);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(content, kRunEnded, run.waitForExit());
            CPPUNIT_ASSERT_MESSAGE(content, !exists(pidPath));
        }
    }

    void testLockOfAProcessThatIsNoDaemonIsNamedAsSuch()
    {
        // This process locks the file, which names a process of another program (init), or holds
        // no id at all.
        for (const char* content : {"1", "1\n", "not an id"})
        {
            TempDir dir;
            const std::string pidPath = dir.path("service.pid");
            writeFileAtomically(pidPath, content);
            FileDescriptor lock;
            lock.reset(open(pidPath.c_str(), O_RDONLY | O_CLOEXEC));
            CPPUNIT_ASSERT_EQUAL(0, flock(lock.get(), LOCK_EX | LOCK_NB));
            FakeService service;
            reportStart(service, dir);
            DaemonRun run(service, pidPath, dir);

            CPPUNIT_ASSERT_EQUAL_MESSAGE(content, kFailed, run.commandStatus());
            CPPUNIT_ASSERT_EQUAL_MESSAGE(content,
                                         "error: the pid file '" + pidPath +
                                             "' is locked by another process, which is no daemon of this program: "
                                             "it is left as it is\n",
                                         run.commandErrors());
            CPPUNIT_ASSERT_MESSAGE(content, !exists(dir.path("started")));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(content, std::string(content), readFile(pidPath));
        }
    }

    void testDaemonEndedBeforeItsVerdictIsNamed()
    {
        // The detached process ends while its service starts: killed, or an exit from inside the
        // service that skips the run's own end. Its pid file goes with it, unless someone wrote
        // another content into it meanwhile.
        struct Case
        {
            const char* name;
            std::function<void(pid_t)> end; // ends the detached process, given its id
            const char* how;
            const char* writtenMeanwhile; // nullptr: nothing
        };
        const Case cases[] = {
            {"SIGKILL", [](pid_t daemon) { kill(daemon, SIGKILL); }, "killed by signal 9 (SIGKILL)", nullptr},
            {"SIGKILL, the file rewritten", [](pid_t daemon) { kill(daemon, SIGKILL); }, "killed by signal 9 (SIGKILL)",
             "another's"},
            {"SIGTERM", [](pid_t daemon) { kill(daemon, SIGTERM); }, "killed by signal 15 (SIGTERM)", nullptr},
            {"an exit", nullptr, "it exited with status 3", nullptr},
        };
        for (const Case& c : cases)
        {
            TempDir dir;
            const std::string pidPath = dir.path("service.pid");
            FakeService service;
            const bool exits = !c.end;
            service.onInit = [&dir, exits](runkel::IServiceControl*) {
                alarm(30);
                // The runner's handler would make SIGTERM a stop request, which a start does not
                // see: the default disposition stands for a signal that ends a process.
                signal(SIGTERM, SIG_DFL);
                writeFileAtomically(dir.path("started"), std::to_string(getpid()));
                if (exits)
                    _exit(3);
                return waitUntil([] { return false; }, 2 * kTimeoutMs);
            };
            DaemonRun run(service, pidPath, dir);
            const pid_t daemonPid = run.waitForService();
            CPPUNIT_ASSERT_MESSAGE(c.name, daemonPid > 0);
            if (c.writtenMeanwhile != nullptr)
                std::ofstream(pidPath, std::ios::binary | std::ios::in) << c.writtenMeanwhile;
            if (c.end)
                c.end(daemonPid);

            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, 1, run.commandStatus());
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name,
                                         "error: the starting daemon " + std::to_string(daemonPid) +
                                             " ended before its start was decided: " + c.how + "\n",
                                         run.commandErrors());
            // Reaped by the command, which waited for it.
            CPPUNIT_ASSERT_MESSAGE(c.name, processGone(daemonPid));
            if (c.writtenMeanwhile != nullptr)
                CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, std::string(c.writtenMeanwhile), readFile(pidPath));
            else
                CPPUNIT_ASSERT_MESSAGE(c.name, !exists(pidPath));
        }
    }

private:
    // Waits until `run`'s service has started and its command returned 0; the
    // detached process's id.
    static pid_t waitForStartedDaemon(DaemonRun& run)
    {
        const pid_t daemonPid = run.waitForService();
        CPPUNIT_ASSERT(daemonPid > 0);
        CPPUNIT_ASSERT_EQUAL(0, run.commandStatus());
        return daemonPid;
    }

    // Makes `service`, in the detached process, report its process id in the
    // file "started" and then run until a stop signal.
    static void reportStart(FakeService& service, const TempDir& dir)
    {
        service.onInit = [&dir](runkel::IServiceControl*) {
            // The detached process never outlives a test that lost track of it
            // by much.
            alarm(30);
            writeFileAtomically(dir.path("started"), std::to_string(getpid()));
            return true;
        };
    }

    static bool processGone(pid_t pid)
    {
        // A zombie still has its entry; only its state tells.
        return selftest::processEnded(pid);
    }
};

CPPUNIT_TEST_SUITE_REGISTRATION(DaemonRunTest);
