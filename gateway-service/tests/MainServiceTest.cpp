#include "GatewayTestSupport.h"
#include "RuleFolder.h"

#include "zerbsvc/Config.h"
#include "zerbsvc/IMainService.h"
#include "zerbsvc/MainService.h"
#include "zerbsvc/ResourceResolver.h"
#include "zerbsvc/StartTiming.h"
#include "zerbsvc/VariableMap.h"

#include "ZERB/IConfig.h"
#include "ZERB/ICore.h"
#include "ZERB/IObjectRegister.h"
#include "zerbtest/TestEchoStub.h"

#include "Common/SmartPtr.h"

#include "selftest/CapturingAppender.h"
#include "selftest/SuiteRegistry.h"
#include "selftest/Threads.h"
#include "selftest/WaitUntil.h"

#include <cppunit/extensions/HelperMacros.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace zerbsvc {

using namespace gatewaytest;

namespace {

// A service that is closed when the test ends; stopped first when it still serves.
class ServiceHolder
{
public:
    // The service as its factory makes it.
    explicit ServiceHolder(IConfig* config) : m_service(IMainService::createService(config)) {}
    // The service with timing for the starts of its create-process rules, coreConfig for its core
    // and, when not null, resolver as the resolver of its rules.
    ServiceHolder(IConfig* config, const StartTiming& timing, ZERB::IConfig* coreConfig,
                  ResourceResolver* resolver = nullptr)
        : m_service(new MainService(&dynamic_cast<Config&>(*config), timing, coreConfig, resolver))
    {
    }
    ~ServiceHolder()
    {
        if (m_serving)
            m_service->exitInstance();
        m_service->close();
    }
    ServiceHolder(const ServiceHolder&) = delete;
    ServiceHolder& operator=(const ServiceHolder&) = delete;

    bool start() { return m_serving = m_service->initInstance(nullptr); }
    void stop()
    {
        m_serving = false;
        m_service->exitInstance();
    }

private:
    IMainService* const m_service;
    bool m_serving = false;
};

// The messages of the INFO and ERROR lines, in order.
std::vector<std::string> messages(const selftest::LogCapture& capture, const log4cxx::LevelPtr& level)
{
    std::vector<std::string> found;
    for (const selftest::CapturedLine& line : capture.lines())
        if (line.level == level->toInt())
            found.push_back(line.message);
    return found;
}

// The local URIs the service said it listens on.
std::vector<std::string> listening(const selftest::LogCapture& capture)
{
    std::vector<std::string> uris;
    const std::string prefix = "listening on '";
    for (const std::string& message : messages(capture, log4cxx::Level::getInfo()))
        if (message.compare(0, prefix.size(), prefix) == 0)
            uris.push_back(message.substr(prefix.size(), message.size() - prefix.size() - 1));
    return uris;
}

int portOf(const std::string& uri)
{
    return std::stoi(uri.substr(uri.rfind(':') + 1));
}

Common::SmartPtr<IConfig> configWith(const std::vector<std::string>& uris, const std::string& ruleFolder = "")
{
    const Common::SmartPtr<IConfig> config(IMainService::createDefaultConfig());
    config->setListenUris(uris);
    config->setRuleFolder(ruleFolder.c_str());
    return config;
}

// A text of ASCII characters, narrowed.
std::string narrow(const std::wstring& text)
{
    return std::string(text.begin(), text.end());
}

// One client core's echo call at uri, the core shut down afterwards (the client leaves): the answer,
// or "(failed: " + the failure's text + ")".
std::string callThrough(const std::string& uri, const std::wstring& text)
{
    const Common::SmartPtr<ZERB::IConfig> config(ZERB::ICore::standardConfig());
    // Under a sanitizer on a loaded machine a start takes seconds: the client waits far longer than
    // that for the gateway's answer (which ends every wait the tests expect to end) and its call.
    config->setConnectTimeout(120000);
    config->setInvocationTimeout(60000);
    const Common::SmartPtr<ZERB::ICore> client(ZERB::ICore::createInstance(nullptr, config.get()));
    std::string answer;
    try
    {
        const Common::SmartPtr<ZERB::IObjectRegister> registry(client->getRemoteObjectRegister(uri.c_str(), nullptr));
        const Common::SmartPtr<zerbtest::ITestEcho> echo(registry->lookupSingleton<zerbtest::ITestEcho>("Echo"));
        answer = echo ? narrow(echo->echo(text.c_str())) : "(no echo object)";
    }
    catch (const std::exception& e)
    {
        answer = std::string("(failed: ") + e.what() + ")";
    }
    client->shutdown(false);
    return answer;
}

// The base URI ("tcp://127.0.0.1:<port>") of the service's first listen URI.
std::string baseOf(const selftest::LogCapture& capture, size_t index = 0)
{
    const std::string uri = listening(capture).at(index);
    return uri.substr(0, uri.find('/', uri.find("://") + 3));
}

// Far longer than a test runs (and than CTest lets it).
const int kLongerThanAnyTestMs = 10 * 60 * 1000;

// The starts of the gateways below, and their clients' wait to be handed on, are given up only
// after kLongerThanAnyTestMs: a start holds its place in the gateway's pool until it ends otherwise
// (its program listens or ends, its client leaves, the gateway stops), however slowly a loaded
// machine takes a burst of requests in. CreateProcessActionTest covers the five seconds of probing.
// A stop ends the starts in progress at once: a bound that a loaded machine keeps, far below
// kLongerThanAnyTestMs, which a stop that waited for their probing to end would take.
const long long kStopBoundMs = 30000;

StartTiming startsNeverGivenUp()
{
    StartTiming timing;
    timing.probeWindowMs = kLongerThanAnyTestMs;
    return timing;
}

// The starts in progress at once in these tests, whatever the processors (the default follows
// them), and of those the ones of one client address, as the gateway has them by default.
const int kStartsInProgress = 64;
const int kStartsPerAddress = 16;

// The core's deadline for a handshake is connectTimeoutMs.
Common::SmartPtr<ZERB::IConfig> clientsNeverGivenUp(int startsPerAddress = kStartsPerAddress,
                                                    int connectTimeoutMs = kLongerThanAnyTestMs)
{
    const Common::SmartPtr<ZERB::IConfig> config(ZERB::ICore::standardConfig());
    config->setConnectTimeout(connectTimeoutMs);
    config->setResolveTasksPerAddress(startsPerAddress);
    config->setResolveTasksInProgress(kStartsInProgress);
    return config;
}

// The delay of a program that never listens and outlives every test (a sleep of ten minutes): its
// start holds its place until its client's deadline or the gateway's stop ends it.
const std::string kHeld = "held";

// A started service on "tcp://127.0.0.1:0/" with one rule: "/?<name>" starts velmo_delayed_listener,
// which listens after delay ("never": it does not, and ends by itself after a minute) and closes
// what it accepts, or, with kHeld, the held program. Its starts are never given up
// (startsNeverGivenUp), nor are its clients unless connectTimeoutMs says otherwise.
class DelayedListenerGateway
{
public:
    // With otherName, a second rule of the same kind ("/?<otherName>", otherDelay). One client
    // address holds startsPerAddress of the starts in progress.
    DelayedListenerGateway(const std::string& name, const std::string& delay, const std::string& otherName = "",
                           const std::string& otherDelay = "", int startsPerAddress = kStartsPerAddress,
                           int connectTimeoutMs = kLongerThanAnyTestMs)
        : m_rule(writeRule(name, delay)),
          m_otherRule(otherName.empty() ? std::string() : writeRule(otherName, otherDelay)),
          m_capture("zerbsvc.MainService", log4cxx::Level::getInfo()),
          m_service(configWith({"tcp://127.0.0.1:0/"}, m_folder.path()).get(), startsNeverGivenUp(),
                    clientsNeverGivenUp(startsPerAddress, connectTimeoutMs).get())
    {
        CPPUNIT_ASSERT(m_service.start());
        m_uri = baseOf(m_capture) + "/" + name;
    }

    ServiceHolder& service() { return m_service; }
    // The gateway's URI for the rule.
    const std::string& uri() const { return m_uri; }
    // What a client of the rule is told once the program refuses the hand-off.
    std::string refused() const
    {
        return "(failed: unable to open connection to '" + m_uri + "' : Unable to connect to process)";
    }

private:
    std::string writeRule(const std::string& name, const std::string& delay)
    {
        const std::vector<std::string> arguments =
            delay == kHeld ? std::vector<std::string>{"/bin/sleep", "600"}
                           : std::vector<std::string>{delayedListenerPath(), "-", delay, "${ListenPort}"};
        return m_folder.write(name + ".rule", createProcessRule("/?" + name, arguments));
    }

