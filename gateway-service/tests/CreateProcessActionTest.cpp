#include "GatewayTestSupport.h"
#include "RecordingResolveResult.h"
#include "RuleFolder.h"

#include "zerbsvc/CreateProcessAction.h"
#include "zerbsvc/ProcessStartInfo.h"
#include "zerbsvc/Rule.h"
#include "zerbsvc/StartTiming.h"
#include "zerbsvc/URI.h"

#include "Json/Reader.h"
#include "Json/Value.h"

#include "Common/ChildProcess.h"
#include "Common/OwnedThread.h"
#include "Common/ProcessFactory.h"
#include "Common/SmartPtr.h"
#include "Common/Time.h"

#include "selftest/CapturingAppender.h"
#include "selftest/SuiteRegistry.h"
#include "selftest/WaitUntil.h"

#include <cppunit/extensions/HelperMacros.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace zerbsvc {

using namespace gatewaytest;

namespace {

const std::vector<std::string> binaryEncoding = {"binary"};

struct Outcome
{
    RecordingResolveResult::Answer answer;
    long long elapsedMs;
    std::vector<int> pauses; // between the probes
};

Common::SmartPtr<Rule> loadRule(const RuleFolder& folder, const std::string& text,
                                const StartTiming& timing = StartTiming())
{
    return Common::SmartPtr<Rule>(Rule::loadFromFile(folder.write("start.rule", text).c_str(), nullptr, timing));
}

Outcome resolve(Rule& rule, const std::string& resource)
{
    const Common::SmartPtr<RecordingResolveResult> result(new RecordingResolveResult());
    const auto start = std::chrono::steady_clock::now();
    CPPUNIT_ASSERT(rule.matchAndExecute(nullptr, nullptr, resource.c_str(), binaryEncoding, result.get()));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    return {result->only(), std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(), result->pauses()};
}

// A probe window of a minute: an answer that comes far inside it came without waiting for the
// window to pass, however slowly a loaded machine runs the start.
StartTiming minuteWindow()
{
    StartTiming timing;
    timing.probeWindowMs = 60000;
    return timing;
}

// Stands in what a program waited for a processor: the last pid asked about, how often, and the
// answer, for StartTiming::processorWaitMs.
std::atomic<int64_t> standInWaitMs{0};
std::atomic<int> standInAskedPid{0};
std::atomic<int> standInAsked{0};

int64_t standInProcessorWait(int pid)
{
    standInAskedPid = pid;
    ++standInAsked;
    return standInWaitMs;
}

StartTiming waitingTiming(int windowMs, int ceilingMs, int64_t waitedMs)
{
    standInWaitMs = waitedMs;
    standInAskedPid = 0;
    standInAsked = 0;
    StartTiming timing;
    timing.probeWindowMs = windowMs;
    timing.probeCeilingMs = ceilingMs;
    timing.processorWaitMs = &standInProcessorWait;
    return timing;
}

std::string describe(const RecordingResolveResult::Answer& answer)
{
    const bool coded = answer.operation == "reject" || answer.operation == "rejectLate";
    return answer.operation + " " + (coded ? std::to_string(answer.code) + " " : "") + answer.text;
}

// Lowers this process's descriptor limit to the descriptors in use, so that the next socket fails;
// puts the limit back when it goes. Only for a moment in which no other thread opens anything.
class DescriptorsExhausted
{
public:
    DescriptorsExhausted()
    {
        CPPUNIT_ASSERT_EQUAL(0, ::getrlimit(RLIMIT_NOFILE, &m_saved));
        const int lowestFree = ::dup(0);
        CPPUNIT_ASSERT(lowestFree >= 0);
        ::close(lowestFree);
        rlimit lowered = m_saved;
        lowered.rlim_cur = static_cast<rlim_t>(lowestFree);
        CPPUNIT_ASSERT_EQUAL(0, ::setrlimit(RLIMIT_NOFILE, &lowered));
    }
    ~DescriptorsExhausted() { ::setrlimit(RLIMIT_NOFILE, &m_saved); }
    DescriptorsExhausted(const DescriptorsExhausted&) = delete;
    DescriptorsExhausted& operator=(const DescriptorsExhausted&) = delete;

private:
    rlimit m_saved;
};

// Starts listening on 127.0.0.1:port at its pause number pause (from 1), before it waits.
class ListeningAtPause : public RecordingResolveResult
{
public:
    ListeningAtPause(int port, size_t pause) : m_port(port), m_pause(pause) {}
    bool pause(int milliseconds) override
    {
        if (pauses().size() + 1 == m_pause)
            m_listener.reset(new LoopbackListener(m_port));
        return RecordingResolveResult::pause(milliseconds);
    }

private:
    const int m_port;
    const size_t m_pause;
    std::unique_ptr<LoopbackListener> m_listener;
};

// The file in which a wrapper started by a test reports itself and its child, for the stand-in
// below; set before the start, read on the same thread.
std::string wrapperReport;

// A wait for a processor that lasted until the wrapper had reported its child: the probe window
// (of 1 ms) passes then and not before, however long a loaded machine takes to start the child.
int64_t waitedUntilTheChildStarted(int)
{
    return fileExists(wrapperReport) ? 0 : 60000;
}

// Once the wrapper has reported its child: the client has gone, or the gateway stops (a pause says
// false), or neither.
class EndingOnceTheChildStarted : public RecordingResolveResult
{
public:
    enum How
    {
        None,
        ClientLeaves,
        GatewayStops
    };
    explicit EndingOnceTheChildStarted(How how) : m_how(how) {}
    bool clientHasGone() const override { return m_how == ClientLeaves && fileExists(wrapperReport); }
    bool pause(int milliseconds) override
    {
        return !(m_how == GatewayStops && fileExists(wrapperReport)) && RecordingResolveResult::pause(milliseconds);
    }

private:
    const How m_how;
};

// The errno of a bind of a new socket without SO_REUSEADDR to 127.0.0.1:port; 0 when it succeeds.
int plainBindError(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    CPPUNIT_ASSERT(fd >= 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int error = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 ? 0 : errno;
    ::close(fd);
    return error;
}

} // namespace

class CreateProcessActionTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(CreateProcessActionTest);
    CPPUNIT_TEST(testOptions);
    CPPUNIT_TEST(testLateListenerIsRedirectedWithWhatTheRuleGaveIt);
    CPPUNIT_TEST(testEnvironmentEntriesNoProgramWouldGetAreNamedAndLeftOut);
    CPPUNIT_TEST(testProgramThatNeverListensIsKilledAndReaped);
    CPPUNIT_TEST(testProbeAfterShortPausesFindsAnEarlyListener);
    CPPUNIT_TEST(testProbePauseIsAShareOfTheStartTime);
    CPPUNIT_TEST(testWindowLeavesOutTheWaitForAProcessor);
    CPPUNIT_TEST(testProgramThatWaitedForAProcessorIsStillAwaited);
    CPPUNIT_TEST(testProcessorWaitOfProgramsSharingOneProcessor);
    CPPUNIT_TEST(testReservedPortIsHeldUntilTheProgramListens);
    CPPUNIT_TEST(testProgramThatEndsBeforeListeningIsAnsweredAtOnce);
    CPPUNIT_TEST(testEndedStartLeavesNothingOfTheWrappersGroup);
    CPPUNIT_TEST(testHandedOverProgramLeavesNothingOfItsGroup);
    CPPUNIT_TEST(testStartIsNotBegunInTheLastSecondOfItsRequest);
    CPPUNIT_TEST(testListenerOfAnotherProcessIsRefused);
    CPPUNIT_TEST(testConnectionToItselfIsNoListener);
    CPPUNIT_TEST(testCapturedValuesAndRefusedRules);
    CPPUNIT_TEST(testFailuresBeforeTheStartAnswerFixedTexts);
    CPPUNIT_TEST_SUITE_END();

public:
    void testOptions()
    {
        struct Case
        {
            const char* options;
            const char* error; // "" loads
        };
        const Case cases[] = {
            {R"({"Arguments": ["x", "y"], "Environment": [["x", "y"], ["x", "y"]], "Requires": "/"})", ""},
            {R"({"Arguments": null, "Environment": null})", ""},
            {R"({"Arguments": "x"})", "'Arguments' : should be an array of strings"},
            {R"({"Arguments": ["x", 1]})", "'Arguments'[1] : should be a string"},
            {R"({"Environment": {}})", "'Environment' : should be an array of key-value pairs"},
            {R"({"Environment": ["x"]})", "'Environment'[0] : should be an key-value pair"},
            {R"({"Environment": [["x", "y"], ["a", "b", "c"]]})",
             "'Environment'[1] : should contain a string array of exactly size 2"},
            {R"({"Environment": [[1, "y"]]})", "'Environment'[0][0] : should be a string"},
            {R"({"Environment": [["x", 2]]})", "'Environment'[0][1] : should be a string"},
            {R"({"Requires": 3})", "'Requires' : should be a string"},
        };
        for (const Case& c : cases)
        {
            Json::Value options;
            CPPUNIT_ASSERT(Json::Reader().parse(c.options, options, false));
            const Common::SmartPtr<CreateProcessAction> action(new CreateProcessAction());
            std::string error;
            try
            {
                action->load(options);
            }
            catch (const std::runtime_error& e)
            {
                error = e.what();
            }
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.options, std::string(c.error), error);
        }