    const RuleFolder m_folder;
    const std::string m_rule;
    const std::string m_otherRule;
    const selftest::LogCapture m_capture;
    ServiceHolder m_service;
    std::string m_uri;
};

// The gateway's resolver, which holds the first request it is given in the middle of its matching
// until the stop of the core's handshake thread has begun (that thread then waits for the matching
// to end), and then matches it on whatever rules it still has.
class MatchingHeldUntilTheStop : public ResourceResolver
{
public:
    MatchingHeldUntilTheStop() : m_stops("ZERB.Core.ConnectionHandshakeThread", log4cxx::Level::getTrace()) {}

    void onResolve(ZERB::ICore* core, net::IChannel* channel, const char* resource,
                   const std::vector<std::string>& encodings, ZERB::IResolveResult* result) override
    {
        if (!m_holding.exchange(true))
            m_stopCame = selftest::waitUntil(
                [&] { return m_stops.count(log4cxx::Level::getTrace(), "stopProcessing") != 0; }, 60000);
        ResourceResolver::onResolve(core, channel, resource, encodings, result);
    }

    // A request is being matched, or has been.
    bool holding() const { return m_holding; }
    // The held request went on once the stop had come.
    bool stopCame() const { return m_stopCame; }

private:
    const selftest::LogCapture m_stops;
    std::atomic<bool> m_holding{false};
    std::atomic<bool> m_stopCame{false};
};

// The access lines (logger "ZERB.Access") about resource.
std::vector<std::string> accessLines(const selftest::LogCapture& capture, const std::string& resource)
{
    std::vector<std::string> found;
    for (const std::string& message : messages(capture, log4cxx::Level::getInfo()))
        if (message.find(" for '" + resource + "'") != std::string::npos)
            found.push_back(message);
    return found;
}

// callThrough from clients at once, one thread each; the answers in order, and the milliseconds
// until the last came.
std::vector<std::string> callAtOnce(const std::vector<std::string>& uris, long long& elapsedMs)
{
    std::vector<std::string> answers(uris.size());
    std::vector<std::thread> clients;
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < uris.size(); ++i)
        clients.emplace_back([&, i] { answers[i] = callThrough(uris[i], L"at once"); });
    for (std::thread& client : clients)
        client.join();
    elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    return answers;
}

// A client that speaks the handshake by hand: it can offer any encodings, come from any loopback
// address (127.0.0.<host>) and leave with a reset.
class RawClient
{
public:
    explicit RawClient(int port, int host = 1) : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        CPPUNIT_ASSERT(m_fd >= 0);
        sockaddr_in source{};
        source.sin_family = AF_INET;
        source.sin_addr.s_addr = htonl(INADDR_LOOPBACK - 1 + static_cast<uint32_t>(host));
        CPPUNIT_ASSERT_EQUAL(0, ::bind(m_fd, reinterpret_cast<const sockaddr*>(&source), sizeof(source)));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        CPPUNIT_ASSERT_EQUAL(0, ::connect(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)));
    }
    ~RawClient()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    void request(const std::string& resource, const std::string& encodings)
    {
        sendRaw("{\"request\":{\"encoding\":" + encodings + ",\"resource\":" + quoted(resource) +
                "},\"zerb\":\"1.5\"}");
    }
    // text as it is, whole.
    void sendRaw(const std::string& text)
    {
        size_t sent = 0;
        while (sent < text.size())
        {
            const ssize_t now = ::send(m_fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
            CPPUNIT_ASSERT(now > 0);
            sent += static_cast<size_t>(now);
        }
    }
    // Ends its sending and goes on reading, as `printf ... | socat` does.
    void endSending() { CPPUNIT_ASSERT_EQUAL(0, ::shutdown(m_fd, SHUT_WR)); }
    // The gateway's answer as far as it came within timeoutMs (an answer ends the object it sends).
    std::string answer(int timeoutMs)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        const std::string end = "\"zerb\":\"1.5\"}";
        while (m_received.size() < end.size() ||
               m_received.compare(m_received.size() - end.size(), end.size(), end) != 0)
        {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd readable = {m_fd, POLLIN, 0};
            if (::poll(&readable, 1, static_cast<int>(std::max<long long>(0, left.count()))) != 1)
                break;
            char bytes[512];
            const ssize_t got = ::recv(m_fd, bytes, sizeof(bytes), 0);
            if (got <= 0)
                break;
            m_received.append(bytes, static_cast<size_t>(got));
        }
        return m_received;
    }
    // Whether the gateway closes the connection within timeoutMs, once what it sent is read.
    bool closedByGateway(int timeoutMs)
    {
        answer(timeoutMs);
        pollfd readable = {m_fd, POLLIN, 0};
        char byte = 0;
        return ::poll(&readable, 1, timeoutMs) == 1 && ::recv(m_fd, &byte, 1, 0) == 0;
    }
    // Leaves with a reset, as a client that gives up or dies does.
    void reset()
    {
        const linger now = {1, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &now, sizeof(now));
        ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd;
    std::string m_received;
};

// The gateway's core starts 64 programs at once (clientsNeverGivenUp) and lets 256 more requests
// wait for their turn; one client address has 128 requests starting or waiting at once.
const size_t kStartsAtOnce = kStartsInProgress;
const size_t kWaitingStarts = 256;
const size_t kRequestsPerAddress = 128;
const std::string kPastItsAddressesPlaces = "too many requests from one address";
const std::string kEndedSending = "the client ended its sending before its session began";

std::string refusal(int code, const std::string& text)
{
    return "{\"error\":{\"code\":" + std::to_string(code) + ",\"message\":" + quoted(text) + "},\"zerb\":\"1.5\"}";
}

// How many of clients have been refused for want of a place (with text) once at least expected
// have, or a minute has passed. Which requests are the last to arrive is up to the reactor, so every
// client is looked at.
size_t awaitRefusals(const std::vector<std::unique_ptr<RawClient>>& clients, size_t expected, const std::string& text)
{
    const std::string refused = refusal(400, text);
    size_t refusals = 0;
    selftest::waitUntil(
        [&] {
            refusals = 0;
            for (const auto& client : clients)
                refusals += client->answer(0) == refused ? 1 : 0;
            return refusals >= expected;
        },
        60000);
    return refusals;
}

} // namespace

class MainServiceTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(MainServiceTest);
    CPPUNIT_TEST(testDefaultConfiguration);
    CPPUNIT_TEST(testListenServicesStartInOrderAndStop);
    CPPUNIT_TEST(testListenServiceThatCannotStartLeavesNothingRunning);
    CPPUNIT_TEST(testOverlappingListenUrisAreNamed);
    CPPUNIT_TEST(testListenUriPasswordNeverReachesTheLog);
    CPPUNIT_TEST(testEmptyListServesAndBadRuleFolderDoesNot);
    CPPUNIT_TEST(testListenOptionsReachEveryListenService);
    CPPUNIT_TEST(testClientsReachTheStartedHostAndLeaveNothingBehind);
    CPPUNIT_TEST(testHandOffThatFailsAfterTheProbeEndsTheProgram);
    CPPUNIT_TEST(testSlowStartsRunSideBySide);
    CPPUNIT_TEST(testStopDuringStartsEndsTheirPrograms);
    CPPUNIT_TEST(testStopAnswersEveryRequestItHolds);
    CPPUNIT_TEST(testRequestBeingMatchedWhenTheStopComesIsToldTheGatewayIsStopping);
    CPPUNIT_TEST(testBurstOfSlowStartsHoldsFewThreadsAndStopEndsEveryProgram);
    CPPUNIT_TEST(testClientsThatLeaveBeforeTheHandOffLeaveNoProgram);
    CPPUNIT_TEST(testRequestWithoutAKnownEncodingStartsNothing);
    CPPUNIT_TEST(testFullWaitingPlacesAreSharedByAddress);
    CPPUNIT_TEST(testStartsAreSharedAmongClientAddresses);
    CPPUNIT_TEST(testAddressWithItsPlacesFullLeavesAnotherAddressStartingAtOnce);
    CPPUNIT_TEST(testBurstFromOneAddressIsServed);
    CPPUNIT_TEST(testRequestsStillStartingAtTheirDeadlineAreAnswered);
    CPPUNIT_TEST(testWebSocketClientsNameTheResourceInTheirUpgrade);
    CPPUNIT_TEST(testEveryRequestEndsInOneAccessLine);
    CPPUNIT_TEST(testMatchThatBacktracksRunsOnceOffTheReactor);
    CPPUNIT_TEST(testHalfClosedClientsGetTheirAnswers);
    CPPUNIT_TEST(testClientsThatEndTheirSendingBeforeTheirSessionGetNoProgram);
    CPPUNIT_TEST_SUITE_END();

public:
    void testDefaultConfiguration()
    {
        const Common::SmartPtr<IConfig> config(IMainService::createDefaultConfig());
        CPPUNIT_ASSERT((config->getListenUris() == std::vector<std::string>{"tcp://127.0.0.1:7321/"}));
        CPPUNIT_ASSERT_EQUAL(std::string(), std::string(config->getRuleFolder()));
        CPPUNIT_ASSERT_EQUAL(std::string(), std::string(config->getListenOptions()));
        const Config& own = dynamic_cast<const Config&>(*config);
        std::string value;
        CPPUNIT_ASSERT(!own.getVariableMap()->lookup("ImageFolder", value));
        config->setVariable("ImageFolder", "/first");
        config->setVariable("ImageFolder", "/second");
        CPPUNIT_ASSERT(own.getVariableMap()->lookup("ImageFolder", value));
        CPPUNIT_ASSERT_EQUAL(std::string("/second"), value);

        MainService service(dynamic_cast<Config*>(config.get()));
        CPPUNIT_ASSERT_EQUAL(std::string("ZERB Dispatch Server"), std::string(service.getName()));
        CPPUNIT_ASSERT_EQUAL(std::string("Dispatches various Resource request to the appropriate ZERB processes"),
                             std::string(service.getDesc()));
        // Wide text reaches the log whole.
        const selftest::LogCapture capture("zerbsvc.MainService", log4cxx::Level::getInfo());
        service.reportError(L"Regel f\u00fcr \u00bb*\u00ab fehlt");
        CPPUNIT_ASSERT((messages(capture, log4cxx::Level::getError()) ==
                        std::vector<std::string>{"Regel f\xC3\xBCr \xC2\xBB*\xC2\xAB fehlt"}));
    }

    void testListenServicesStartInOrderAndStop()
    {
        const int threadsBefore = selftest::threadCount();
        const selftest::LogCapture capture("zerbsvc.MainService", log4cxx::Level::getInfo());
        const Common::SmartPtr<IConfig> config = configWith({"tcp://127.0.0.1:0/", "tcp://127.0.0.1:0/first"});
        ServiceHolder service(config.get());
        CPPUNIT_ASSERT(service.start());
        const std::vector<std::string> uris = listening(capture);
        CPPUNIT_ASSERT_EQUAL(size_t(2), uris.size());
        const std::vector<std::string> expected = {
            "scanning '' for rules", "starting listen service 'tcp://127.0.0.1:0/'", "listening on '" + uris[0] + "'",
            "starting listen service 'tcp://127.0.0.1:0/first'", "listening on '" + uris[1] + "'"};
        CPPUNIT_ASSERT((messages(capture, log4cxx::Level::getInfo()) == expected));
        CPPUNIT_ASSERT(portOf(uris[0]) != 0 && portOf(uris[1]) != 0);

        service.stop();
        CPPUNIT_ASSERT(LoopbackListener(portOf(uris[0])).listening());
        CPPUNIT_ASSERT(LoopbackListener(portOf(uris[1])).listening());
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return selftest::threadsBackTo(threadsBefore); }));
    }

    void testListenServiceThatCannotStartLeavesNothingRunning()
    {
        const LoopbackListener taken(0);
        CPPUNIT_ASSERT(taken.listening());
        const int threadsBefore = selftest::threadCount();
        const selftest::LogCapture capture("zerbsvc.MainService", log4cxx::Level::getInfo());
        const std::string second = "tcp://127.0.0.1:" + std::to_string(taken.port()) + "/";
        const Common::SmartPtr<IConfig> config = configWith({"tcp://127.0.0.1:0/", second});
        ServiceHolder service(config.get());
        CPPUNIT_ASSERT(!service.start());

        const std::vector<std::string> uris = listening(capture);
        CPPUNIT_ASSERT_EQUAL(size_t(1), uris.size());
        CPPUNIT_ASSERT(LoopbackListener(portOf(uris[0])).listening());
        const std::vector<std::string> errors = messages(capture, log4cxx::Level::getError());
        CPPUNIT_ASSERT(!errors.empty());
        CPPUNIT_ASSERT_EQUAL("failed starting listenservice '" + second + "'", errors.back());
        // Another program's port is no overlap of this gateway's listen URIs.
        for (const std::string& error : errors)
            CPPUNIT_ASSERT_MESSAGE(error, error.find("of this gateway") == std::string::npos);
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return selftest::threadsBackTo(threadsBefore); }));
    }

    // Two listen URIs on one port whose addresses meet: the refusal names the listen URI of this
    // gateway that holds the port, not only a port in use, which reads as another program's.
    void testOverlappingListenUrisAreNamed()
    {
        // A port held for the test, bound but not listening: with SO_REUSEADDR, the gateway's first
        // listener takes it all the same.
        const int reserved = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        CPPUNIT_ASSERT(reserved >= 0);
        const int on = 1;
        ::setsockopt(reserved, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        const bool bound = ::bind(reserved, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
                           ::getsockname(reserved, reinterpret_cast<sockaddr*>(&address), &length) == 0;
        const std::string port = std::to_string(ntohs(address.sin_port));
        const std::string first = "tcp://127.0.0.1:" + port + "/", second = "tcp://localhost:" + port + "/";
        const selftest::LogCapture capture("zerbsvc.MainService", log4cxx::Level::getInfo());
        bool started = true;
        if (bound)
        {
            ServiceHolder service(configWith({first, second}).get());
            started = service.start();
        }
        ::close(reserved);
        CPPUNIT_ASSERT(bound);
        CPPUNIT_ASSERT(!started);
        const std::vector<std::string> errors = messages(capture, log4cxx::Level::getError());
        CPPUNIT_ASSERT_EQUAL(size_t(2), errors.size());
        const std::string named = "; listen uri '" + first + "' of this gateway already listens on port " + port + ": ";
        CPPUNIT_ASSERT_MESSAGE(errors[0], errors[0].find(named) != std::string::npos);
        CPPUNIT_ASSERT_EQUAL("failed starting listenservice '" + second + "'", errors[1]);
    }

    void testListenUriPasswordNeverReachesTheLog()
    {
        const LoopbackListener taken(0);
        CPPUNIT_ASSERT(taken.listening());
        const std::string authority = "127.0.0.1:" + std::to_string(taken.port()) + "/";
        // Every logger: the channel library's texts reach the program's standard error too.
        const selftest::LogCapture capture("", log4cxx::Level::getInfo());
        ServiceHolder service(configWith({"tcp://user:Sesame0pen@" + authority}).get());
        CPPUNIT_ASSERT(!service.start());
        const std::vector<std::string> infos = messages(capture, log4cxx::Level::getInfo());
        CPPUNIT_ASSERT(std::find(infos.begin(), infos.end(),
                                 "starting listen service 'tcp://user:***@" + authority + "'") != infos.end());
        CPPUNIT_ASSERT_EQUAL("failed starting listenservice 'tcp://user:***@" + authority + "'",
                             messages(capture, log4cxx::Level::getError()).back());
        for (const selftest::CapturedLine& line : capture.lines())
            CPPUNIT_ASSERT_EQUAL_MESSAGE(line.message, std::string::npos, line.message.find("Sesame0pen"));
    }

    void testEmptyListServesAndBadRuleFolderDoesNot()
    {
        const int threadsBefore = selftest::threadCount();
        {
            ServiceHolder service(configWith({}).get());
            CPPUNIT_ASSERT(service.start());
            service.stop();
        }
        const RuleFolder folder;
        const std::string file = folder.write("not-a-folder", "{}");
        const selftest::LogCapture capture("zerbsvc.MainService", log4cxx::Level::getInfo());
        ServiceHolder service(configWith({"tcp://127.0.0.1:0/"}, file).get());
        CPPUNIT_ASSERT(!service.start());
        const std::vector<std::string> errors = messages(capture, log4cxx::Level::getError());
        CPPUNIT_ASSERT_EQUAL(size_t(1), errors.size());
        CPPUNIT_ASSERT_MESSAGE(errors[0], errors[0].find(file) != std::string::npos);
        CPPUNIT_ASSERT(listening(capture).empty());
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return selftest::threadsBackTo(threadsBefore); }));
    }

    // A TLS listener reads its certificate when it starts, so a certificate file that is not there
    // shows whether the options got to it; "tcp" takes the same options and ignores the TLS keys.
    void testListenOptionsReachEveryListenService()
    {
        const RuleFolder folder;
        const std::string missing = folder.path() + "/missing.pem";
        const std::vector<std::string> uris = {"tcp://127.0.0.1:0/", "ssl://127.0.0.1:0/"};
        {
            const selftest::LogCapture capture("zerbsvc.MainService", log4cxx::Level::getInfo());
            const Common::SmartPtr<IConfig> config = configWith(uris);
            config->setListenOptions(("CertificateFile=" + missing + ";").c_str());
            ServiceHolder service(config.get());
            CPPUNIT_ASSERT(!service.start());
            CPPUNIT_ASSERT_EQUAL(size_t(1), listening(capture).size());
            CPPUNIT_ASSERT_EQUAL(std::string("failed starting listenservice 'ssl://127.0.0.1:0/'"),
                                 messages(capture, log4cxx::Level::getError()).back());
        }
        const selftest::LogCapture capture("zerbsvc.MainService", log4cxx::Level::getInfo());
        ServiceHolder service(configWith(uris).get());
        CPPUNIT_ASSERT(service.start());
        CPPUNIT_ASSERT_EQUAL(size_t(2), listening(capture).size());
    }

    void testClientsReachTheStartedHostAndLeaveNothingBehind()
    {
        const RuleFolder folder;
        folder.write("echo.rule", createProcessRule("/?echo", {echoHostPath(), "tcp://127.0.0.1:${ListenPort}"}));
        const selftest::LogCapture capture("zerbsvc.MainService", log4cxx::Level::getInfo());
        // The hosts are real programs: a loaded machine may take longer than the default five
        // seconds to start one, so the gateway waits for them as long as their clients do.
        ServiceHolder service(configWith({"tcp://127.0.0.1:0/"}, folder.path()).get(), startsNeverGivenUp(),
                              clientsNeverGivenUp().get());
        CPPUNIT_ASSERT(service.start());
        const std::string gateway = listening(capture).at(0);
        const std::string base = gateway.substr(0, gateway.find('/', std::string("tcp://").size()));

        // The first start makes what the process keeps for every start after it (the start guards,
        // their watch): the counts are taken once it is served.
        const int children = settledChildCount();
        CPPUNIT_ASSERT_EQUAL(std::string("first"), callThrough(base + "/echo", L"first"));
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return childCount() == children; }, 20000));
        const int descriptors = openDescriptorCount();
        for (int i = 0; i < 50; ++i)
        {
            const std::wstring text = L"through the gateway " + std::to_wstring(i);
            CPPUNIT_ASSERT_EQUAL(narrow(text), callThrough(base + "/echo", text));
        }
        // Each host ends once its client has left, and the gateway keeps nothing of it.
        CPPUNIT_ASSERT_MESSAGE(std::to_string(childCount()) + " children, " + std::to_string(children) + " before",
                               selftest::waitUntil([&] { return childCount() == children; }, 20000));
        CPPUNIT_ASSERT_MESSAGE(std::to_string(openDescriptorCount()) + " descriptors, " + std::to_string(descriptors) +
                                   " before",
                               selftest::waitUntil([&] { return openDescriptorCount() == descriptors; }, 10000));
    }

    // The program listens, so the probe and the check of its listener pass, and closes every
    // connection, so the core's connection to it fails: the client gets the fixed answer, which
    // does not name the program's port, and the program is gone by the time it has it.
    void testHandOffThatFailsAfterTheProbeEndsTheProgram()
    {
        DelayedListenerGateway gateway("refuse", "0");
        const int children = settledChildCount();
        CPPUNIT_ASSERT_EQUAL(gateway.refused(), callThrough(gateway.uri(), L"never answered"));
        CPPUNIT_ASSERT_EQUAL(children, childCount());
    }

    // Eight programs that each take 4 s to listen (and then refuse the hand-off): started one after
    // another there would never be more than one of them; side by side all eight run at once, which
    // a loaded machine keeps, however long it takes their requests in.
    void testSlowStartsRunSideBySide()
    {
        DelayedListenerGateway gateway("slow", "4000");
        const int children = settledChildCount();
        std::atomic<bool> answered{false};
        std::atomic<int> mostAtOnce{0};
        std::thread watcher([&] {
            while (!answered)
            {
                mostAtOnce = std::max(mostAtOnce.load(), childCount() - children);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        long long elapsedMs = 0;
        const std::vector<std::string> answers = callAtOnce(std::vector<std::string>(8, gateway.uri()), elapsedMs);
        answered = true;
        watcher.join();
        for (const std::string& answer : answers)
            CPPUNIT_ASSERT_EQUAL(gateway.refused(), answer);
        CPPUNIT_ASSERT_MESSAGE(std::to_string(mostAtOnce) + " at once, " + std::to_string(elapsedMs) + " ms",
                               mostAtOnce == 8);
        CPPUNIT_ASSERT_EQUAL(children, childCount());
    }

    // Programs that never listen, still being probed when the service stops: the stop does not
    // wait for their probing to end, the programs are killed and reaped, and every client is let go.
    void testStopDuringStartsEndsTheirPrograms()
    {
        DelayedListenerGateway gateway("never", "never");
        const int children = settledChildCount();
        std::vector<std::string> answers;
        std::thread clients([&] {
            long long elapsedMs = 0;
            answers = callAtOnce(std::vector<std::string>(4, gateway.uri()), elapsedMs);
        });
        const bool started = selftest::waitUntil([&] { return childCount() == children + 4; }, 10000);
        const auto stopping = std::chrono::steady_clock::now();
        gateway.service().stop();
        const long long stopMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopping).count();
        clients.join();
        CPPUNIT_ASSERT(started);
        CPPUNIT_ASSERT_MESSAGE(std::to_string(stopMs) + " ms", stopMs < kStopBoundMs);
        CPPUNIT_ASSERT_EQUAL(children, childCount());
        for (const std::string& answer : answers)
            CPPUNIT_ASSERT_MESSAGE(answer, answer.compare(0, 8, "(failed:") == 0);
    }

    // Two starts at once for an address, programs that never listen, and four clients of one
    // address: two are starting and two wait for their address's places when the service stops.
    // Each is answered 400 "the gateway is stopping" before the gateway closes its connection, says
    // so in its access line, and no program is left.
    void testStopAnswersEveryRequestItHolds()
    {
        const selftest::LogCapture requests("zerbsvc.ResourceResolver", log4cxx::Level::getDebug());
        const selftest::LogCapture access("ZERB.Access", log4cxx::Level::getInfo());
        DelayedListenerGateway gateway("held", kHeld, "", "", 2);
        const int port = portOf(gateway.uri());
        const int children = settledChildCount();
        std::vector<std::unique_ptr<RawClient>> clients;
        for (int i = 0; i < 4; ++i)
        {
            clients.emplace_back(new RawClient(port, 2));
            clients.back()->request("/held", "[\"binary\"]");
        }
        CPPUNIT_ASSERT(selftest::waitUntil(
            [&] { return requests.count(log4cxx::Level::getDebug(), "request for '/held'") == 4; }, 60000));
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return childCount() == children + 2; }, 60000));
        const auto stopping = std::chrono::steady_clock::now();
        gateway.service().stop();
        const long long stopMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopping).count();
        CPPUNIT_ASSERT_MESSAGE(std::to_string(stopMs) + " ms", stopMs < kStopBoundMs);
        for (const auto& client : clients)
        {
            CPPUNIT_ASSERT_EQUAL(refusal(400, "the gateway is stopping"), client->answer(30000));
            CPPUNIT_ASSERT(client->closedByGateway(30000));
        }
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return childCount() == children; }, 10000));
        CPPUNIT_ASSERT_EQUAL(size_t(4), accessLines(access, "/held").size());
        CPPUNIT_ASSERT_EQUAL(size_t(4), access.count(log4cxx::Level::getInfo(),
                                                     "(rule 'start'): refused 400 'the gateway is stopping' in"));
    }

    // A request is in the middle of its matching on the rules when the service stops (its resolver
    // holds it there until the handshake thread's stop has begun): the rules are still there once
    // it goes on, so its start rule matches, and the stop, which waited for that, ends the start and
    // answers 400 "the gateway is stopping", not "resource not found".
    void testRequestBeingMatchedWhenTheStopComesIsToldTheGatewayIsStopping()
    {
        const selftest::LogCapture access("ZERB.Access", log4cxx::Level::getInfo());
        const RuleFolder folder;
        folder.write("held.rule", createProcessRule("/?held", {"/bin/sleep", "600"}));
        const selftest::LogCapture capture("zerbsvc.MainService", log4cxx::Level::getInfo());
        const Common::SmartPtr<MatchingHeldUntilTheStop> resolver(new MatchingHeldUntilTheStop);
        ServiceHolder service(configWith({"tcp://127.0.0.1:0/"}, folder.path()).get(), startsNeverGivenUp(),
                              clientsNeverGivenUp().get(), resolver.get());
        CPPUNIT_ASSERT(service.start());
        const int children = settledChildCount();
        RawClient client(portOf(listening(capture).at(0)));
        client.request("/held", "[\"binary\"]");
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return resolver->holding(); }, 60000));

        service.stop();
        CPPUNIT_ASSERT(resolver->stopCame());
        CPPUNIT_ASSERT_EQUAL(refusal(400, "the gateway is stopping"), client.answer(30000));
        CPPUNIT_ASSERT(client.closedByGateway(30000));
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return childCount() == children; }, 10000));
        CPPUNIT_ASSERT_EQUAL(size_t(1), access.count(log4cxx::Level::getInfo(),
                                                     "(rule 'start'): refused 400 'the gateway is stopping' in"));
    }

    // A burst of requests for a program that is slow to listen (here: never): 64 of them are
    // started at once while the others wait, the starts waiting for their programs hold no thread
    // (many more programs are probed than the gateway's threads grow by), and a stop in the middle
    // of the burst ends every program at once. The program outlives the test: one that ended by
    // itself while a slow machine was still starting the others would free its place, and a 65th
    // would start.
    void testBurstOfSlowStartsHoldsFewThreadsAndStopEndsEveryProgram()
    {
        const selftest::LogCapture starts("zerbsvc.CreateProcessAction", log4cxx::Level::getInfo());
        DelayedListenerGateway gateway("burst", kHeld);
        const int port = portOf(gateway.uri());
        const int children = settledChildCount();
        const int threads = selftest::threadCount();
        std::vector<std::unique_ptr<RawClient>> clients;
        // From as many addresses as take every place in progress, and one more.
        for (size_t i = 0; i < kStartsAtOnce + 16; ++i)
        {
            clients.emplace_back(new RawClient(port, 2 + static_cast<int>(i / kStartsPerAddress)));
            clients.back()->request("/burst", "[\"binary\"]");
        }
        int mostThreads = threads;
        int mostAlive = 0;
        const bool allStarted = selftest::waitUntil(
            [&] {
                mostThreads = std::max(mostThreads, selftest::threadCount());
                mostAlive = std::max(mostAlive, childCount() - children);
                return mostAlive >= static_cast<int>(kStartsAtOnce);
            },
            60000);
        CPPUNIT_ASSERT_MESSAGE(std::to_string(mostAlive) + " alive at most", allStarted);
        // No start ends before the stop, so the 16 requests past them are still waiting.
        CPPUNIT_ASSERT_MESSAGE(std::to_string(mostAlive) + " alive at most",
                               mostAlive == static_cast<int>(kStartsAtOnce));
        CPPUNIT_ASSERT_EQUAL(kStartsAtOnce, starts.count(log4cxx::Level::getInfo(), "About to spawn"));
        // The starts' steps run on at most sixteen threads; at most eight more start and reap the
        // programs.
        CPPUNIT_ASSERT_MESSAGE(std::to_string(mostThreads - threads) + " threads more", mostThreads - threads <= 26);

        const auto stopping = std::chrono::steady_clock::now();
        gateway.service().stop();
        const long long stopMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopping).count();
        CPPUNIT_ASSERT_MESSAGE(std::to_string(stopMs) + " ms", stopMs < kStopBoundMs);
        CPPUNIT_ASSERT_EQUAL(children, childCount());
    }

    // Forty clients more than start at once ask for a host and reset 0.3 s later. The host takes a
    // second to listen, so none of them can have been handed one: those started at once are ended
    // as soon as their clients are seen gone, and the requests that waited for a turn start nothing.
    void testClientsThatLeaveBeforeTheHandOffLeaveNoProgram()
    {
        const RuleFolder folder;
        folder.write("echo.rule", createProcessRule("/?echo", {"/bin/sh", "-c", "sleep 1; exec \"$0\" \"$1\"",
                                                               echoHostPath(), "tcp://127.0.0.1:${ListenPort}"}));
        const selftest::LogCapture capture("zerbsvc.MainService", log4cxx::Level::getInfo());
        const selftest::LogCapture starts("zerbsvc.CreateProcessAction", log4cxx::Level::getInfo());
        ServiceHolder service(configWith({"tcp://127.0.0.1:0/"}, folder.path()).get());
        CPPUNIT_ASSERT(service.start());
        const int port = portOf(listening(capture).at(0));
        const int children = settledChildCount();

        const size_t kClients = kStartsAtOnce + 40;
        std::vector<std::unique_ptr<RawClient>> clients;
        for (size_t i = 0; i < kClients; ++i)
        {
            clients.emplace_back(new RawClient(port));
            clients.back()->request("/echo", "[\"binary\"]");
        }
        // The last to ask leave first: when a started program's client is seen gone, so are those of
        // the requests waiting behind it.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        for (size_t i = kClients; i-- > 0;)
            clients[i]->reset();
        // A host that was handed over would live on for a minute.
        const bool noneLeft = selftest::waitUntil([&] { return childCount() == children; }, 15000);
        CPPUNIT_ASSERT_MESSAGE(std::to_string(childCount() - children) + " programs left", noneLeft);
        // 64 start at once; a slow machine may see a client gone only after a freed turn has
        // taken the next waiting request, but requests whose clients were seen gone start nothing.
        const size_t started = starts.count(log4cxx::Level::getInfo(), "About to spawn");
        CPPUNIT_ASSERT_MESSAGE(std::to_string(started) + " started", started < kClients);
    }

    // An empty or unknown list of encodings would be refused by the started program; it is refused
    // with the same answer before anything starts.
    void testRequestWithoutAKnownEncodingStartsNothing()
    {
        const RuleFolder folder;
        const std::string report = folder.path() + "/started.report";
        folder.write("x.rule", createProcessRule("/?x", {delayedListenerPath(), report, "0", "${ListenPort}"}));
        const selftest::LogCapture capture("zerbsvc.MainService", log4cxx::Level::getInfo());
        ServiceHolder service(configWith({"tcp://127.0.0.1:0/"}, folder.path()).get());
        CPPUNIT_ASSERT(service.start());
        const int port = portOf(listening(capture).at(0));
        for (const char* encodings : {"[]", "[\"xml\"]"})
        {
            RawClient client(port);
            client.request("/x", encodings);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(encodings, refusal(400, "Unable to connect to process"), client.answer(10000));
        }
        CPPUNIT_ASSERT(!fileExists(report));
    }

    // Every place taken by programs that never listen, whose starts and clients are never given up,
    // so that no place comes free however long the burst takes to come in: 64 starts of four
    // addresses (16 each) and 256 waiting requests of four more, 127.0.0.6 to .9, 64 each. Three
    // requests of 127.0.0.10 each take the place of the newest waiting request of an address that
    // holds the most: one of each of three of those four (once one has given a place up, it holds
    // fewer). Those three are answered 400 "too many requests from one address" at once, their
    // access lines say that another address took their places, and 127.0.0.10's requests wait. A
    // request of an address that gave a place up (63 against the fourth's 64: one fewer) and one of
    // the fourth find no address holding two more than their own: each is refused 400 "too many
    // requests waiting for a start", and nobody else loses a place. The stop ends what was started.
    void testFullWaitingPlacesAreSharedByAddress()
    {
        const selftest::LogCapture requests("zerbsvc.ResourceResolver", log4cxx::Level::getDebug());
        const selftest::LogCapture access("ZERB.Access", log4cxx::Level::getInfo());
        DelayedListenerGateway gateway("held", kHeld);
        const int port = portOf(gateway.uri());
        const int children = settledChildCount();
        const size_t kTaken = kStartsAtOnce + kWaitingStarts;
        const size_t kPerWaitingAddress = 64;
        std::vector<std::unique_ptr<RawClient>> clients;
        std::vector<int> addresses;
        for (size_t i = 0; i < kTaken; ++i)
        {
            addresses.push_back(i < kStartsAtOnce ? 2 + static_cast<int>(i / kStartsPerAddress)
                                                  : 6 + static_cast<int>((i - kStartsAtOnce) / kPerWaitingAddress));
            clients.emplace_back(new RawClient(port, addresses.back()));
            clients.back()->request("/held", "[\"binary\"]");
            // The gateway takes the connections that wait to be read one client at a time in turn, not
            // in the order they came: the starts' requests are all decided before the waiting ones are
            // sent, or some of those would begin in their stead.
            if (i + 1 == kStartsAtOnce)
                CPPUNIT_ASSERT(selftest::waitUntil(
                    [&] { return requests.count(log4cxx::Level::getDebug(), "request for '/held'") == kStartsAtOnce; },
                    60000));
        }
        // Each request is decided before the next one on the gateway's one handshake thread, so the
        // next ones are asked for once every place is known to be taken.
        CPPUNIT_ASSERT(selftest::waitUntil(
            [&] { return requests.count(log4cxx::Level::getDebug(), "request for '/held'") == kTaken; }, 120000));
        std::vector<std::unique_ptr<RawClient>> newcomers;
        for (int i = 0; i < 3; ++i)
        {
            newcomers.emplace_back(new RawClient(port, 10));
            newcomers.back()->request("/held", "[\"binary\"]");
        }
        CPPUNIT_ASSERT_EQUAL(size_t(3), awaitRefusals(clients, 3, kPastItsAddressesPlaces));
        std::vector<int> gaveUp;
        for (size_t i = 0; i < kTaken; ++i)
        {
            const std::string answer = clients[i]->answer(0);
            if (!answer.empty())
                gaveUp.push_back(addresses[i]);
        }
        std::sort(gaveUp.begin(), gaveUp.end());
        CPPUNIT_ASSERT_EQUAL(size_t(3), gaveUp.size());
        CPPUNIT_ASSERT(gaveUp.front() >= 6 && std::adjacent_find(gaveUp.begin(), gaveUp.end()) == gaveUp.end());
        int holdsTheMost = 6;
        while (std::find(gaveUp.begin(), gaveUp.end(), holdsTheMost) != gaveUp.end())
            ++holdsTheMost;
        for (const int host : {gaveUp.front(), holdsTheMost})
        {
            RawClient refused(port, host);
            refused.request("/held", "[\"binary\"]");
            CPPUNIT_ASSERT_EQUAL(refusal(400, "too many requests waiting for a start"), refused.answer(60000));
        }

        for (const auto& newcomer : newcomers)
            CPPUNIT_ASSERT_EQUAL(std::string(), newcomer->answer(0));
        CPPUNIT_ASSERT_EQUAL(size_t(3), awaitRefusals(clients, 3, kPastItsAddressesPlaces));
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return accessLines(access, "/held").size() >= 5; }));
        CPPUNIT_ASSERT_EQUAL(size_t(5), accessLines(access, "/held").size());
        CPPUNIT_ASSERT_EQUAL(size_t(3), access.count(log4cxx::Level::getInfo(),
                                                     "(rule 'start'): refused 400 '" + kPastItsAddressesPlaces +
                                                         "' after another address took its waiting place in "));
        CPPUNIT_ASSERT_EQUAL(size_t(2),
                             access.count(log4cxx::Level::getInfo(),
                                          "(rule 'start'): refused 400 'too many requests waiting for a start' in "));
        gateway.service().stop();
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return childCount() == children; }, 10000));
    }

    // One address (127.0.0.2), allowed every place in progress (as behind a balancer), asks for 300
    // programs that never listen, more than it may: 64 start, 64 wait and the rest are refused at once. Another address
    // (127.0.0.3) then asks for one that listens at once, and one of the first address's clients leaves: the place it
    // frees goes to the other address, whose client gets its answer, though the first address's requests came before it
    // (they wait for ever, so any other order leaves that client without an answer).
    void testStartsAreSharedAmongClientAddresses()
    {
        const selftest::LogCapture requests("zerbsvc.ResourceResolver", log4cxx::Level::getDebug());
        DelayedListenerGateway gateway("held", kHeld, "soon", "0", static_cast<int>(kStartsAtOnce));
        const int port = portOf(gateway.uri());
        const int children = settledChildCount();
        const size_t kFromOne = 300;
        std::vector<std::unique_ptr<RawClient>> clients;
        for (size_t i = 0; i < kFromOne; ++i)
        {
            clients.emplace_back(new RawClient(port, 2));
            clients.back()->request("/held", "[\"binary\"]");
            // The first ones in progress are known: they are the ones that can free a place.
            if (i + 1 == kStartsAtOnce)
                CPPUNIT_ASSERT(selftest::waitUntil(
                    [&] { return childCount() - children == static_cast<int>(kStartsAtOnce); }, 60000));
        }
        const size_t kPast = kFromOne - kRequestsPerAddress;
        const size_t refusals = awaitRefusals(clients, kPast, kPastItsAddressesPlaces);
        CPPUNIT_ASSERT_MESSAGE(std::to_string(refusals) + " refused", refusals == kPast);
        for (size_t i = 0; i < kStartsAtOnce; ++i)
            CPPUNIT_ASSERT_EQUAL(std::string(), clients[i]->answer(0));

        RawClient other(port, 3);
        other.request("/soon", "[\"binary\"]");
        // Its request has waited for a place once the resolver has seen it.
        CPPUNIT_ASSERT(selftest::waitUntil(
            [&] { return requests.count(log4cxx::Level::getDebug(), "request for '/soon'") == 1; }, 30000));
        CPPUNIT_ASSERT_EQUAL(std::string(), other.answer(100));
        clients[0]->reset();
        // The program listens at once and closes what it accepts: the hand-off fails, and that is
        // an answer.
        CPPUNIT_ASSERT_EQUAL(refusal(400, "Unable to connect to process"), other.answer(30000));
        gateway.service().stop();
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return childCount() == children; }, 10000));
    }

    // One address (127.0.0.2) takes its 16 places in progress and its 112 waiting places with
    // programs that never listen, and is refused past them with a text that says why. Another
    // address's request (127.0.0.3) is started at once beside them, with no place freed: its
    // program runs, and it gets its answer.
    void testAddressWithItsPlacesFullLeavesAnotherAddressStartingAtOnce()
    {
        const selftest::LogCapture access("ZERB.Access", log4cxx::Level::getInfo());
        DelayedListenerGateway gateway("held", kHeld, "soon", "0");
        const int port = portOf(gateway.uri());
        const int children = settledChildCount();
        const size_t kPast = 2;
        std::vector<std::unique_ptr<RawClient>> clients;
        for (size_t i = 0; i < kRequestsPerAddress + kPast; ++i)
        {
            clients.emplace_back(new RawClient(port, 2));
            clients.back()->request("/held", "[\"binary\"]");
        }
        CPPUNIT_ASSERT_EQUAL(kPast, awaitRefusals(clients, kPast, kPastItsAddressesPlaces));
        // Only those refused have an outcome yet, each one line, written once its answer is.
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return accessLines(access, "/held").size() >= kPast; }));
        CPPUNIT_ASSERT_EQUAL(kPast, accessLines(access, "/held").size());
        CPPUNIT_ASSERT_EQUAL(kPast, access.count(log4cxx::Level::getInfo(),
                                                 "(rule 'start'): refused 400 '" + kPastItsAddressesPlaces + "' in "));
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return childCount() - children == kStartsPerAddress; }, 60000));

        RawClient other(port, 3);
        other.request("/soon", "[\"binary\"]");
        // The program listens at once and closes what it accepts: the hand-off fails, and that is
        // an answer, which only a start can give.
        CPPUNIT_ASSERT_EQUAL(refusal(400, "Unable to connect to process"), other.answer(60000));
        CPPUNIT_ASSERT_EQUAL(kStartsPerAddress, childCount() - children);
        for (int i = 0; i < kStartsPerAddress; ++i)
            CPPUNIT_ASSERT_EQUAL(std::string(), clients[i]->answer(0));
        gateway.service().stop();
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return childCount() == children; }, 10000));
    }

    // One client machine opens 100 sessions at once, with the gateway's defaults: none is refused,
    // each gets a start of its own (the program listens and refuses the hand-off, which is an
    // answer only a start gives), and at most 16 of them run at once.
    void testBurstFromOneAddressIsServed()
    {
        const selftest::LogCapture starts("zerbsvc.CreateProcessAction", log4cxx::Level::getInfo());
        DelayedListenerGateway gateway("soon", "0");
        const int port = portOf(gateway.uri());
        const int children = settledChildCount();
        // Programs that run: one killed at the end of its start may wait for its reap longer than
        // the start waits for it on a busy machine, while its place serves the next start.
        const int running = selftest::liveChildCount();
        const size_t kBurst = 100;
        std::vector<std::unique_ptr<RawClient>> clients;
        for (size_t i = 0; i < kBurst; ++i)
        {
            clients.emplace_back(new RawClient(port, 2));
            clients.back()->request("/soon", "[\"binary\"]");
        }
        int mostAlive = 0;
        size_t answered = 0;
        selftest::waitUntil(
            [&] {
                mostAlive = std::max(mostAlive, selftest::liveChildCount() - running);
                answered = 0;
                for (const auto& client : clients)
                    answered += client->answer(0).empty() ? 0 : 1;
                return answered == kBurst;
            },
            240000);
        for (const auto& client : clients)
            CPPUNIT_ASSERT_EQUAL(refusal(400, "Unable to connect to process"), client->answer(0));
        CPPUNIT_ASSERT_EQUAL(kBurst, starts.count(log4cxx::Level::getInfo(), "About to spawn"));
        CPPUNIT_ASSERT_MESSAGE(std::to_string(mostAlive) + " at once", mostAlive <= kStartsPerAddress);
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return childCount() == children; }, 10000));
    }

    // A five-second deadline for each connection, one start at a time for an address, and programs
    // that never listen. Of two clients of one address, the one accepted first asks second and
    // waits for the address's place: at its deadline it is refused as a request past the places.
    // The other one's start is still under way at its own deadline: it is answered 400 "Unable to
    // connect to process" and its program ended. The gateway then closes each connection. The log
    // says the deadline passed, once per client, and not that a client left.
    void testRequestsStillStartingAtTheirDeadlineAreAnswered()
    {
        const selftest::LogCapture handshakes("ZERB.Core.PassiveConnectionHandshake", log4cxx::Level::getDebug());
        const selftest::LogCapture starts("zerbsvc.CreateProcessAction", log4cxx::Level::getDebug());
        const selftest::LogCapture requests("zerbsvc.ResourceResolver", log4cxx::Level::getDebug());
        const selftest::LogCapture access("ZERB.Access", log4cxx::Level::getInfo());
        DelayedListenerGateway gateway("held", kHeld, "", "", 1, 5000);
        const int port = portOf(gateway.uri());
        const int children = settledChildCount();
        // The listen queue hands the connections over in the order they came: first's deadline
        // passes first.
        RawClient first(port, 2);
        RawClient second(port, 2);
        second.request("/held", "[\"binary\"]");
        // Decided, so it holds the address's place, before first asks.
        CPPUNIT_ASSERT(selftest::waitUntil(
            [&] { return requests.count(log4cxx::Level::getDebug(), "request for '/held'") == 1; }, 60000));
        first.request("/held", "[\"binary\"]");
        CPPUNIT_ASSERT_EQUAL(refusal(400, kPastItsAddressesPlaces), first.answer(60000));
        CPPUNIT_ASSERT_EQUAL(refusal(400, "Unable to connect to process"), second.answer(60000));
        CPPUNIT_ASSERT(first.closedByGateway(30000));
        CPPUNIT_ASSERT(second.closedByGateway(30000));
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return childCount() == children; }, 10000));
        CPPUNIT_ASSERT_EQUAL(size_t(2), handshakes.count(log4cxx::Level::getDebug(), "once its request is answered"));
        const std::vector<std::string> lines = accessLines(access, "/held");
        CPPUNIT_ASSERT_EQUAL(size_t(2), lines.size());
        for (const std::string& text : {std::string("Unable to connect to process"), kPastItsAddressesPlaces})
            CPPUNIT_ASSERT_EQUAL_MESSAGE(text, size_t(1),
                                         access.count(log4cxx::Level::getInfo(),
                                                      "(rule 'start'): refused 400 '" + text + "' after its deadline"));
        // The start is ended for its deadline (a start that had not begun yet leaves no line).
        CPPUNIT_ASSERT(starts.count("the request's deadline has passed") <= 1);
        CPPUNIT_ASSERT_EQUAL(size_t(0), starts.count("the client has gone"));
    }

    // The reactor that reads every client's request runs no match that can backtrack: such a match
    // runs once, on a resolve task's thread, and its request is answered once when the expression
    // library gives up, while a request that a bounded rule decides is decided on the reactor.
    void testMatchThatBacktracksRunsOnceOffTheReactor()
    {
        const RuleFolder folder;
        folder.writeReject("backtrack.rule", "/?(a+)+b", 403, "never");
        folder.writeReject("deny.rule", "/?deny", 401, "denied");
        const selftest::LogCapture capture("zerbsvc.MainService", log4cxx::Level::getInfo());
        const selftest::LogCapture matches("zerbsvc.Rule", log4cxx::Level::getTrace());
        ServiceHolder service(configWith({"tcp://127.0.0.1:0/"}, folder.path()).get());
        CPPUNIT_ASSERT(service.start());
        const int port = portOf(listening(capture).at(0));

        RawClient costly(port, 2);
        costly.request(std::string(30, 'a') + "cb", "[\"binary\"]");
        RawClient deny(port, 3);
        deny.request("/deny", "[\"binary\"]");
        CPPUNIT_ASSERT_EQUAL(refusal(401, "denied"), deny.answer(kLongerThanAnyTestMs));
        CPPUNIT_ASSERT_EQUAL(refusal(400, "internal error while resolving resource"),
                             costly.answer(kLongerThanAnyTestMs));

        std::map<std::string, std::vector<std::string>> threads; // of each rule's matches
        for (const selftest::CapturedLine& line : matches.lines())
        {
            if (line.message.rfind("match[", 0) == 0)
                threads[line.message.substr(6, line.message.find(']') - 6)].push_back(line.thread);
        }
        const std::vector<std::string> reactor = {"net.SelectReact"};
        CPPUNIT_ASSERT(reactor == threads["deny.rule"]);
        CPPUNIT_ASSERT_EQUAL(std::size_t(1), threads["backtrack.rule"].size());
        CPPUNIT_ASSERT_EQUAL(std::string("ZERB.ResolveTas"), threads["backtrack.rule"][0]);
    }

    // Each road a request takes ends in one access line, with the client, the resource, the rule,
    // the outcome and the time to it: refused by a rule, matched by none, started and handed over
    // (the program and its port), a start that failed, a client that left while its program
    // started. (Past the places and at the deadline: the tests of those.) The resource cannot end
    // its field, shows every byte outside printable ASCII as itself, and shows no more than 256
    // bytes of escapes.
    void testEveryRequestEndsInOneAccessLine()
    {
        const RuleFolder folder;
        folder.writeReject("deny.rule", "/?deny", 403, "access denied");
        folder.write("echo.rule", createProcessRule("/?echo", {echoHostPath(), "tcp://127.0.0.1:${ListenPort}"}));
        folder.write("held.rule", createProcessRule("/?held", {"/bin/sleep", "600"}));
        folder.write("missing.rule",
                     createProcessRule("/?missing", {"/bin/sleep", "600"}, {}, folder.path() + "/none"));
        const selftest::LogCapture capture("zerbsvc.MainService", log4cxx::Level::getInfo());
        const selftest::LogCapture access("ZERB.Access", log4cxx::Level::getInfo());
        const selftest::LogCapture starts("zerbsvc.CreateProcessAction", log4cxx::Level::getInfo());
        ServiceHolder service(configWith({"tcp://127.0.0.1:0/"}, folder.path()).get(), startsNeverGivenUp(),
                              clientsNeverGivenUp().get());
        CPPUNIT_ASSERT(service.start());
        const int port = portOf(listening(capture).at(0));
        const int children = settledChildCount();

        // A resource that would forge a line, two that differ in one byte outside ASCII, and one of
        // 65,400 control bytes sent raw, which shows 256 bytes of escapes and its length.
        const std::string forged = "x' (rule 'model', process 4242 on port 4243): accepted 'binary' in 3 ms";
        std::string controls;
        for (int i = 0; i < 65400; ++i)
            controls += static_cast<char>(1 + i % 31);
        for (const std::string& resource : {std::string("/deny"), std::string("/nothing"), std::string("/missing"),
                                            forged, std::string("/caf\xc3\xa9"), std::string("/caf\xc3\xa8"), controls})
        {
            RawClient client(port, 2);
            if (resource == controls)
                client.sendRaw("{\"request\":{\"encoding\":[\"binary\"],\"resource\":\"" + controls +
                               "\"},\"zerb\":\"1.5\"}");
            else
                client.request(resource, "[\"binary\"]");
            CPPUNIT_ASSERT(!client.answer(60000).empty());
        }
        CPPUNIT_ASSERT_EQUAL(std::string("served"), callThrough(baseOf(capture) + "/echo", L"served"));
        {
            RawClient leaving(port, 3);
            leaving.request("/held", "[\"binary\"]");
            CPPUNIT_ASSERT(selftest::waitUntil(
                [&] { return starts.count(log4cxx::Level::getInfo(), "About to spawn '/bin/sleep'") == 1; }, 60000));
            leaving.reset();
        }
        const struct
        {
            const char* resource;
            const char* line; // a regular expression for the whole message
        } cases[] = {
            {"/deny",
             "from tcp://127\\.0\\.0\\.2:\\d+ for '/deny' \\(rule 'deny\\.rule'\\): refused 403 'access denied' "
             "in \\d+ ms"},
            {"/nothing", "from tcp://127\\.0\\.0\\.2:\\d+ for '/nothing': refused 404 'resource not found' in \\d+ ms"},
            {"/missing", "from tcp://127\\.0\\.0\\.2:\\d+ for '/missing' \\(rule 'start'\\): refused 404 'resource not "
                         "available' in \\d+ ms"},
            {"/echo", "from tcp://127\\.0\\.0\\.1:\\d+ for '/echo' \\(rule 'start', process \\d+ on port \\d+\\): "
                      "accepted '[a-z]+' in \\d+ ms"},
            {"/held", "from tcp://127\\.0\\.0\\.3:\\d+ for '/held' \\(rule 'start'\\): the client had gone in \\d+ ms"},
            {"x\\' (rule \\'model\\', process 4242 on port 4243): accepted \\'binary\\' in 3 ms",
             "from tcp://127\\.0\\.0\\.2:\\d+ for 'x\\\\' \\(rule \\\\'model\\\\', process 4242 on port 4243\\): "
             "accepted "
             "\\\\'binary\\\\' in 3 ms': refused 404 'resource not found' in \\d+ ms"},
            {"/caf\\xc3\\xa9",
             "from tcp://127\\.0\\.0\\.2:\\d+ for '/caf\\\\xc3\\\\xa9': refused 404 'resource not found' in \\d+ ms"},
            {"/caf\\xc3\\xa8",
             "from tcp://127\\.0\\.0\\.2:\\d+ for '/caf\\\\xc3\\\\xa8': refused 404 'resource not found' in \\d+ ms"},
            {"\\x01\\x02\\x03",
             "from tcp://127\\.0\\.0\\.2:\\d+ for '(\\\\x[01][0-9a-f]){64}\\.\\.\\. \\(65,400 bytes\\)': "
             "refused 404 'resource not found' in \\d+ ms"},
        };
        // Each line is written once its answer is (the held start's once its client has gone).
        CPPUNIT_ASSERT(selftest::waitUntil(
            [&] { return messages(access, log4cxx::Level::getInfo()).size() >= std::size(cases); }, 60000));
        const std::vector<std::string> all = messages(access, log4cxx::Level::getInfo());
        for (const auto& c : cases)
        {
            std::vector<std::string> lines;
            std::copy_if(all.begin(), all.end(), std::back_inserter(lines), [&](const std::string& line) {
                return line.find(std::string(" for '") + c.resource) != std::string::npos;
            });
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.resource, size_t(1), lines.size());
            CPPUNIT_ASSERT_MESSAGE(lines[0], std::regex_match(lines[0], std::regex(c.line)));
        }
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return childCount() == children; }, 20000));
    }

    // A client that sends its request and ends its sending (as `printf ... | socat` does) has not
    // gone: five refused ones get their refusal, and the access lines say the answers went. A start's
    // client can send no call, though: it is refused, and whether its program had begun by then or
    // not, none is left. One that ends its sending once handed over has that end relayed.
    void testHalfClosedClientsGetTheirAnswers()
    {
        const RuleFolder folder;
        folder.writeReject("deny.rule", "/?deny", 403, "access denied");
        folder.write("echo.rule", createProcessRule("/?echo", {echoHostPath(), "tcp://127.0.0.1:${ListenPort}"}));
        const selftest::LogCapture capture("zerbsvc.MainService", log4cxx::Level::getInfo());
        const selftest::LogCapture access("ZERB.Access", log4cxx::Level::getInfo());
        ServiceHolder service(configWith({"tcp://127.0.0.1:0/"}, folder.path()).get(), startsNeverGivenUp(),
                              clientsNeverGivenUp().get());
        CPPUNIT_ASSERT(service.start());
        const int port = portOf(listening(capture).at(0));
        const int children = childCount();

        std::vector<std::unique_ptr<RawClient>> denied;
        for (int i = 0; i < 5; ++i)
        {
            denied.emplace_back(new RawClient(port));
            denied.back()->request("/deny", "[\"binary\"]");
            denied.back()->endSending();
        }
        for (const auto& client : denied)
        {
            CPPUNIT_ASSERT(client->closedByGateway(60000));
            CPPUNIT_ASSERT_EQUAL(refusal(403, "access denied"), client->answer(0));
        }
        RawClient starting(port);
        starting.request("/echo", "[\"binary\"]");
        starting.endSending();
        CPPUNIT_ASSERT(starting.closedByGateway(60000));
        CPPUNIT_ASSERT_EQUAL(refusal(400, kEndedSending), starting.answer(0));

        CPPUNIT_ASSERT_EQUAL(
            size_t(5),
            access.count(log4cxx::Level::getInfo(), "for '/deny' (rule 'deny.rule'): refused 403 'access denied' in "));
        const std::vector<std::string> refused = accessLines(access, "/echo");
        CPPUNIT_ASSERT_EQUAL(size_t(1), refused.size());
        CPPUNIT_ASSERT_MESSAGE(refused[0],
                               std::regex_match(refused[0], std::regex("from tcp://127\\.0\\.0\\.1:\\d+ for '/echo' "
                                                                       "\\(rule 'start'\\): refused 400 '" +
                                                                       kEndedSending + "' in \\d+ ms")));
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return childCount() == children; }, 20000));

        // Once handed over, the end of the client's sending goes on to its host, which ends its side
        // of the session: the client reads that end in turn.
        RawClient handed(port);
        handed.request("/echo", "[\"binary\"]");
        CPPUNIT_ASSERT_EQUAL(std::string("{\"result\":{\"encoding\":\"binary\"},\"zerb\":\"1.5\"}"),
                             handed.answer(60000));
        handed.endSending();
        CPPUNIT_ASSERT(handed.closedByGateway(60000));
        std::smatch process;
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return accessLines(access, "/echo").size() == 2; }, 20000));
        const std::vector<std::string> accepted = accessLines(access, "/echo");
        CPPUNIT_ASSERT_MESSAGE(accepted[1], std::regex_search(accepted[1], process,
                                                              std::regex("\\(rule 'start', process (\\d+) on port "
                                                                         "\\d+\\): accepted 'binary' in ")));
        // The echo host ends after its first call's connection, which this client never made: the
        // test ends it.
        ::kill(std::stoi(process[1].str()), SIGTERM);
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return childCount() == children; }, 20000));
    }

    // A client that ends its sending before its session is handed over can send no call, so it gets
    // no program. One start at a time for the address: a's program, which never listens, holds it.
    // b asks for a program that listens at once and ends its sending while it waits for its turn:
    // it is refused at once and nothing is started for it. Then a ends its sending during its start:
    // its program is ended and reaped, and a is refused alike. The access lines say so.
    void testClientsThatEndTheirSendingBeforeTheirSessionGetNoProgram()
    {
        const selftest::LogCapture starts("zerbsvc.CreateProcessAction", log4cxx::Level::getInfo());
        const selftest::LogCapture access("ZERB.Access", log4cxx::Level::getInfo());
        DelayedListenerGateway gateway("held", kHeld, "soon", "0", 1);
        const int port = portOf(gateway.uri());
        const int children = settledChildCount();
        const std::string ended = refusal(400, kEndedSending);

        RawClient a(port, 2);
        a.request("/held", "[\"binary\"]");
        CPPUNIT_ASSERT(selftest::waitUntil(
            [&] { return starts.count(log4cxx::Level::getInfo(), "About to spawn '/bin/sleep'") == 1; }, 60000));
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return childCount() == children + 1; }, 20000));
        RawClient b(port, 2);
        b.request("/soon", "[\"binary\"]");
        b.endSending();
        CPPUNIT_ASSERT(b.closedByGateway(60000));
        CPPUNIT_ASSERT_EQUAL(ended, b.answer(0));
        CPPUNIT_ASSERT_EQUAL(children + 1, childCount());

        a.endSending();
        CPPUNIT_ASSERT(a.closedByGateway(60000));
        CPPUNIT_ASSERT_EQUAL(ended, a.answer(0));
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return childCount() == children; }, 20000));
        CPPUNIT_ASSERT_EQUAL(size_t(1), starts.count(log4cxx::Level::getInfo(), "About to spawn"));
        CPPUNIT_ASSERT_EQUAL(size_t(1), starts.count(log4cxx::Level::getInfo(),
                                                     "the client has gone or ended its sending; ending '/bin/sleep'"));
        for (const char* resource : {"/held", "/soon"})
        {
            const std::vector<std::string> lines = accessLines(access, resource);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(resource, size_t(1), lines.size());
            CPPUNIT_ASSERT_MESSAGE(
                lines[0], std::regex_match(lines[0], std::regex("from tcp://127\\.0\\.0\\.2:\\d+ for '[a-z/]+' "
                                                                "\\(rule 'start'\\): refused 400 '" +
                                                                kEndedSending + "' in \\d+ ms")));
        }
    }

    // A WebSocket client names its resource in its upgrade request: the rule for "/?model" is
    // the same for it as for a TCP client, with or without the leading "/".
    void testWebSocketClientsNameTheResourceInTheirUpgrade()
    {
        const RuleFolder folder;
        folder.writeReject("model.rule", "/?model", 401, "model rule");
        const selftest::LogCapture capture("zerbsvc.MainService", log4cxx::Level::getInfo());
        const selftest::LogCapture access("ZERB.Access", log4cxx::Level::getInfo());
        ServiceHolder service(configWith({"tcp://127.0.0.1:0/", "ws://127.0.0.1:0/"}, folder.path()).get());
        CPPUNIT_ASSERT(service.start());
        // The WebSocket service names itself by the scheme of its upgrade ("http").
        const std::string webSocket = baseOf(capture, 1);
        for (const std::string& base : {baseOf(capture, 0), "ws" + webSocket.substr(webSocket.find("://"))})
        {
            for (const char* path : {"/model", "/other"})
            {
                const std::string uri = base + path;
                const std::string expected = std::string(path) == "/model" ? "model rule" : "resource not found";
                const std::string got = callThrough(uri, L"unanswered");
                CPPUNIT_ASSERT_EQUAL_MESSAGE(
                    uri, "(failed: unable to open connection to '" + uri + "' : " + expected + ")", got);
            }
        }
        // Every line names the client, over either transport (each written once its answer is).
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return messages(access, log4cxx::Level::getInfo()).size() >= 4; }));
        const std::vector<std::string> lines = messages(access, log4cxx::Level::getInfo());
        CPPUNIT_ASSERT_EQUAL(size_t(4), lines.size());
        for (const std::string& line : lines)
            CPPUNIT_ASSERT_MESSAGE(line,
                                   std::regex_match(line, std::regex("from tcp://127\\.0\\.0\\.1:\\d+ for "
                                                                     "'/(model|other)'.*: refused .* in \\d+ ms")));
    }
};

SELFTEST_SUITE(MainServiceTest);

} // namespace zerbsvc