        // Both pairs of the same name are kept, in order: argument 0 and the two names.
        Json::Value options;
        CPPUNIT_ASSERT(Json::Reader().parse(cases[0].options, options, false));
        const Common::SmartPtr<CreateProcessAction> action(new CreateProcessAction());
        action->load(options);
        CPPUNIT_ASSERT_EQUAL(size_t(3), action->getCaptureFreeTexts().size());
        CPPUNIT_ASSERT((action->getCaptureCheckedTexts() == std::vector<std::string>{"x", "y", "y", "y", "/"}));
    }

    void testLateListenerIsRedirectedWithWhatTheRuleGaveIt()
    {
        const RuleFolder folder;
        const std::string report = folder.path() + "/late.report";
        // Requires names an existing directory, which passes.
        const Common::SmartPtr<Rule> rule =
            loadRule(folder, createProcessRule("late", {delayedListenerPath(), report, "250", "${ListenPort}"},
                                               {{"VELMO_TWICE", "first"},
                                                {"VELMO_TWICE", "second"},
                                                {"VELMO_ADDRESS", "${ListenAddress}:${ListenPort}"}},
                                               folder.path()));
        const Outcome outcome = resolve(*rule, "late");
        const Report seen = readReport(report);
        stopHelper(seen.pid);

        CPPUNIT_ASSERT_EQUAL(size_t(4), seen.arguments.size());
        CPPUNIT_ASSERT_EQUAL(delayedListenerPath(), seen.arguments[0]);
        const std::string port = seen.arguments[3];
        CPPUNIT_ASSERT(port != "0" && port.find_first_not_of("0123456789") == std::string::npos);
        CPPUNIT_ASSERT_EQUAL("acceptRedirect tcp://127.0.0.1:" + port, describe(outcome.answer));
        // Listening after 250 ms: the probes at 0, 5, 15, 35, 75 and 155 ms fail and a later one
        // succeeds (how much later is up to the machine's load).
        CPPUNIT_ASSERT_MESSAGE(std::to_string(outcome.elapsedMs), outcome.elapsedMs >= 250);

        // The later pair of one name wins, as the pairs were applied in order.
        CPPUNIT_ASSERT_EQUAL(std::string("second"), variable(seen, "VELMO_TWICE"));
        CPPUNIT_ASSERT_EQUAL("127.0.0.1:" + port, variable(seen, "VELMO_ADDRESS"));
        for (int fd : seen.descriptors)
            CPPUNIT_ASSERT_MESSAGE("descriptor " + std::to_string(fd) + " was inherited", fd <= 2);
        // Nothing of the gateway's signals: it ignores SIGPIPE, the program must not.
        CPPUNIT_ASSERT(seen.ignoredSignals.empty());
        CPPUNIT_ASSERT(seen.blockedSignals.empty());
    }

    // An entry of "Environment" whose name would reach the program as another variable is named at load
    // (with the name its variables make of it) and left out of every start; one whose name a shell on the
    // way drops is named too, and still reaches the program; the others reach it unnamed.
    void testEnvironmentEntriesNoProgramWouldGetAreNamedAndLeftOut()
    {
        const RuleFolder folder;
        const std::string report = folder.path() + "/env.report";
        const char* const fromEnvironment = "VELMO_RULE_TEST_NAME";
        ::setenv(fromEnvironment, "MADE NAME", 1);
        const selftest::LogCapture warnings("zerbsvc", log4cxx::Level::getWarn());
        const Common::SmartPtr<Rule> rule =
            loadRule(folder, createProcessRule("env", {delayedListenerPath(), report, "0", "${ListenPort}"},
                                               {{"VELMO_KEPT", "1"},
                                                {"VELMO BLANK", "2"},
                                                {"1VELMO", "3"},
                                                {"VELMO_EQ=X", "4"},
                                                {"", "5"},
                                                {"VELMO_PORT_${ListenPort}", "6"},
                                                {"${env.VELMO_RULE_TEST_NAME}", "7"}}));
        ::unsetenv(fromEnvironment);
        const std::string label = "rule 'start' in '" + folder.path() + "/start.rule': the environment variable ";
        const std::string left = " is not passed on to the program: a name is not empty and holds no '='";
        const std::string dropped = " is passed on to the program, but a shell on the way drops a name of other "
                                    "characters than letters, digits and '_', or that begins with a digit";
        const std::string named[] = {"'VELMO BLANK'" + dropped, "'1VELMO'" + dropped, "'VELMO_EQ=X'" + left,
                                     "''" + left, "'${env.VELMO_RULE_TEST_NAME}' ('MADE NAME')" + dropped};
        for (const auto& line : named)
            CPPUNIT_ASSERT_EQUAL_MESSAGE(warnings.lastLines(20), size_t(1),
                                         warnings.count(log4cxx::Level::getWarn(), label + line));
        CPPUNIT_ASSERT_EQUAL_MESSAGE(warnings.lastLines(20), std::size(named),
                                     warnings.count(log4cxx::Level::getWarn()));

        const Outcome outcome = resolve(*rule, "env");
        CPPUNIT_ASSERT_EQUAL(std::string("acceptRedirect"), outcome.answer.operation);
        const Report seen = readReport(report);
        stopHelper(seen.pid);
        CPPUNIT_ASSERT_EQUAL(std::string("1"), variable(seen, "VELMO_KEPT"));
        CPPUNIT_ASSERT_EQUAL(std::string("6"), variable(seen, "VELMO_PORT_" + seen.arguments[3]));
        // The program starts with no shell on the way: it reads every name the system carries.
        CPPUNIT_ASSERT_EQUAL(std::string("2"), variable(seen, "VELMO BLANK"));
        CPPUNIT_ASSERT_EQUAL(std::string("3"), variable(seen, "1VELMO"));
        // As the program would have read them; the request makes an empty name of the variable gone by then.
        for (const char* unset : {"VELMO_EQ", "", "MADE NAME"})
            CPPUNIT_ASSERT_EQUAL_MESSAGE(unset, std::string("(unset)"), variable(seen, unset));
    }

    void testProgramThatNeverListensIsKilledAndReaped()
    {
        const RuleFolder folder;
        const std::string report = folder.path() + "/never.report";
        // The program's wait for a processor, which a loaded machine makes, would lengthen the window.
        const Common::SmartPtr<Rule> rule =
            loadRule(folder, createProcessRule("never", {delayedListenerPath(), report, "never", "${ListenPort}"}),
                     waitingTiming(StartTiming().probeWindowMs, StartTiming().probeCeilingMs, 0));
        const Outcome outcome = resolve(*rule, "never");
        CPPUNIT_ASSERT_EQUAL(std::string("reject 400 Unable to connect to process"), describe(outcome.answer));
        CPPUNIT_ASSERT_MESSAGE(std::to_string(outcome.elapsedMs),
                               outcome.elapsedMs >= 4900 && outcome.elapsedMs <= 15000);
        // Pauses of 5 ms at first (more where the spawn itself took long), growing with the time since
        // the start to 50 ms, the last cut short where five seconds since the start end: some 120
        // probes, fewer when the pauses oversleep.
        CPPUNIT_ASSERT_MESSAGE(std::to_string(outcome.pauses.size()),
                               outcome.pauses.size() > 20 && outcome.pauses.size() <= 125);
        CPPUNIT_ASSERT_MESSAGE(std::to_string(outcome.pauses.front()), outcome.pauses.front() >= 5);
        int total = 0;
        for (size_t i = 0; i < outcome.pauses.size(); ++i)
        {
            total += outcome.pauses[i];
            CPPUNIT_ASSERT(outcome.pauses[i] <= 50);
            if (i > 0 && i + 1 < outcome.pauses.size())
                CPPUNIT_ASSERT(outcome.pauses[i] >= outcome.pauses[i - 1]);
        }
        CPPUNIT_ASSERT_EQUAL(50, outcome.pauses[outcome.pauses.size() - 2]);
        CPPUNIT_ASSERT_MESSAGE(std::to_string(total), total <= 5000);
        const Report seen = readReport(report, 0);
        CPPUNIT_ASSERT(isGone(seen.pid));
    }

    // The probes come at once and then after short pauses: a listener that is there from the third
    // pause on is found by the next probe. The probes never wait: the pauses are the caller's.
    void testProbeAfterShortPausesFindsAnEarlyListener()
    {
        URI uri = URI::FromString("tcp://127.0.0.1");
        CreateProcessAction::getNewListenPort(uri);
        CPPUNIT_ASSERT(uri.getPort() != 0);
        const Common::SmartPtr<ListeningAtPause> result(new ListeningAtPause(uri.getPort(), 3));
        CreateProcessAction::Probes probes(uri, Common::Time::Now());
        bool listening = false;
        for (int probe = 0; probe < 10 && !(listening = probes.listening()); ++probe)
        {
            const int pauseMs = probes.nextPause();
            CPPUNIT_ASSERT(pauseMs >= 0);
            result->pause(pauseMs);
        }
        CPPUNIT_ASSERT(listening);
        CPPUNIT_ASSERT_EQUAL(size_t(3), result->pauses().size());
    }

    // A program is found at most an eighth of its start time after it listens (5 ms within the first
    // 40 ms), and never more than 50 ms after.
    void testProbePauseIsAShareOfTheStartTime()
    {
        URI uri = URI::FromString("tcp://127.0.0.1");
        CreateProcessAction::getNewListenPort(uri);
        const struct
        {
            int sinceStartMs;
            int leastMs;
        } cases[] = {{0, 5}, {30, 5}, {80, 10}, {200, 25}, {400, 50}, {3000, 50}};
        // The share of what has passed by the call: a loaded machine's delay before it counts too.
        const auto shareOf = [](int64_t sinceStartMs) {
            return std::min<int64_t>(std::max<int64_t>(sinceStartMs / 8, 5), 50);
        };
        for (const auto& c : cases)
        {
            const Common::Time made = Common::Time::Now();
            CreateProcessAction::Probes probes(uri, made + Common::TimeDelta::FromMilliseconds(-c.sinceStartMs),
                                               StartTiming());
            const int pauseMs = probes.nextPause();
            const int64_t delayMs = (Common::Time::Now() - made).InMilliseconds();
            const std::string label = std::to_string(c.sinceStartMs) + " ms: " + std::to_string(pauseMs);
            CPPUNIT_ASSERT_MESSAGE(label, pauseMs >= c.leastMs && pauseMs <= shareOf(c.sinceStartMs + delayMs + 1));
        }
    }

    // The window is the program's own time: what it waited for a processor is left out, asked only
    // once the window has passed in time since the start, and never beyond the ceiling.
    void testWindowLeavesOutTheWaitForAProcessor()
    {
        URI uri = URI::FromString("tcp://127.0.0.1");
        CreateProcessAction::getNewListenPort(uri);
        const int pid = 4242; // only handed to the stand-in
        const struct
        {
            int sinceStartMs;
            int64_t waitedMs;
            int askedPid;
            bool probesOn;
        } cases[] = {
            {100, 0, 0, true},        // inside the window: nothing asked
            {1000, 0, pid, false},    // past it, no wait
            {1000, 450, pid, false},  // 550 ms of its own time
            {1000, 700, pid, true},   // 300 ms of its own time
            {1000, 50000, pid, true}, // inside the ceiling
            {3500, 3400, pid, false}, // past the ceiling, however little of its own time
        };
        for (const auto& c : cases)
        {
            const std::string label = std::to_string(c.sinceStartMs) + " ms, waited " + std::to_string(c.waitedMs);
            const StartTiming timing = waitingTiming(500, 3000, c.waitedMs);
            CreateProcessAction::Probes probes(
                uri, Common::Time::Now() + Common::TimeDelta::FromMilliseconds(-c.sinceStartMs), timing, pid);
            const int pauseMs = probes.nextPause();
            CPPUNIT_ASSERT_EQUAL_MESSAGE(label, c.probesOn, pauseMs >= 0);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(label, c.askedPid, standInAskedPid.load());
        }
        // No program to ask: the window is the time since the start.
        const StartTiming timing = waitingTiming(500, 3000, 50000);
        CreateProcessAction::Probes probes(uri, Common::Time::Now() + Common::TimeDelta::FromMilliseconds(-1000),
                                           timing);
        CPPUNIT_ASSERT(probes.nextPause() < 0);
        CPPUNIT_ASSERT_EQUAL(0, standInAsked.load());
    }

    // A program that listens after the window has passed in time since its start, having waited
    // for a processor meanwhile, is handed the client; without that wait it is refused (and ended,
    // maybe before it could report).
    void testProgramThatWaitedForAProcessorIsStillAwaited()
    {
        for (const int64_t waitedMs : {int64_t(60000), int64_t(0)})
        {
            const RuleFolder folder;
            const std::string report = folder.path() + "/waited.report";
            // Listens 250 ms after its start, past a window of 100 ms.
            const Common::SmartPtr<Rule> rule =
                loadRule(folder, createProcessRule("waited", {delayedListenerPath(), report, "250", "${ListenPort}"}),
                         waitingTiming(100, 60000, waitedMs));
            const std::string answer = describe(resolve(*rule, "waited").answer);
            if (waitedMs == 0)
            {
                CPPUNIT_ASSERT_EQUAL(std::string("reject 400 Unable to connect to process"), answer);
                continue;
            }
            const Report seen = readReport(report);
            stopHelper(seen.pid);
            CPPUNIT_ASSERT_EQUAL(std::string("acceptRedirect tcp://127.0.0.1:") + seen.arguments[3], answer);
            CPPUNIT_ASSERT_EQUAL(seen.pid, standInAskedPid.load());
        }
    }

    // Two busy programs on one processor: while both are ready to run, one of them waits, so what
    // they waited adds up to at least the time they shared it (after a start of up to 200 ms).
    void testProcessorWaitOfProgramsSharingOneProcessor()
    {
        cpu_set_t allowed;
        CPPUNIT_ASSERT_EQUAL(0, ::sched_getaffinity(0, sizeof(allowed), &allowed));
        int processor = 0;
        while (!CPU_ISSET(processor, &allowed))
            ++processor;
        struct Busy
        {
            Common::SmartPtr<Common::ChildProcess> child;
            ~Busy()
            {
                if (child)
                    child->killAndReap(10000);
            }
        } busy[2];
        for (Busy& one : busy)
        {
            ProcessStartInfo info;
            for (const std::string& argument :
                 {std::string("/usr/bin/taskset"), std::string("-c"), std::to_string(processor), std::string("/bin/sh"),
                  std::string("-c"), std::string("while :; do :; done")})
                info.addArgument(argument);
            one.child = Common::ProcessFactory::startProcess(&info);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        const int64_t waitedMs = CreateProcessAction::processorWaitMs(busy[0].child->pid()) +
                                 CreateProcessAction::processorWaitMs(busy[1].child->pid());
        CPPUNIT_ASSERT_MESSAGE(std::to_string(waitedMs), waitedMs >= 400);
        // A process that is gone tells nothing.
        const int pid = busy[0].child->pid();
        CPPUNIT_ASSERT(busy[0].child->killAndReap(10000) == Common::ChildProcess::Killed::Ended);
        CPPUNIT_ASSERT(isGone(pid));
        CPPUNIT_ASSERT_EQUAL(int64_t(0), CreateProcessAction::processorWaitMs(pid));
    }

    // The started program finds its port held by the gateway: its own plain bind fails (as would
    // another process's, a port-0 bind or a connect that the system gave that port), while a bind
    // with SO_REUSEADDR lets it listen there. Once probing has ended, the port is free again.
    void testReservedPortIsHeldUntilTheProgramListens()
    {
        const RuleFolder folder;
        const std::string report = folder.path() + "/held.report";
        const char* const program = R"(
import errno, os, socket, sys, time
port, report = int(sys.argv[1]), sys.argv[2]
plain = socket.socket()
try:
    plain.bind(("127.0.0.1", port))
    seen = "bound"
except OSError as e:
    seen = errno.errorcode[e.errno]
plain.close()
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", port))
listener.listen(4)
with open(report + ".part", "w") as f:
    f.write("%d %s\n" % (os.getpid(), seen))
os.rename(report + ".part", report)
time.sleep(60)
)";
        const Common::SmartPtr<Rule> rule =
            loadRule(folder, createProcessRule("held", {"/usr/bin/python3", "-c", program, "${ListenPort}", report}));
        const Outcome outcome = resolve(*rule, "held");
        int pid = 0;
        std::string plainBind;
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return fileExists(report); }, 60000));
        CPPUNIT_ASSERT(std::ifstream(report) >> pid >> plainBind);
        stopHelper(pid);

        const std::string prefix = "acceptRedirect tcp://127.0.0.1:";
        const std::string answer = describe(outcome.answer);
        CPPUNIT_ASSERT_EQUAL_MESSAGE(answer, prefix, answer.substr(0, prefix.size()));
        CPPUNIT_ASSERT_EQUAL(std::string("EADDRINUSE"), plainBind);
        CPPUNIT_ASSERT_EQUAL(0, plainBindError(std::stoi(answer.substr(prefix.size()))));
    }

    // A program that ends without listening is answered for as soon as the reaper has it, not when
    // the probe window is over.
    void testProgramThatEndsBeforeListeningIsAnsweredAtOnce()
    {
        const RuleFolder folder;
        const std::string pidFile = folder.path() + "/ended.pid";
        const Common::SmartPtr<Rule> rule = loadRule(
            folder, createProcessRule("ended", {"/bin/sh", "-c", "echo $$ > " + pidFile + "; exit 3"}), minuteWindow());
        const Outcome outcome = resolve(*rule, "ended");
        CPPUNIT_ASSERT_EQUAL(std::string("reject 400 Unable to connect to process"), describe(outcome.answer));
        CPPUNIT_ASSERT_MESSAGE(std::to_string(outcome.elapsedMs), outcome.elapsedMs < 30000);
        int pid = 0;
        CPPUNIT_ASSERT(std::ifstream(pidFile) >> pid);
        // Reaped once what is left of its group has had its grace.
        CPPUNIT_ASSERT(selftest::waitUntil([pid] { return isGone(pid); }, Common::ChildProcess::kGroupGraceMs + 10000));
    }

    // A program that is a wrapper script with a child that never listens: however its start ends
    // before a hand-off, the child ends with the wrapper, and nothing of its process group is left.
    void testEndedStartLeavesNothingOfTheWrappersGroup()
    {
        StartTiming windowUntilTheChild;
        windowUntilTheChild.probeWindowMs = 1;
        windowUntilTheChild.probeCeilingMs = 60000;
        windowUntilTheChild.processorWaitMs = &waitedUntilTheChildStarted;
        struct Case
        {
            const char* name;
            const char* wrapperEnd; // after it has reported
            EndingOnceTheChildStarted::How how;
            StartTiming timing;
        };
        const Case cases[] = {
            {"window", "wait", EndingOnceTheChildStarted::None, windowUntilTheChild},
            {"client", "wait", EndingOnceTheChildStarted::ClientLeaves, minuteWindow()},
            {"stop", "wait", EndingOnceTheChildStarted::GatewayStops, minuteWindow()},
            {"ended", "exit 3", EndingOnceTheChildStarted::None, minuteWindow()},
        };
        for (const Case& c : cases)
        {
            const RuleFolder folder;
            wrapperReport = folder.path() + "/wrapper";
            const std::string script = "sleep 60 & echo $$ $! > " + wrapperReport + ".part; mv " + wrapperReport +
                                       ".part " + wrapperReport + "; " + c.wrapperEnd;
            const Common::SmartPtr<Rule> rule =
                loadRule(folder, createProcessRule(c.name, {"/bin/sh", "-c", script}), c.timing);
            const Common::SmartPtr<EndingOnceTheChildStarted> result(new EndingOnceTheChildStarted(c.how));
            CPPUNIT_ASSERT(rule->matchAndExecute(nullptr, nullptr, c.name, binaryEncoding, result.get()));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, std::string("reject 400 Unable to connect to process"),
                                         describe(result->only()));
            int wrapper = 0;
            int child = 0;
            CPPUNIT_ASSERT_MESSAGE(c.name, std::ifstream(wrapperReport) >> wrapper >> child);
            CPPUNIT_ASSERT_MESSAGE(c.name, selftest::waitUntil([&] { return isGone(wrapper); }, 10000));
            CPPUNIT_ASSERT_MESSAGE(
                c.name, selftest::waitUntil([&] { return selftest::liveGroupMembers(wrapper) == 0; }, 10000));
        }
        wrapperReport.clear();
    }

    // A wrapper script that starts a helper and then runs the program that serves the client in its
    // place, as a rule's wrapper does: once the program has been handed its client and ends, what is
    // left of its group ends too, whatever the helper does with SIGTERM.
    void testHandedOverProgramLeavesNothingOfItsGroup()
    {
        const struct
        {
            const char* name;
            const char* helper; // ends by itself within a minute
        } cases[] = {
            {"busy", "i=0; while [ $i -lt 20000000 ]; do i=$((i+1)); done"},
            {"stubborn", "trap '' TERM; i=0; while [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done"},
            {"sleeping", "sleep 60"},
        };
        for (const auto& c : cases)
        {
            const RuleFolder folder;
            const std::string report = folder.path() + "/host.report";
            const std::string helperFile = folder.path() + "/helper";
            const std::string script =
                std::string("(") + c.helper + ") & echo $! > " + helperFile + "; exec \"$0\" \"$1\" 0 \"$2\"";
            const Common::SmartPtr<Rule> rule = loadRule(
                folder,
                createProcessRule(c.name, {"/bin/sh", "-c", script, delayedListenerPath(), report, "${ListenPort}"}),
                minuteWindow());
            const Outcome outcome = resolve(*rule, c.name);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, std::string("acceptRedirect"), outcome.answer.operation);
            const Report seen = readReport(report);
            int helper = 0;
            CPPUNIT_ASSERT_MESSAGE(c.name, std::ifstream(helperFile) >> helper);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, seen.pid, selftest::ProcessStat(helper).group);
            // The program ends, as a host does when its client leaves.
            stopHelper(seen.pid);
            CPPUNIT_ASSERT_MESSAGE(c.name,
                                   selftest::waitUntil([&] { return selftest::liveGroupMembers(seen.pid) == 0; },
                                                       Common::ChildProcess::kGroupGraceMs + 10000));
        }
    }

    // A request whose deadline is less than a second away when its program would start gets the
    // deadline's answer at once, refused as late (the core tells a request that waited for its turn
    // why it waited), and nothing is started; so does one whose deadline has passed (the core then
    // says so); with more time left, the program starts.
    void testStartIsNotBegunInTheLastSecondOfItsRequest()
    {
        class Due : public RecordingResolveResult
        {
        public:
            explicit Due(int64_t leftMs) : m_leftMs(leftMs) {}
            int64_t millisecondsToDeadline() const override { return m_leftMs; }
            bool clientHasGone() const override { return deadlineHasPassed(); }
            bool deadlineHasPassed() const override { return m_leftMs < 0; }

        private:
            const int64_t m_leftMs;
        };
        for (const int64_t leftMs : {int64_t(-5), int64_t(999), int64_t(60000)})
        {
            const RuleFolder folder;
            const std::string report = folder.path() + "/due.report";
            const Common::SmartPtr<Rule> rule =
                loadRule(folder, createProcessRule("due", {delayedListenerPath(), report, "0", "${ListenPort}"}));
            const Common::SmartPtr<Due> result(new Due(leftMs));
            CPPUNIT_ASSERT(rule->matchAndExecute(nullptr, nullptr, "due", binaryEncoding, result.get()));
            const std::string answer = describe(result->only());
            if (leftMs >= 1000)
            {
                CPPUNIT_ASSERT_EQUAL(std::string("acceptRedirect"), answer.substr(0, answer.find(' ')));
                stopHelper(readReport(report).pid);
                continue;
            }
            CPPUNIT_ASSERT_EQUAL_MESSAGE(std::to_string(leftMs),
                                         std::string("rejectLate 400 Unable to connect to process"), answer);
            CPPUNIT_ASSERT(result->pauses().empty());
            CPPUNIT_ASSERT(!fileExists(report));
        }
    }

    void testListenerOfAnotherProcessIsRefused()
    {
        const RuleFolder folder;
        const std::string report = folder.path() + "/squatted.report";
        // Probing outlasts however long a loaded machine takes to start the helper and the test
        // to take its port.
        StartTiming timing;
        timing.probeWindowMs = 60000;
        const Common::SmartPtr<Rule> rule = loadRule(
            folder, createProcessRule("squatted", {delayedListenerPath(), report, "never", "${ListenPort}"}), timing);

        // The helper only tells its port; the test takes that port before the probes end.
        std::atomic<bool> answered{false};
        Outcome outcome;
        Common::OwnedThread resolving;
        resolving.start("squatted", [&] {
            try
            {
                outcome = resolve(*rule, "squatted");
            }
            catch (...)
            {
                outcome.answer.operation = "(failed)";
            }
            answered = true;
        });
        const Report seen = readReport(report);
        // Only a program that binds with SO_REUSEADDR gets a port the gateway holds.
        LoopbackListener squatter(std::stoi(seen.arguments[3]), true);
        CPPUNIT_ASSERT_MESSAGE("listening on the reserved port", squatter.listening());
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return answered.load(); }, 10000));
        resolving.join();

        CPPUNIT_ASSERT_EQUAL(std::string("reject 400 Unable to connect to process"), describe(outcome.answer));
        // Refused at the first probe the squatter took, not once probing has ended.
        CPPUNIT_ASSERT_MESSAGE(std::to_string(outcome.elapsedMs), outcome.elapsedMs < 30000);
        int connections = 0;
        CPPUNIT_ASSERT_EQUAL(std::string(), squatter.drain(connections));
        CPPUNIT_ASSERT(connections >= 1); // the probe, and nothing after it
        CPPUNIT_ASSERT(isGone(seen.pid));
    }

    // A probe to a free port can be given that port as its own and meet itself; binding first makes
    // the same thing happen on purpose.
    void testConnectionToItselfIsNoListener()
    {
        const int self = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        CPPUNIT_ASSERT(self >= 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        CPPUNIT_ASSERT_EQUAL(0, ::bind(self, reinterpret_cast<sockaddr*>(&address), length));
        CPPUNIT_ASSERT_EQUAL(0, ::getsockname(self, reinterpret_cast<sockaddr*>(&address), &length));
        CPPUNIT_ASSERT_EQUAL(0, ::connect(self, reinterpret_cast<sockaddr*>(&address), length));
        CPPUNIT_ASSERT(CreateProcessAction::connectedToItself(self));
        ::close(self);

        LoopbackListener listener(0);
        CPPUNIT_ASSERT(listener.listening());
        const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        address.sin_port = htons(static_cast<uint16_t>(listener.port()));
        CPPUNIT_ASSERT_EQUAL(0, ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
        CPPUNIT_ASSERT(!CreateProcessAction::connectedToItself(client));
        ::close(client);
    }

    void testCapturedValuesAndRefusedRules()
    {
        const RuleFolder folder;
        // The group goes into a report path and an environment value; the start proves which passed.
        const Common::SmartPtr<Rule> rule = loadRule(
            folder, createProcessRule("run/(?<name>.*)",
                                      {delayedListenerPath(), folder.path() + "/${name}", "0", "${ListenPort}"},
                                      {{"VELMO_NAME", "${name}"}}));
        struct Case
        {
            const char* value;
            bool starts;
        };
        const Case cases[] = {{"--service", false}, {"a/b", false}, {"..", false}, {"x\n", false},
                              {"x\x7F", false},     {"-", false},   {"ok_1", true}};
        for (const Case& c : cases)
        {
            const Outcome outcome = resolve(*rule, std::string("run/") + c.value);
            if (!c.starts)
            {
                CPPUNIT_ASSERT_EQUAL_MESSAGE(c.value, std::string("reject 400 invalid resource"),
                                             describe(outcome.answer));
                continue;
            }
            CPPUNIT_ASSERT_EQUAL(std::string("acceptRedirect"), outcome.answer.operation);
            const Report seen = readReport(folder.path() + "/" + c.value);
            stopHelper(seen.pid);
            CPPUNIT_ASSERT_EQUAL(std::string(c.value), variable(seen, "VELMO_NAME"));
        }
        // Only the accepted value's program ran.
        std::vector<std::string> files;
        for (const auto& entry : boost::filesystem::directory_iterator(folder.path()))
            files.push_back(entry.path().filename().string());
        std::sort(files.begin(), files.end());
        CPPUNIT_ASSERT((files == std::vector<std::string>{"ok_1", "start.rule"}));

        // A group may never pick the program or an environment variable's name.
        const std::string refusals[][2] = {
            {createProcessRule("(?<program>.*)", {"${program}"}), "argument 0 refers to the named group 'program'"},
            {createProcessRule("(?<n>.*)", {delayedListenerPath()}, {{"A", "1"}, {"V_${n}", "x"}}),
             "the name of environment variable 1 refers to the named group 'n'"},
        };
        for (const auto& refusal : refusals)
        {
            const std::string path = folder.write("refused.rule", refusal[0]);
            std::string error;
            try
            {
                Common::SmartPtr<Rule>(Rule::loadFromFile(path.c_str(), nullptr));
            }
            catch (const std::runtime_error& e)
            {
                error = e.what();
            }
            CPPUNIT_ASSERT_EQUAL("while loading '" + path + "': " + refusal[1], error);
        }
    }

    void testFailuresBeforeTheStartAnswerFixedTexts()
    {
        const RuleFolder folder;
        const std::string report = folder.path() + "/started.report";
        struct Case
        {
            std::string rule;
            const char* answer;
        };
        const Case cases[] = {
            {createProcessRule("x", {delayedListenerPath(), report, "0", "${ListenPort}"}, {},
                               folder.path() + "/missing-${ListenPort}"),
             "reject 404 resource not available"},
            {createProcessRule("x", {}), "reject 400 Unable to create process"},
            {createProcessRule("x", {folder.path() + "/no-such-program", report}),
             "reject 400 Unable to create process"},
        };
        for (const Case& c : cases)
        {
            const Common::SmartPtr<Rule> rule = loadRule(folder, c.rule);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.rule, std::string(c.answer), describe(resolve(*rule, "x").answer));
            CPPUNIT_ASSERT_MESSAGE(c.rule, !fileExists(report));
        }

        // No port can be reserved when no descriptor is left: answered at once, nothing started.
        const Common::SmartPtr<Rule> rule = loadRule(
            folder, createProcessRule("x", {delayedListenerPath(), report, "0", "${ListenPort}"}), minuteWindow());
        Outcome outcome;
        {
            const DescriptorsExhausted exhausted;
            outcome = resolve(*rule, "x");
        }
        CPPUNIT_ASSERT_EQUAL(std::string("reject 400 Unable to connect to process"), describe(outcome.answer));
        CPPUNIT_ASSERT_MESSAGE(std::to_string(outcome.elapsedMs), outcome.elapsedMs < 30000);
        CPPUNIT_ASSERT(!fileExists(report));
    }
};

SELFTEST_SUITE(CreateProcessActionTest);

} // namespace zerbsvc
