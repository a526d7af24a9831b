#include "ZERB/connection/PassiveConnectionHandshake.h"
#include "FakeCore.h"
#include "HandshakeTestDoubles.h"
#include "ZERB/InternalException.h"
#include "ZERB/connection/ConnectionHandshakeThread.h"
#include "ZERB/connection/ConnectionStore.h"
#include "ZERB/connection/DefaultResourceResolver.h"
#include "ZERB/connection/HandshakeMessage.h"
#include "ZERB/connection/HandshakeScanner.h"
#include "ZERB/connection/PendingRequests.h"
#include "ZERB/connection/ResolveTaskPool.h"
#include "ZERB/core/DispatcherPool.h"
#include "net/LogThrottle.h"
#include "selftest/CapturingAppender.h"
#include "selftest/SuiteRegistry.h"
#include "selftest/WaitUntil.h"

#include <cppunit/extensions/HelperMacros.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using handshaketest::FakeChannel;
using handshaketest::ScriptedResolver;
using ZERB::HandshakeMessage;
using ZERB::ResourceResult;

namespace {

// A channel from remote, accepted at acceptedAt (the null time: it holds no place, and counts as
// accepted when its handshake is made).
Common::SmartPtr<FakeChannel> acceptedChannel(const std::string& remote, const Common::Time& acceptedAt)
{
    const Common::SmartPtr<FakeChannel> channel(new FakeChannel("tcp://127.0.0.1:7000", remote));
    if (!acceptedAt.isNull())
        channel->place = new handshaketest::AcceptedAtPlace(acceptedAt);
    return channel;
}

// What a listen service does with an accepted channel. With sentFirst, the peer's bytes reach the
// handshake before its accept is queued, so that its request is handled before the thread watches
// its deadline.
struct Accepted
{
    // queueAcceptNow false: the caller queues the accept. acceptedAt as acceptedChannel takes it.
    Accepted(ZERB::ConnectionHandshakeThread* thread, const std::string& remote, const std::string& sentFirst = "",
             bool queueAcceptNow = true, const Common::Time& acceptedAt = Common::Time())
        : channel(acceptedChannel(remote, acceptedAt)), handshake(new ZERB::PassiveConnectionHandshake(channel, thread))
    {
        channel->setChannelHandler(handshake);
        if (!sentFirst.empty())
            channel->deliver(sentFirst);
        if (queueAcceptNow)
            CPPUNIT_ASSERT(thread->queueAccepted(handshake));
    }
    ~Accepted() { channel->setChannelHandler(nullptr); }

    // Waits until the handshake thread has answered, and lets the reactor write
    // the answer.
    std::string answer()
    {
        selftest::waitUntil([&] { return handshake->hasDataToWrite(); });
        return channel->flush();
    }
    // The handshake has let go of the channel: only this test holds it.
    bool released() const
    {
        return selftest::waitUntil([&] { return channel->getRefCnt() == 1; });
    }

    Common::SmartPtr<FakeChannel> channel;
    Common::SmartPtr<ZERB::PassiveConnectionHandshake> handshake;
};

// The messages of capture's lines that hold text.
std::vector<std::string> messagesWith(const selftest::LogCapture& capture, const std::string& text)
{
    std::vector<std::string> found;
    for (const selftest::CapturedLine& line : capture.lines())
        if (line.message.find(text) != std::string::npos)
            found.push_back(line.message);
    return found;
}

std::string error(int32_t code, const char* text)
{
    return HandshakeMessage::answer(ResourceResult(ResourceResult::Rejected, text, code));
}

std::string result(const char* encoding)
{
    return HandshakeMessage::answer(ResourceResult(ResourceResult::Accepted, encoding, 0));
}

ResourceResult decideByResource(const std::string& resource, const std::vector<std::string>& encodings)
{
    if (resource == "/ok")
        return ResourceResult(0, encodings.empty() ? "" : encodings[0], 0);
    if (resource == "/moved")
        return ResourceResult(1, "tcp://127.0.0.1:7001/ok", 0);
    if (resource == "/missing")
        return ResourceResult(-10, "No such thing", 404);
    if (resource == "/broken")
        throw std::runtime_error("resolver broke");
    if (resource == "/odd")
        throw 42;
    // Anything else waits for a process started for it, under the resource as
    // cookie.
    return ResourceResult(2, resource.substr(1), 0);
}

// Decides "/refused" at once (a refusal) and says that "/start" would start something; the rest is
// left to the handshake thread, as decideByResource decides it. Notes the threads it ran on.
class AtOnceResolver : public ScriptedResolver
{
public:
    AtOnceResolver() : ScriptedResolver(decideByResource) {}
    ZERB::IResourceResolver::AtOnce resolveAtOnce(net::IChannel*, const char* resource, const std::vector<std::string>&,
                                                  ResourceResult& answer, std::string& notes,
                                                  Common::SmartPtr<Common::IRefCnt>&) override
    {
        {
            Common::AutoLock guard(m_threadsLock);
            m_threads.push_back(std::this_thread::get_id());
        }
        if (std::string(resource) == "/refused")
        {
            answer = ResourceResult(ResourceResult::Rejected, "not here", 403);
            notes = "rule 'refuse'";
            return ZERB::IResourceResolver::AtOnce::Decided;
        }
        if (std::string(resource) == "/start")
        {
            notes = "rule 'start'";
            return ZERB::IResourceResolver::AtOnce::WouldDefer;
        }
        return ZERB::IResourceResolver::AtOnce::NotAtOnce;
    }
    std::vector<std::thread::id> threads() const
    {
        Common::AutoLock guard(m_threadsLock);
        return m_threads;
    }

private:
    mutable Common::LockImpl m_threadsLock;
    std::vector<std::thread::id> m_threads;
};

// Leaves every request to a start.
ResourceResult deferEverything(const std::string&, const std::vector<std::string>&)
{
    return ResourceResult(ResourceResult::Deferred, "", 0);
}

// Leaves every request to a start, but holds the decision of gated in the middle until gate opens, having said so
// (deciding); "/missing" is refused.
ScriptedResolver::Decide deferBehindGate(const std::string& gated, std::atomic<bool>& deciding,
                                         const std::atomic<bool>& gate)
{
    return [gated, &deciding, &gate](const std::string& resource, const std::vector<std::string>&) {
        if (resource == "/missing")
            return ResourceResult(-10, "No such thing", 404);
        if (resource == gated)
        {
            deciding = true;
            // Bounded, so that a failing test ends.
            for (int i = 0; i < 6000 && !gate; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return ResourceResult(ResourceResult::Deferred, "", 0);
    };
}

// What a gated task's step was told was left of its request's time.
std::atomic<int64_t> leftAtHandOver{0};

// A start that does not decide by itself: each step asks for the next one 10 ms later. With a gate,
// its first step looks whether its client is there, then waits for the gate (a hand-off under way)
// and answers "handed over", or "gone" when its client was gone. Given up, it answers as a start
// does at the deadline.
class UndecidedTask : public ZERB::IResolveTask
{
public:
    UndecidedTask(std::atomic<int>& abandoned, const std::atomic<bool>* gate, std::atomic<bool>& handingOver)
        : m_abandoned(abandoned), m_gate(gate), m_handingOver(handingOver)
    {
    }
    int run(ZERB::IResolveResult* result) override
    {
        if (!m_gate)
            return 10;
        leftAtHandOver = result->millisecondsToDeadline();
        const bool gone = result->clientHasGone();
        m_handingOver = true;
        // Bounded, so that a failing test ends.
        for (int i = 0; i < 6000 && !*m_gate; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        result->reject(nullptr, 400, gone ? "gone" : "handed over");
        return -1;
    }
    void abandon(ZERB::IResolveResult* result) override
    {
        ++m_abandoned;
        result->reject(nullptr, 400, result->deadlineHasPassed() ? "Unable to connect to process" : "stopping");
    }

private:
    std::atomic<int>& m_abandoned;
    const std::atomic<bool>* const m_gate;
    std::atomic<bool>& m_handingOver;
};

// A start that never decides by itself: each step asks for the next one 10 ms later. Counts its
// steps and its abandon, and given up answers as a start does at the deadline.
class CountedTask : public ZERB::IResolveTask
{
public:
    CountedTask(std::atomic<int>& steps, std::atomic<int>& abandoned) : m_steps(steps), m_abandoned(abandoned) {}
    int run(ZERB::IResolveResult*) override
    {
        ++m_steps;
        return 10;
    }
    void abandon(ZERB::IResolveResult* result) override
    {
        ++m_abandoned;
        result->reject(nullptr, 400, "Unable to connect to process");
    }

private:
    std::atomic<int>& m_steps;
    std::atomic<int>& m_abandoned;
};

// A start that finds too little of its request's time left, at its first step: nothing started.
class LateTask : public ZERB::IResolveTask
{
public:
    int run(ZERB::IResolveResult* result) override
    {
        result->rejectLate(nullptr, 400, "Unable to connect to process");
        return -1;
    }
    void abandon(ZERB::IResolveResult* result) override { result->reject(nullptr, 400, "stopping"); }
};

// Holds its place, looking every 10 ms, until released; then answers "held". It shares the flag:
// a request answered at its deadline leaves its task running, past the end of the test that made it.
class HoldingTask : public ZERB::IResolveTask
{
public:
    using Flag = std::shared_ptr<const std::atomic<bool>>;
    explicit HoldingTask(Flag released) : m_released(std::move(released)) {}
    int run(ZERB::IResolveResult* result) override
    {
        if (!*m_released)
            return 10;
        result->reject(nullptr, 400, "held");
        return -1;
    }
    void abandon(ZERB::IResolveResult* result) override { result->reject(nullptr, 400, "stopping"); }

private:
    const Flag m_released;
};

} // namespace

class PassiveConnectionHandshakeTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(PassiveConnectionHandshakeTest);
    CPPUNIT_TEST(testAcceptedRequestGetsResultAndItsConnectionOnceWritten);
    CPPUNIT_TEST(testRequestsAreDecidedInArrivalOrderAndRefusalsAnswered);
    CPPUNIT_TEST(testParkedRequestIsJoinedWithItsProvider);
    CPPUNIT_TEST(testJoiningFailuresAnswerAsTheyMust);
    CPPUNIT_TEST(testChannelsNotWorkingByTheirDeadlineAreClosed);
    CPPUNIT_TEST(testRequestsStillBeingDecidedAtTheirDeadlineAreAnsweredThenClosed);
    CPPUNIT_TEST(testDeadlineCountsFromTheAccept);
    CPPUNIT_TEST(testStartTooLateAfterWaitingIsAnsweredWithTheWaitsReason);
    CPPUNIT_TEST(testRequestWaitingBehindOtherAddressesAtItsDeadlineIsToldThePlacesAreTaken);
    CPPUNIT_TEST(testRequestWhoseConnectionEndsGivesUpItsPlaceAtOnce);
    CPPUNIT_TEST(testRequestWhoseConnectionEndsBeforeItsTaskIsNeverSubmitted);
    CPPUNIT_TEST(testRequestNoThreadCanServeIsAnsweredOnce);
    CPPUNIT_TEST(testBrokenObjectIsAnsweredAndClosed);
    CPPUNIT_TEST(testBrokenOffHandshakesAreLoggedOnceASecondWithTheirCount);
    CPPUNIT_TEST(testConnectionWithoutWholeObjectHasOneAccessLine);
    CPPUNIT_TEST(testResourceWithNulIsRefusedUndecided);
    CPPUNIT_TEST(testConnectionThatCannotBeMadeClosesTheChannel);
    CPPUNIT_TEST(testStartAndStopRules);
    CPPUNIT_TEST(testRequestThatComesAsTheThreadStopsIsAnswered);
    CPPUNIT_TEST(testEveryObjectReadEndsInOneAccessLine);
    CPPUNIT_TEST(testAccessLineSaysWhetherTheAnswerReachedTheClient);
    CPPUNIT_TEST(testHalfClosedClientGetsItsAnswer);
    CPPUNIT_TEST(testClientThatEndsItsSendingBeforeItsSessionGetsNoStart);
    CPPUNIT_TEST(testChannelEndedAfterTheClientsEndOfSendingIsHeldForItsDecision);
    CPPUNIT_TEST(testRequestsDecidedAtOnceAreAnsweredOnTheThreadThatReadThem);
    CPPUNIT_TEST_SUITE_END();

public:
    void setUp() override
    {
        m_resolver = new ScriptedResolver(decideByResource);
        m_thread = new ZERB::ConnectionHandshakeThread(m_resolver, 15000);
        m_thread->startProcessing();
    }

    void tearDown() override
    {
        m_thread->stopProcessing();
        m_thread = nullptr;
        m_resolver = nullptr;
    }

    // Stops the handshake thread and starts another on the fixture's resolver, with the numbers
    // ConnectionHandshakeThread takes.
    void restart(int deadlineMs, std::size_t tasksPerAddress = 0, int answerMs = 0, std::size_t tasksInProgress = 0,
                 ZERB::ResolveTaskPool::ThreadStart threadStart = ZERB::ResolveTaskPool::startThread)
    {
        m_thread->stopProcessing();
        m_thread =
            new ZERB::ConnectionHandshakeThread(m_resolver, deadlineMs, tasksPerAddress, answerMs, tasksInProgress,
                                                ZERB::ConnectionHandshakeThread::kIPv6PrefixLength, threadStart);
        m_thread->startProcessing();
    }

    // The same on a new resolver that decides with decide and leaves what it defers to leaveTask's
    // tasks, whose results are made on a connection store of a core of their own (the resolver
    // holds the store, the store its core).
    void restartWithTasks(ScriptedResolver::Decide decide, ScriptedResolver::LeaveTask leaveTask, int deadlineMs,
                          std::size_t tasksPerAddress = 0, int answerMs = 0, std::size_t tasksInProgress = 0,
                          ZERB::ResolveTaskPool::ThreadStart threadStart = ZERB::ResolveTaskPool::startThread)
    {
        const Common::SmartPtr<zerbtest::FakeCore> core(new zerbtest::FakeCore);
        const Common::SmartPtr<ZERB::ConnectionStore> store(new ZERB::ConnectionStore(
            core.get(), &core->config(), Common::SmartPtr<ZERB::DispatcherPool>(new ZERB::DispatcherPool).get(),
            Common::SmartPtr<ZERB::IResourceResolver>(new ZERB::DefaultResourceResolver).get()));
        m_resolver = new ScriptedResolver(std::move(decide), std::move(leaveTask), store.get());
        restart(deadlineMs, tasksPerAddress, answerMs, tasksInProgress, threadStart);
    }

    void testAcceptedRequestGetsResultAndItsConnectionOnceWritten()
    {
        Accepted client(m_thread, "tcp://127.0.0.1:50001");
        client.channel->deliver(HandshakeMessage::request("/ok", {"binary", "json"}), 1);
        CPPUNIT_ASSERT_EQUAL(result("binary"), client.answer());
        const auto calls = m_resolver->factory->calls();
        CPPUNIT_ASSERT_EQUAL(size_t(1), calls.size());
        CPPUNIT_ASSERT(calls[0].passive);
        CPPUNIT_ASSERT_EQUAL(std::string("binary"), calls[0].encoding);
        CPPUNIT_ASSERT_EQUAL(std::string("/ok"), calls[0].name);
        CPPUNIT_ASSERT(client.channel->getChannelHandler() ==
                       static_cast<net::IChannelHandler*>(m_resolver->factory->made().get()));
        CPPUNIT_ASSERT(client.released());
    }

    void testRequestsAreDecidedInArrivalOrderAndRefusalsAnswered()
    {
        const struct
        {
            const char* resource;
            std::string answer;
        } cases[] = {
            {"/moved", HandshakeMessage::answer(ResourceResult(1, "tcp://127.0.0.1:7001/ok", 0))},
            {"/missing", error(404, "No such thing")},
            {"/broken", error(-1, "resolver broke")},
            {"/odd", error(-1, "unknown exception caught")},
        };
        std::vector<std::unique_ptr<Accepted>> clients;
        for (const auto& c : cases)
        {
            clients.emplace_back(new Accepted(m_thread, std::string("tcp://127.0.0.1:5100") + c.resource));
            clients.back()->channel->deliver(HandshakeMessage::request(c.resource, {"json"}));
        }
        for (size_t i = 0; i < clients.size(); ++i)
        {
            CPPUNIT_ASSERT_EQUAL(cases[i].answer, clients[i]->answer());
            // Refused: the peer closes the channel, and the handshake lets go of it then.
            CPPUNIT_ASSERT_EQUAL(0, clients[i]->channel->closes.load());
            clients[i]->channel->endByPeer();
            CPPUNIT_ASSERT(clients[i]->released());
        }
        CPPUNIT_ASSERT((m_resolver->resources() == std::vector<std::string>{"/moved", "/missing", "/broken", "/odd"}));
    }

    void testParkedRequestIsJoinedWithItsProvider()
    {
        Accepted requester(m_thread, "tcp://127.0.0.1:52001");
        requester.channel->deliver(HandshakeMessage::request("/C", {"binary", "json"}));
        Accepted provider(m_thread, "tcp://127.0.0.1:52002");
        provider.channel->deliver(HandshakeMessage::provide("C", {"json", "binary"}, {"tcp://127.0.0.1:9/"}));

        // The requester's order decides.
        CPPUNIT_ASSERT_EQUAL(result("binary"), requester.answer());
        CPPUNIT_ASSERT_EQUAL(result("binary"), provider.answer());
        // The provider is answered first: what the requester sends once it has its answer is
        // relayed behind the provider's answer, never ahead of it.
        CPPUNIT_ASSERT(provider.channel->establishedOrder > 0);
        CPPUNIT_ASSERT(provider.channel->establishedOrder < requester.channel->establishedOrder);
        CPPUNIT_ASSERT(
            (m_resolver->relays() == std::vector<std::string>{"/C tcp://127.0.0.1:52001 tcp://127.0.0.1:52002"}));
        const auto requesterCalls = m_resolver->requestingFactory->calls();
        const auto providerCalls = m_resolver->providingFactory->calls();
        CPPUNIT_ASSERT_EQUAL(size_t(1), requesterCalls.size());
        CPPUNIT_ASSERT_EQUAL(size_t(1), providerCalls.size());
        CPPUNIT_ASSERT_EQUAL(std::string("/C"), requesterCalls[0].name);
        CPPUNIT_ASSERT_EQUAL(std::string("C"), providerCalls[0].name);
        CPPUNIT_ASSERT_EQUAL(std::string("binary"), providerCalls[0].encoding);
        CPPUNIT_ASSERT(requester.channel->getChannelHandler() ==
                       static_cast<net::IChannelHandler*>(m_resolver->requestingFactory->made().get()));
        CPPUNIT_ASSERT(provider.channel->getChannelHandler() ==
                       static_cast<net::IChannelHandler*>(m_resolver->providingFactory->made().get()));
    }

    void testJoiningFailuresAnswerAsTheyMust()
    {
        const std::string none = error(-9, "none of the encodings are allowed/available");
        {
            // No common encoding: both hear it.
            Accepted requester(m_thread, "tcp://127.0.0.1:53001");
            requester.channel->deliver(HandshakeMessage::request("/D", {"json"}));
            Accepted provider(m_thread, "tcp://127.0.0.1:53002");
            provider.channel->deliver(HandshakeMessage::provide("D", {"binary"}, {}));
            CPPUNIT_ASSERT_EQUAL(none, requester.answer());
            CPPUNIT_ASSERT_EQUAL(none, provider.answer());
        }
        {
            // Nobody waits under the cookie: only the provider hears it.
            Accepted provider(m_thread, "tcp://127.0.0.1:53003");
            provider.channel->deliver(HandshakeMessage::provide("nobody", {"json"}, {}));
            CPPUNIT_ASSERT_EQUAL(error(-1, "cookie not found in map"), provider.answer());
        }
        {
            // A second request under a cookie in use is refused; the first still
            // waits and is joined.
            Accepted first(m_thread, "tcp://127.0.0.1:53004");
            first.channel->deliver(HandshakeMessage::request("/E", {"json"}));
            Accepted second(m_thread, "tcp://127.0.0.1:53005");
            second.channel->deliver(HandshakeMessage::request("/E", {"json"}));
            CPPUNIT_ASSERT_EQUAL(error(-1, "cookie already present in map"), second.answer());
            Accepted provider(m_thread, "tcp://127.0.0.1:53006");
            provider.channel->deliver(HandshakeMessage::provide("E", {"json"}, {}));
            CPPUNIT_ASSERT_EQUAL(result("json"), first.answer());
            CPPUNIT_ASSERT_EQUAL(result("json"), provider.answer());
        }
        {
            // The relay cannot be made: the requester is answered too, not left to
            // its time-out.
            m_resolver->failForwarding = true;
            Accepted requester(m_thread, "tcp://127.0.0.1:53007");
            requester.channel->deliver(HandshakeMessage::request("/F", {"json"}));
            Accepted provider(m_thread, "tcp://127.0.0.1:53008");
            provider.channel->deliver(HandshakeMessage::provide("F", {"json"}, {}));
            CPPUNIT_ASSERT_EQUAL(error(-1, "no room for a relay"), requester.answer());
            CPPUNIT_ASSERT_EQUAL(error(-1, "no room for a relay"), provider.answer());
        }
    }

    void testChannelsNotWorkingByTheirDeadlineAreClosed()
    {
        const int deadlineMs = 300;
        restart(deadlineMs);
        selftest::LogCapture capture("ZERB.Core.PassiveConnectionHandshake", log4cxx::Level::getDebug());
        selftest::LogCapture access("ZERB.Access", log4cxx::Level::getInfo());
        const auto start = std::chrono::steady_clock::now();
        const struct
        {
            const char* peer;
            std::string sent; // then what the peer does: nothing
            bool overdue;
        } cases[] = {
            {"tcp://127.0.0.1:54001", "", true},
            // Its access line is its one record.
            {"tcp://127.0.0.1:54002", "{\"request\":{\"resource\":\"/ok\",\"enc", true},
            {"tcp://127.0.0.1:54003", HandshakeMessage::request("/missing", {"json"}), true}, // refused, stays
            {"tcp://127.0.0.1:54004", HandshakeMessage::request("/moved", {"json"}), true},   // redirected, stays
            {"tcp://127.0.0.1:54005", HandshakeMessage::request("/G", {"json"}), true},       // parked, no provider
            {"tcp://127.0.0.1:54006", HandshakeMessage::request("/ok", {"json"}), false},     // working
        };
        std::vector<std::unique_ptr<Accepted>> clients;
        for (const auto& c : cases)
        {
            clients.emplace_back(new Accepted(m_thread, c.peer));
            clients.back()->channel->deliver(c.sent);
        }
        CPPUNIT_ASSERT_EQUAL(result("json"), clients.back()->answer());
        for (size_t i = 2; i < 4; ++i)
            CPPUNIT_ASSERT(!clients[i]->answer().empty());
        // A requester that leaves first is let go of, and nothing closes it.
        Accepted gone(m_thread, "tcp://127.0.0.1:54007");
        gone.channel->deliver(HandshakeMessage::request("/H", {"json"}));
        gone.channel->endByPeer();

        for (size_t i = 0; i < clients.size(); ++i)
        {
            if (!cases[i].overdue)
                continue;
            CPPUNIT_ASSERT_MESSAGE(cases[i].peer, selftest::waitUntil([&] { return clients[i]->channel->closed(); }));
            CPPUNIT_ASSERT(std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(deadlineMs));
            CPPUNIT_ASSERT(clients[i]->released());
            CPPUNIT_ASSERT_EQUAL_MESSAGE(
                cases[i].peer, size_t(1),
                capture.count(log4cxx::Level::getDebug(),
                              std::string("closing the connection from '") + cases[i].peer + "'"));
        }
        // Timed from the accept.
        const std::vector<std::string> partial = messagesWith(access, "127.0.0.1:54002");
        CPPUNIT_ASSERT_EQUAL_MESSAGE(access.lastLines(5), size_t(1), partial.size());
        std::smatch took;
        CPPUNIT_ASSERT_MESSAGE(partial[0], std::regex_match(partial[0], took,
                                                            std::regex("from tcp://127\\.0\\.0\\.1:54002: no whole "
                                                                       "request: closed at its deadline after 33 bytes "
                                                                       "in (\\d+) ms")));
        CPPUNIT_ASSERT(std::stoi(took[1].str()) >= deadlineMs);
        // Well past the deadline: the working connection and the one that left are untouched.
        std::this_thread::sleep_for(std::chrono::milliseconds(deadlineMs));
        CPPUNIT_ASSERT(!clients.back()->channel->closed());
        CPPUNIT_ASSERT(!gone.channel->closed());
        CPPUNIT_ASSERT(gone.released());
        CPPUNIT_ASSERT_EQUAL(size_t(5), capture.count(log4cxx::Level::getDebug(), "closing the connection from"));
        // A connection's one INFO line is its access line; the silent one has none.
        CPPUNIT_ASSERT_EQUAL(size_t(0), capture.count(log4cxx::Level::getInfo()));
        CPPUNIT_ASSERT_EQUAL(size_t(0), messagesWith(access, "127.0.0.1:54001").size());
        // The parked request went with its channel.
        Accepted provider(m_thread, "tcp://127.0.0.1:54008");
        provider.channel->deliver(HandshakeMessage::provide("G", {"json"}, {}));
        CPPUNIT_ASSERT_EQUAL(error(-1, "cookie not found in map"), provider.answer());
    }

    // One start in progress per address and a 300 ms deadline from the accept, which comes before
    // each request: at its deadline every request still being decided is answered at once, whatever
    // its task does, and closed once that is written. A start in progress is told 400 "Unable to
    // connect to process" and given up (abandoned once, on a pool thread); a request still waiting
    // for its address's place is refused as one past the places; a step still handing its client
    // over does not hold the answer back, and what it decides afterwards is dropped (no second
    // answer, no second access line), its task not abandoned; so is what another such step decides
    // once the core has begun to stop, which waits for it and answers that client no more. Its steps
    // are told how much of the deadline is left. Their answers have a minute to be written. Beside
    // them, a core whose answers have 300 ms closes a peer that reads nothing all the same once they
    // have passed. One DEBUG line names each peer.
    void testRequestsStillBeingDecidedAtTheirDeadlineAreAnsweredThenClosed()
    {
        const int deadlineMs = 300;
        std::atomic<int> abandoned{0};
        std::atomic<bool> gate{false};
        std::atomic<bool> stopGate{false};
        std::atomic<bool> handingOver{false};
        restartWithTasks(
            deferEverything,
            [&](const std::string& resource) -> Common::SmartPtr<ZERB::IResolveTask> {
                const std::atomic<bool>* held = resource == "/handing-over"   ? &gate
                                                : resource == "/held-at-stop" ? &stopGate
                                                                              : nullptr;
                return new UndecidedTask(abandoned, held, handingOver);
            },
            deadlineMs, 1, 60000);
        const Common::SmartPtr<ZERB::ConnectionHandshakeThread> quick(
            new ZERB::ConnectionHandshakeThread(m_resolver, deadlineMs, 1, deadlineMs));
        quick->startProcessing();
        selftest::LogCapture capture("ZERB.Core.PassiveConnectionHandshake", log4cxx::Level::getDebug());
        const selftest::LogCapture decisions("ZERB.Core.ConnectionHandshakeThread", log4cxx::Level::getTrace());
        const selftest::LogCapture access("ZERB.Access", log4cxx::Level::getInfo());

        Accepted started(m_thread, "tcp://127.0.0.2:1", HandshakeMessage::request("/start", {"json"}));
        // Accepted a millisecond before the started one, it asks after it: its deadline comes first, before the
        // started one's abandon would give it the place.
        Accepted waiting(m_thread, "tcp://127.0.0.2:2", HandshakeMessage::request("/start", {"json"}), true,
                         started.handshake->accepted() + (-1000));
        Accepted handing(m_thread, "tcp://127.0.0.3:1", HandshakeMessage::request("/handing-over", {"json"}));
        Accepted atStop(m_thread, "tcp://127.0.0.5:1", HandshakeMessage::request("/held-at-stop", {"json"}));
        Accepted deaf(quick, "tcp://127.0.0.4:1", HandshakeMessage::request("/start", {"json"}));
        const auto toldOf = [&](const char* peer) {
            return capture.count(log4cxx::Level::getDebug(), std::string("closing the connection from '") + peer +
                                                                 "' once its request is answered");
        };
        CPPUNIT_ASSERT(selftest::waitUntil(
            [&] { return handingOver && toldOf("tcp://127.0.0.3:1") == 1 && toldOf("tcp://127.0.0.5:1") == 1; }));
        // The task's result knows its request's deadline, from the accept on.
        CPPUNIT_ASSERT(leftAtHandOver.load() <= deadlineMs);

        const struct
        {
            Accepted& client;
            std::string answer;
        } answered[] = {
            {started, error(400, "Unable to connect to process")},
            {waiting, error(400, "too many requests from one address")},
            {handing, error(400, "Unable to connect to process")},
            {atStop, error(400, "Unable to connect to process")},
        };
        for (const auto& c : answered)
        {
            const std::string peer = c.client.channel->getRemoteURI();
            CPPUNIT_ASSERT_EQUAL_MESSAGE(peer, c.answer, c.client.answer());
            CPPUNIT_ASSERT_EQUAL_MESSAGE(peer, 1, c.client.channel->gracefulCloses.load());
            CPPUNIT_ASSERT_EQUAL_MESSAGE(peer, 0, c.client.channel->closes.load());
            CPPUNIT_ASSERT(c.client.released());
        }
        // All of it while the hand-over's step still runs; its decision then goes nowhere.
        CPPUNIT_ASSERT(handingOver.load());
        gate = true;
        CPPUNIT_ASSERT(selftest::waitUntil([&] {
            return decisions.count(log4cxx::Level::getDebug(),
                                   "the decision on '/handing-over' came after its deadline, when it was answered") ==
                   1;
        }));
        CPPUNIT_ASSERT_EQUAL(error(400, "Unable to connect to process"), handing.channel->flush());
        CPPUNIT_ASSERT_EQUAL(size_t(1), messagesWith(access, "tcp://127.0.0.3:1").size());
        CPPUNIT_ASSERT_EQUAL(size_t(1),
                             access.count(log4cxx::Level::getInfo(),
                                          "from tcp://127.0.0.3:1 for '/handing-over': refused 400 'Unable to "
                                          "connect to process' after its deadline in "));
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return deaf.channel->closes.load() == 1; }));
        CPPUNIT_ASSERT(deaf.handshake->hasDataToWrite());
        CPPUNIT_ASSERT_EQUAL(0, deaf.channel->gracefulCloses.load());
        CPPUNIT_ASSERT(deaf.released());
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return abandoned.load() == 2; }));
        for (const char* peer :
             {"tcp://127.0.0.2:1", "tcp://127.0.0.2:2", "tcp://127.0.0.3:1", "tcp://127.0.0.4:1", "tcp://127.0.0.5:1"})
            CPPUNIT_ASSERT_EQUAL_MESSAGE(peer, size_t(1), toldOf(peer));
        quick->stopProcessing();

        // The quick core's stop has its line too: the core's own is the next.
        const size_t stopsBefore = decisions.count(log4cxx::Level::getTrace(), "stopProcessing");
        std::thread stopper([&] { m_thread->stopProcessing(); });
        const bool stopBegan = selftest::waitUntil(
            [&] { return decisions.count(log4cxx::Level::getTrace(), "stopProcessing") == stopsBefore + 1; });
        stopGate = true;
        stopper.join();
        m_thread->startProcessing(); // for tearDown
        CPPUNIT_ASSERT(stopBegan);
        CPPUNIT_ASSERT_EQUAL(error(400, "Unable to connect to process"), atStop.channel->flush());
        CPPUNIT_ASSERT_EQUAL(size_t(1), messagesWith(access, "tcp://127.0.0.5:1").size());
        CPPUNIT_ASSERT_EQUAL(size_t(0), messagesWith(access, "the gateway is stopping").size());
        CPPUNIT_ASSERT_EQUAL(2, abandoned.load());
    }

    // A connection that waited for its hand-over has that much less of its deadline left: one
    // accepted longer ago than the deadline is closed as soon as the thread sees it, and one that
    // sent its request by then is answered as at its deadline. One whose refusal was given before
    // the thread saw its deadline has it written, not cut, and closes then; one whose "result" was
    // given so and is not on its way yet is refused instead, its factory never used. A task's
    // decision that the thread takes after the deadline (before it has watched it) is dropped for
    // the deadline's answer. The deadline is a minute: nothing else would close any of them.
    void testDeadlineCountsFromTheAccept()
    {
        const int deadlineMs = 60000;
        std::atomic<int> abandoned{0};
        std::atomic<bool> handingOver{false};
        const std::atomic<bool> open{true};
        restartWithTasks(
            [](const std::string& resource, const std::vector<std::string>& encodings) {
                return resource == "/missing" || resource == "/ok" ? decideByResource(resource, encodings)
                                                                   : deferEverything(resource, encodings);
            },
            [&](const std::string& resource) -> Common::SmartPtr<ZERB::IResolveTask> {
                return new UndecidedTask(abandoned, resource == "/quick" ? &open : nullptr, handingOver);
            },
            deadlineMs, 1, 60000);
        const Common::Time longAgo = Common::Time::Now() + static_cast<int64_t>(-deadlineMs - 1000) * 1000;
        Accepted silent(m_thread, "tcp://127.0.0.2:1", "", true, longAgo);
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return silent.channel->closed(); }));
        CPPUNIT_ASSERT(silent.released());

        Accepted asking(m_thread, "tcp://127.0.0.3:1", HandshakeMessage::request("/start", {"json"}), false, longAgo);
        CPPUNIT_ASSERT(m_thread->queueAccepted(asking.handshake));
        CPPUNIT_ASSERT_EQUAL(error(400, "Unable to connect to process"), asking.answer());
        CPPUNIT_ASSERT_EQUAL(1, asking.channel->gracefulCloses.load());

        const selftest::LogCapture capture("ZERB.Core.PassiveConnectionHandshake", log4cxx::Level::getDebug());
        Accepted answered(m_thread, "tcp://127.0.0.4:1", HandshakeMessage::request("/missing", {"json"}), false,
                          longAgo);
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return answered.handshake->hasDataToWrite(); }));
        CPPUNIT_ASSERT(m_thread->queueAccepted(answered.handshake));
        CPPUNIT_ASSERT(selftest::waitUntil([&] {
            return capture.count(log4cxx::Level::getDebug(),
                                 "closing the connection from 'tcp://127.0.0.4:1' once its request is answered") == 1;
        }));
        CPPUNIT_ASSERT(!answered.channel->closed());
        CPPUNIT_ASSERT_EQUAL(error(404, "No such thing"), answered.channel->flush());
        CPPUNIT_ASSERT_EQUAL(1, answered.channel->gracefulCloses.load());
        CPPUNIT_ASSERT(answered.released());

        const selftest::LogCapture access("ZERB.Access", log4cxx::Level::getInfo());
        Accepted resulted(m_thread, "tcp://127.0.0.5:1", HandshakeMessage::request("/ok", {"json"}), false, longAgo);
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return resulted.handshake->hasDataToWrite(); }));
        CPPUNIT_ASSERT(m_thread->queueAccepted(resulted.handshake));
        CPPUNIT_ASSERT(selftest::waitUntil([&] {
            return capture.count(log4cxx::Level::getDebug(),
                                 "closing the connection from 'tcp://127.0.0.5:1' once its request is answered") == 1;
        }));
        CPPUNIT_ASSERT_EQUAL(error(400, "Unable to connect to process"), resulted.channel->flush());
        CPPUNIT_ASSERT_EQUAL(1, resulted.channel->gracefulCloses.load());
        CPPUNIT_ASSERT(resulted.released());
        CPPUNIT_ASSERT(m_resolver->factory->calls().empty());

        Accepted quick(m_thread, "tcp://127.0.0.6:1", HandshakeMessage::request("/quick", {"json"}), false, longAgo);
        CPPUNIT_ASSERT_EQUAL(error(400, "Unable to connect to process"), quick.answer());
        CPPUNIT_ASSERT(m_thread->queueAccepted(quick.handshake));
        CPPUNIT_ASSERT_EQUAL(1, quick.channel->gracefulCloses.load());
        for (const std::string line : {"from tcp://127.0.0.5:1 for '/ok'", "from tcp://127.0.0.6:1 for '/quick'"})
            CPPUNIT_ASSERT_EQUAL_MESSAGE(
                line, size_t(1),
                access.count(log4cxx::Level::getInfo(), line + ": refused 400 'Unable to connect to process' after its "
                                                               "deadline in "));
    }

    // Two starts in progress at once, one for each address. A task refusing its request for lack of
    // time (rejectLate) at its first step: a request that began at once gets the task's answer; one
    // that waited for its address's place, or for any place, while two others held them, is told
    // the reason it waited, since the wait took its time.
    void testStartTooLateAfterWaitingIsAnsweredWithTheWaitsReason()
    {
        const auto released = std::make_shared<std::atomic<bool>>(false);
        restartWithTasks(
            [](const std::string& resource, const std::vector<std::string>& encodings) {
                return resource == "/ok" ? decideByResource(resource, encodings) : deferEverything(resource, encodings);
            },
            [&](const std::string& resource) -> Common::SmartPtr<ZERB::IResolveTask> {
                if (resource == "/hold")
                    return new HoldingTask(released);
                return new LateTask;
            },
            15000, 1, 0, 2);

        Accepted atOnce(m_thread, "tcp://127.0.0.5:1", HandshakeMessage::request("/late", {"json"}));
        CPPUNIT_ASSERT_EQUAL(error(400, "Unable to connect to process"), atOnce.answer());
        Accepted holding(m_thread, "tcp://127.0.0.2:1", HandshakeMessage::request("/hold", {"json"}));
        Accepted behindItsAddress(m_thread, "tcp://127.0.0.2:2", HandshakeMessage::request("/late", {"json"}));
        Accepted holdingToo(m_thread, "tcp://127.0.0.3:1", HandshakeMessage::request("/hold", {"json"}));
        Accepted behindAll(m_thread, "tcp://127.0.0.4:1", HandshakeMessage::request("/late", {"json"}));
        // Requests are taken in arrival order: once this one is answered, the others wait.
        Accepted marker(m_thread, "tcp://127.0.0.6:1", HandshakeMessage::request("/ok", {"json"}));
        CPPUNIT_ASSERT_EQUAL(result("json"), marker.answer());
        CPPUNIT_ASSERT(!behindItsAddress.handshake->hasDataToWrite());
        CPPUNIT_ASSERT(!behindAll.handshake->hasDataToWrite());
        *released = true;

        CPPUNIT_ASSERT_EQUAL(error(400, "held"), holding.answer());
        CPPUNIT_ASSERT_EQUAL(error(400, "held"), holdingToo.answer());
        CPPUNIT_ASSERT_EQUAL(error(400, "too many requests from one address"), behindItsAddress.answer());
        CPPUNIT_ASSERT_EQUAL(error(400, "too many requests waiting for a start"), behindAll.answer());
    }

    // One start at a time, held by one address; a request of another address waits for that place
    // when its deadline passes (its accept came first): it is refused as a request that found every
    // waiting place taken, "too many requests waiting for a start", its access line says it came
    // after its deadline, and its channel closes once that is written.
    void testRequestWaitingBehindOtherAddressesAtItsDeadlineIsToldThePlacesAreTaken()
    {
        const auto released = std::make_shared<std::atomic<bool>>(false);
        const auto hold = [&](const std::string&) -> Common::SmartPtr<ZERB::IResolveTask> {
            return new HoldingTask(released);
        };
        restartWithTasks(deferEverything, hold, 300, 1, 60000, 1);
        selftest::LogCapture access("ZERB.Access", log4cxx::Level::getInfo());

        Accepted holding(m_thread, "tcp://127.0.0.2:1", HandshakeMessage::request("/hold", {"json"}));
        // Accepted first, it asks second: its deadline comes first.
        Accepted behind(m_thread, "tcp://127.0.0.3:1", HandshakeMessage::request("/hold", {"json"}), true,
                        holding.handshake->accepted() + (-1000));
        CPPUNIT_ASSERT_EQUAL(error(400, "too many requests waiting for a start"), behind.answer());
        CPPUNIT_ASSERT_EQUAL(1, behind.channel->gracefulCloses.load());
        CPPUNIT_ASSERT(behind.released());
        CPPUNIT_ASSERT_EQUAL(size_t(1), access.count(log4cxx::Level::getInfo(),
                                                     "from tcp://127.0.0.3:1 for '/hold': refused 400 'too many "
                                                     "requests waiting for a start' after its deadline in "));
        *released = true;
    }

    // One start at a time, held by address A by a task that never decides, and every waiting place of address B
    // taken by its requests. Each of B's requests that resets gives its place up at once: its access line ("the
    // client had gone") comes then, not at the stop, and nothing of it runs; B's next request then takes a place
    // instead of being refused (a request answered behind it shows it was handled). A's reset gives its start up at
    // once (abandoned once, its line as B's), and B's request takes the place in progress.
    void testRequestWhoseConnectionEndsGivesUpItsPlaceAtOnce()
    {
        std::atomic<int> heldSteps{0};
        std::atomic<int> heldAbandoned{0};
        std::atomic<int> waitingSteps{0};
        std::atomic<int> waitingAbandoned{0};
        restartWithTasks(
            [](const std::string& resource, const std::vector<std::string>& encodings) {
                return resource == "/ok" ? decideByResource(resource, encodings) : deferEverything(resource, encodings);
            },
            [&](const std::string& resource) -> Common::SmartPtr<ZERB::IResolveTask> {
                if (resource == "/held")
                    return new CountedTask(heldSteps, heldAbandoned);
                return new CountedTask(waitingSteps, waitingAbandoned);
            },
            60000, 1, 0, 1);
        const selftest::LogCapture access("ZERB.Access", log4cxx::Level::getInfo());
        Accepted held(m_thread, "tcp://127.0.0.2:1", HandshakeMessage::request("/held", {"json"}));
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return heldSteps.load() >= 1; }));
        // One of B's places is in progress, and A holds the one place there is.
        const size_t kWaitingOfB = ZERB::PendingRequests::kRequestsPerAddress - 1;
        std::vector<std::unique_ptr<Accepted>> waiting;
        for (size_t i = 0; i < kWaitingOfB; ++i)
            waiting.emplace_back(new Accepted(m_thread, "tcp://127.0.0.3:" + std::to_string(i + 1),
                                              HandshakeMessage::request("/wait", {"json"})));
        Accepted marker(m_thread, "tcp://127.0.0.4:1", HandshakeMessage::request("/ok", {"json"}));
        CPPUNIT_ASSERT_EQUAL(result("json"), marker.answer());
        for (const auto& client : waiting)
        {
            CPPUNIT_ASSERT(!client->handshake->hasDataToWrite());
            client->channel->endByPeer(true);
        }
        const std::string gone = "for '/wait': the client had gone in ";
        CPPUNIT_ASSERT_MESSAGE(access.lastLines(3), selftest::waitUntil([&] {
                                   return access.count(log4cxx::Level::getInfo(), gone) == kWaitingOfB;
                               }));
        for (const auto& client : waiting)
            CPPUNIT_ASSERT(client->released());

        Accepted live(m_thread, "tcp://127.0.0.3:1000", HandshakeMessage::request("/wait", {"json"}));
        Accepted secondMarker(m_thread, "tcp://127.0.0.4:2", HandshakeMessage::request("/ok", {"json"}));
        CPPUNIT_ASSERT_EQUAL(result("json"), secondMarker.answer());
        CPPUNIT_ASSERT_MESSAGE(live.channel->flush(), !live.handshake->hasDataToWrite());
        CPPUNIT_ASSERT_EQUAL(0, waitingSteps.load());

        held.channel->endByPeer(true);
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return heldAbandoned.load() == 1; }));
        CPPUNIT_ASSERT(selftest::waitUntil([&] {
            return access.count(log4cxx::Level::getInfo(),
                                "from tcp://127.0.0.2:1 for '/held': the client had gone in ") == 1;
        }));
        CPPUNIT_ASSERT(held.released());
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return waitingSteps.load() >= 1; }));
        CPPUNIT_ASSERT_EQUAL(0, waitingAbandoned.load());
        CPPUNIT_ASSERT_EQUAL(1, heldAbandoned.load());
        // Its task counts into this test's frame: given up before the test ends.
        live.channel->endByPeer(true);
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return access.lines().size() == kWaitingOfB + 4; }));
        CPPUNIT_ASSERT_EQUAL(1, waitingAbandoned.load());
    }

    // A request whose connection ends while it waits in the queue behind another's decision, or while its own
    // decision is made, is never submitted: no task of it runs, and its one access line says the client had gone.
    void testRequestWhoseConnectionEndsBeforeItsTaskIsNeverSubmitted()
    {
        std::atomic<bool> deciding{false};
        std::atomic<bool> gate{false};
        std::atomic<int> steps{0};
        std::atomic<int> abandoned{0};
        std::atomic<int> markerSteps{0};
        std::atomic<int> markerAbandoned{0};
        restartWithTasks(
            deferBehindGate("/deciding", deciding, gate),
            [&](const std::string& resource) -> Common::SmartPtr<ZERB::IResolveTask> {
                if (resource == "/marker")
                    return new CountedTask(markerSteps, markerAbandoned);
                return new CountedTask(steps, abandoned);
            },
            60000);
        const selftest::LogCapture access("ZERB.Access", log4cxx::Level::getInfo());
        Accepted beingDecided(m_thread, "tcp://127.0.0.5:1", HandshakeMessage::request("/deciding", {"json"}));
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return deciding.load(); }));
        Accepted queued(m_thread, "tcp://127.0.0.6:1", HandshakeMessage::request("/queued", {"json"}));
        queued.channel->endByPeer(true);
        beingDecided.channel->endByPeer(true);
        gate = true;
        for (const char* line : {"from tcp://127.0.0.5:1 for '/deciding': the client had gone in ",
                                 "from tcp://127.0.0.6:1 for '/queued': the client had gone in "})
            CPPUNIT_ASSERT_MESSAGE(
                line, selftest::waitUntil([&] { return access.count(log4cxx::Level::getInfo(), line) == 1; }));
        CPPUNIT_ASSERT(beingDecided.released());
        CPPUNIT_ASSERT(queued.released());
        // A start begun behind them shows that nothing of theirs is left to come.
        Accepted marker(m_thread, "tcp://127.0.0.7:1", HandshakeMessage::request("/marker", {"json"}));
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return markerSteps.load() >= 1; }));
        CPPUNIT_ASSERT((m_resolver->resources() == std::vector<std::string>{"/deciding", "/marker"}));
        CPPUNIT_ASSERT_EQUAL(size_t(2), access.lines().size());
        CPPUNIT_ASSERT_EQUAL(0, steps.load() + abandoned.load());
        // Its task counts into this test's frame: given up before the test ends.
        marker.channel->endByPeer(true);
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return markerAbandoned.load() == 1; }));
        CPPUNIT_ASSERT(marker.released());
    }

    // No thread can be started to run a start (the pool's thread start fails, as under a thread limit): the request
    // is answered once, 400 "Unable to create process", with its one access line, and its task neither runs nor is
    // abandoned. Once a thread can start, the next request's start runs.
    void testRequestNoThreadCanServeIsAnsweredOnce()
    {
        static std::atomic<bool> refused{true};
        refused = true;
        std::atomic<int> steps{0};
        std::atomic<int> abandoned{0};
        restartWithTasks(
            [](const std::string& resource, const std::vector<std::string>& encodings) {
                return resource == "/ok" ? decideByResource(resource, encodings) : deferEverything(resource, encodings);
            },
            [&](const std::string&) -> Common::SmartPtr<ZERB::IResolveTask> {
                return new CountedTask(steps, abandoned);
            },
            60000, 0, 0, 0,
            [](Common::OwnedThread& thread, const std::string& name, std::function<void()> body) {
                if (refused)
                    throw std::runtime_error("Resource temporarily unavailable");
                ZERB::ResolveTaskPool::startThread(thread, name, std::move(body));
            });
        const selftest::LogCapture access("ZERB.Access", log4cxx::Level::getInfo());
        Accepted client(m_thread, "tcp://127.0.0.2:1", HandshakeMessage::request("/start", {"json"}));
        CPPUNIT_ASSERT_EQUAL(error(400, "Unable to create process"), client.answer());
        // Whatever else came of it has come once a request behind it is answered.
        Accepted marker(m_thread, "tcp://127.0.0.3:1", HandshakeMessage::request("/ok", {"json"}));
        CPPUNIT_ASSERT_EQUAL(result("json"), marker.answer());
        CPPUNIT_ASSERT_EQUAL(error(400, "Unable to create process"), client.channel->flush());
        CPPUNIT_ASSERT_EQUAL(size_t(1), access.count(log4cxx::Level::getInfo(), "from tcp://127.0.0.2:1"));
        CPPUNIT_ASSERT_EQUAL(size_t(1), access.count(log4cxx::Level::getInfo(),
                                                     "from tcp://127.0.0.2:1 for '/start': refused 400 'Unable to "
                                                     "create process' in "));
        CPPUNIT_ASSERT_EQUAL(0, steps.load() + abandoned.load());

        refused = false;
        Accepted next(m_thread, "tcp://127.0.0.2:2", HandshakeMessage::request("/start", {"json"}));
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return steps.load() >= 1; }));
        CPPUNIT_ASSERT(!next.handshake->hasDataToWrite());
        // Its task counts into this test's frame: given up before the test ends.
        next.channel->endByPeer(true);
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return abandoned.load() == 1; }));
        CPPUNIT_ASSERT(next.released());
    }

    void testBrokenObjectIsAnsweredAndClosed()
    {
        const struct
        {
            std::string sent;
            int32_t code;
            const char* text;
        } cases[] = {
            {"{\"request\": nope}", -3, "json parse error"},
            {"{\"request\":{\"resource\":\"/ok\",\"encoding\":[]},\"zerb\":\"1.6\"}", -7, "Versions do not match"},
            {"{\"request\":{\"resource\":3,\"encoding\":[]},\"zerb\":\"1.5\"}", -6,
             "member 'resource' does not exist or is not a string"},
            {"[1]", -6, "member 'zerb' does not exist or is not a string"},
        };
        for (const auto& c : cases)
        {
            Accepted client(m_thread, "tcp://127.0.0.1:55001");
            client.channel->deliver(c.sent);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.sent, error(c.code, c.text), client.channel->flush());
            // Closed once the answer is written, so that it still reaches the peer.
            CPPUNIT_ASSERT_EQUAL(1, client.channel->gracefulCloses.load());
            CPPUNIT_ASSERT(client.released());
        }
        CPPUNIT_ASSERT(m_resolver->resources().empty());
    }

    // Peers that send garbage as fast as they connect make one WARN line a second, which counts them
    // all: every one is in the count of a line, none has a line of its own.
    void testBrokenOffHandshakesAreLoggedOnceASecondWithTheirCount()
    {
        const auto breakOff = [&] {
            Accepted client(m_thread, "tcp://127.0.0.1:55002");
            client.channel->deliver("{\"request\": nope}");
            CPPUNIT_ASSERT_EQUAL(error(-3, "json parse error"), client.channel->flush());
            CPPUNIT_ASSERT(client.released());
        };
        // What earlier tests left uncounted is written before the capture starts.
        net::LogThrottle::writeHeldLines();
        selftest::LogCapture capture("ZERB.Core.PassiveConnectionHandshake", log4cxx::Level::getWarn());
        const int kBurst = 20;
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kBurst; ++i)
            breakOff();
        const auto burstSeconds =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
        size_t counted = 0;
        size_t lines = 0;
        const auto countLines = [&] {
            counted = 0;
            lines = 0;
            for (const selftest::CapturedLine& line : capture.lines())
            {
                // The first line of a burst has no count: it stands for itself.
                const std::regex form(
                    "not handling result: -3 : 'json parse error'( \\(([0-9]+) since the last line\\))?");
                std::smatch match;
                CPPUNIT_ASSERT_MESSAGE(line.message, std::regex_match(line.message, match, form));
                counted += match[2].matched ? std::stoul(match[2].str()) : 1;
                ++lines;
            }
            return counted >= size_t(kBurst);
        };
        // The rest of the count comes without another line, within a second of the burst.
        CPPUNIT_ASSERT_MESSAGE(capture.lastLines(3), selftest::waitUntil(countLines, 10000));
        CPPUNIT_ASSERT_MESSAGE(std::to_string(lines) + " lines in " + std::to_string(burstSeconds) + " s",
                               lines <= static_cast<size_t>(burstSeconds) + 2);
    }

    // A connection that sent bytes but no whole object has one access line, with its peer, how it
    // ended, the bytes it sent and the time from its accept; one that sent nothing (a balancer's
    // health check, a port scan) has none. Neither is a warning: the end of a channel is logged
    // below WARN, so that a flood of such connections writes one line each and no more.
    void testConnectionWithoutWholeObjectHasOneAccessLine()
    {
        enum class End
        {
            Close,
            Fail,
            Stop
        };
        const struct
        {
            std::string sent;
            End end;
            const char* line; // the whole access line, a regular expression; null: none
        } cases[] = {
            {"", End::Close, nullptr},
            {"", End::Fail, nullptr},
            {"", End::Stop, nullptr},
            {"GET /model HTTP/1.0\r\n\r\n", End::Close, "no whole request: the client closed after 23 bytes"},
            {"{\"request\"", End::Close, "no whole request: the client closed after 10 bytes"},
            {" ", End::Fail, "no whole request: the connection failed after 1 byte"},
            {"{\"request\":{", End::Stop, "no whole request: the core stopped after 12 bytes"},
        };
        for (const auto& c : cases)
        {
            const std::string shown = c.sent + (c.end == End::Close  ? " closed"
                                                : c.end == End::Fail ? " failed"
                                                                     : " stop");
            const selftest::LogCapture access("ZERB.Access", log4cxx::Level::getInfo());
            const selftest::LogCapture handshake("ZERB.Core", log4cxx::Level::getDebug());
            const Common::SmartPtr<ZERB::ConnectionHandshakeThread> thread(
                new ZERB::ConnectionHandshakeThread(m_resolver, 15000));
            thread->startProcessing();
            {
                Accepted client(thread, "tcp://127.0.0.1:55003", c.sent);
                if (c.end == End::Stop)
                {
                    // In order: the peer reads the end of the stream, not a reset.
                    thread->stopProcessing();
                    CPPUNIT_ASSERT_EQUAL(1, client.channel->gracefulCloses.load());
                    CPPUNIT_ASSERT_EQUAL(0, client.channel->closes.load());
                }
                else
                    client.channel->endByPeer(c.end == End::Fail);
                CPPUNIT_ASSERT(client.released());
            }
            if (c.end != End::Stop)
                thread->stopProcessing();
            const std::vector<selftest::CapturedLine> lines = access.lines();
            CPPUNIT_ASSERT_EQUAL_MESSAGE(shown, size_t(c.line ? 1 : 0), lines.size());
            if (c.line)
                CPPUNIT_ASSERT_MESSAGE(
                    lines[0].message,
                    std::regex_match(lines[0].message, std::regex(std::string("from tcp://127\\.0\\.0\\.1:55003: ") +
                                                                  c.line + " in \\d+ ms")));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(handshake.lastLines(3), size_t(0), handshake.count(log4cxx::Level::getWarn()));
            if (c.end != End::Stop)
                CPPUNIT_ASSERT_EQUAL_MESSAGE(shown, size_t(1),
                                             handshake.count(log4cxx::Level::getDebug(), "not handling result: -4"));
        }
        CPPUNIT_ASSERT(m_resolver->resources().empty());
    }

    void testResourceWithNulIsRefusedUndecided()
    {
        // A JSON value keeps C text: the resolver would be asked for "/ok".
        const struct
        {
            const char* resource;
        } cases[] = {{"/ok\\u0000/../x"}, {"\\u0000"}, {"/ok\\\\\\u0000"}};
        for (const auto& c : cases)
        {
            Accepted client(m_thread, "tcp://127.0.0.1:55101");
            client.channel->deliver(std::string("{\"request\":{\"resource\":\"") + c.resource +
                                    "\",\"encoding\":[\"json\"]},\"zerb\":\"1.5\"}");
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.resource, error(400, "invalid resource"), client.channel->flush());
            CPPUNIT_ASSERT_EQUAL(1, client.channel->gracefulCloses.load());
        }
        // A backslash that is itself escaped starts no escape.
        Accepted next(m_thread, "tcp://127.0.0.1:55102");
        next.channel->deliver("{\"request\":{\"resource\":\"/ok\\\\u0000\",\"encoding\":[\"json\"]},\"zerb\":\"1.5\"}");
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return !m_resolver->resources().empty(); }));
        CPPUNIT_ASSERT((m_resolver->resources() == std::vector<std::string>{"/ok\\u0000"}));
        CPPUNIT_ASSERT_EQUAL(0, next.channel->gracefulCloses.load());
    }

    void testConnectionThatCannotBeMadeClosesTheChannel()
    {
        for (auto mode : {handshaketest::RecordingFactory::Mode::Nothing, handshaketest::RecordingFactory::Mode::Throw})
        {
            const Common::SmartPtr<ScriptedResolver> resolver(new ScriptedResolver(decideByResource));
            const Common::SmartPtr<ZERB::ConnectionHandshakeThread> thread(
                new ZERB::ConnectionHandshakeThread(resolver, 15000));
            // Running, as behind a listen service: it holds the accepted handshake until it stops.
            thread->startProcessing();
            // The factory the resolver hands out is replaced by one that fails.
            const Common::SmartPtr<handshaketest::RecordingFactory> failing(new handshaketest::RecordingFactory(mode));
            Accepted client(thread, "tcp://127.0.0.1:56001");
            client.handshake->completeUseConnection(failing, "json", "/ok");
            CPPUNIT_ASSERT_EQUAL(result("json"), client.channel->flush());
            CPPUNIT_ASSERT_EQUAL(size_t(1), failing->calls().size());
            CPPUNIT_ASSERT_EQUAL(1, client.channel->closes.load());
            CPPUNIT_ASSERT(client.released());
            thread->stopProcessing();
        }
    }

    void testStartAndStopRules()
    {
        const Common::SmartPtr<ScriptedResolver> resolver(new ScriptedResolver(decideByResource));
        const Common::SmartPtr<ZERB::ConnectionHandshakeThread> thread(
            new ZERB::ConnectionHandshakeThread(resolver, 15000));
        CPPUNIT_ASSERT_THROW_MESSAGE("Thread already stopped", thread->stopProcessing(), ZERB::InternalException);
        thread->startProcessing();
        try
        {
            thread->startProcessing();
            CPPUNIT_FAIL("a second start must throw");
        }
        catch (const ZERB::InternalException& e)
        {
            CPPUNIT_ASSERT_EQUAL(std::string("Thread already running"), std::string(e.what()));
        }
        // A waiting request is answered when the thread stops, and its channel
        // closed in order once that is written, whenever the reactor writes it.
        Accepted requester(thread, "tcp://127.0.0.1:57001");
        requester.channel->deliver(HandshakeMessage::request("/I", {"json"}));
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return resolver->resources().size() == 1; }));
        thread->stopProcessing();
        CPPUNIT_ASSERT_EQUAL(error(400, "the gateway is stopping"), requester.answer());
        CPPUNIT_ASSERT_EQUAL(1, requester.channel->gracefulCloses.load());
        CPPUNIT_ASSERT(requester.released());
        try
        {
            thread->stopProcessing();
            CPPUNIT_FAIL("a second stop must throw");
        }
        catch (const ZERB::InternalException& e)
        {
            CPPUNIT_ASSERT_EQUAL(std::string("Thread already stopped"), std::string(e.what()));
        }
        // And it runs again.
        thread->startProcessing();
        Accepted client(thread, "tcp://127.0.0.1:57002");
        client.channel->deliver(HandshakeMessage::request("/ok", {"json"}));
        CPPUNIT_ASSERT_EQUAL(result("json"), client.answer());
        thread->stopProcessing();
    }

    // A request that reaches its handshake only once the thread has begun to stop (it came as the
    // gateway stops; the thread still decides the request before it) is answered as the stop
    // answers what the thread held, and its channel is closed in order once that is written,
    // before the stop has ended.
    void testRequestThatComesAsTheThreadStopsIsAnswered()
    {
        std::atomic<bool> deciding{false};
        std::atomic<bool> gate{false};
        const Common::SmartPtr<ScriptedResolver> resolver(
            new ScriptedResolver([&](const std::string& resource, const std::vector<std::string>& encodings) {
                deciding = true;
                // Bounded, so that a failing test ends.
                for (int i = 0; i < 6000 && !gate; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                return decideByResource(resource, encodings);
            }));
        const Common::SmartPtr<ZERB::ConnectionHandshakeThread> thread(
            new ZERB::ConnectionHandshakeThread(resolver, 15000));
        thread->startProcessing();
        const selftest::LogCapture access("ZERB.Access", log4cxx::Level::getInfo());
        Accepted decided(thread, "tcp://127.0.0.1:57001", HandshakeMessage::request("/ok", {"json"}));
        Accepted late(thread, "tcp://127.0.0.1:57002");
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return deciding.load(); }));
        std::thread stop([&] { thread->stopProcessing(); });
        // A failed assertion below still lets the stop end.
        const std::unique_ptr<std::thread, std::function<void(std::thread*)>> stopEnds(&stop, [&](std::thread* t) {
            gate = true;
            t->join();
        });
        // The stop has begun once the thread takes nothing more; what a probe queued before is given
        // up with the stop.
        Accepted probe(thread, "tcp://127.0.0.1:57003", "", false);
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return !thread->queueAccepted(probe.handshake); }));
        late.channel->deliver(HandshakeMessage::request("/late", {"json"}));
        CPPUNIT_ASSERT_EQUAL(error(400, "the gateway is stopping"), late.answer());
        CPPUNIT_ASSERT(late.released());
        CPPUNIT_ASSERT_EQUAL(1, late.channel->gracefulCloses.load());
        CPPUNIT_ASSERT_EQUAL(0, late.channel->closes.load());
        gate = true;
        CPPUNIT_ASSERT((resolver->resources() == std::vector<std::string>{"/ok"}));
        CPPUNIT_ASSERT_EQUAL(std::size_t(1),
                             messagesWith(access, "for '/late': refused 400 'the gateway is stopping' in ").size());
    }

    // Whatever a peer sends as its one object, the access log has one line for it, with the peer,
    // the resource when the object names one (whole, escaped), and what became of it.
    void testEveryObjectReadEndsInOneAccessLine()
    {
        const std::string tooLarge =
            "{\"request\":{\"resource\":\"" + std::string(70000, 'x') + "\",\"encoding\":[\"json\"]},\"zerb\":\"1.5\"}";
        const struct
        {
            std::string sent;
            const char* line; // a regular expression for the whole message
            bool unanswered;  // the peer has to close: nothing answers it
        } cases[] = {
            {"{\"request\": nope}", "from tcp://127\\.0\\.0\\.1:55201: refused -3 'json parse error' in \\d+ ms",
             false},
            {"{\"request\":{\"resource\":\"/ok\\u0000/../x\",\"encoding\":[\"json\"]},\"zerb\":\"1.5\"}",
             "from tcp://127\\.0\\.0\\.1:55201 for '/ok\\\\x00/\\.\\./x': refused 400 'invalid resource' in \\d+ ms",
             false},
            {"{\"request\":{\"resource\":\"/ok\",\"encoding\":[\"json\"]},\"zerb\":\"9.9\"}",
             "from tcp://127\\.0\\.0\\.1:55201 for '/ok': refused -7 'Versions do not match' in \\d+ ms", false},
            {"{\"request\":{\"resource\":\"/ok\"},\"zerb\":\"1.5\"}",
             "from tcp://127\\.0\\.0\\.1:55201 for '/ok': refused -6 'member \\\\'encoding\\\\' does not exist or is "
             "not an array' in \\d+ ms",
             false},
            {"{\"result\":{\"encoding\":\"json\"},\"zerb\":\"1.5\"}",
             "from tcp://127\\.0\\.0\\.1:55201: not answered: the peer sent a 'result' in \\d+ ms", true},
            {std::string(ZERB::HandshakeScanner::kMaxObjectBytes, ' ') + "{\"request\":{}}",
             "from tcp://127\\.0\\.0\\.1:55201: refused -6 'handshake message too large', not delivered in \\d+ ms",
             false},
            {tooLarge,
             "from tcp://127\\.0\\.0\\.1:55201: refused -6 'handshake message too large', not delivered in \\d+ ms",
             false},
        };
        for (const auto& c : cases)
        {
            const selftest::LogCapture access("ZERB.Access", log4cxx::Level::getInfo());
            {
                Accepted client(m_thread, "tcp://127.0.0.1:55201");
                client.channel->deliver(c.sent);
                client.channel->flush();
                if (c.unanswered)
                    client.channel->endByPeer();
                CPPUNIT_ASSERT(client.released());
            }
            const std::vector<selftest::CapturedLine> lines = access.lines();
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.line, size_t(1), lines.size());
            CPPUNIT_ASSERT_MESSAGE(lines[0].message, std::regex_match(lines[0].message, std::regex(c.line)));
        }
        CPPUNIT_ASSERT(m_resolver->resources().empty());
    }

    // A request's line waits for its answer to be written: it says "not delivered" when the
    // writing fails (the client reset the connection) or the channel ends before its answer is
    // written, and nothing more when the answer went.
    void testAccessLineSaysWhetherTheAnswerReachedTheClient()
    {
        selftest::LogCapture access("ZERB.Access", log4cxx::Level::getInfo());
        const std::string refused = "from tcp://127\\.0\\.0\\.1:5530\\d for '/missing': refused 404 'No such thing'";
        const std::string accepted = "from tcp://127\\.0\\.0\\.1:5530\\d for '/ok': accepted 'json'";
        const auto onlyLine = [&](const std::string& expected) {
            const std::vector<selftest::CapturedLine> lines = access.lines();
            CPPUNIT_ASSERT_EQUAL_MESSAGE(access.lastLines(3), size_t(1), lines.size());
            CPPUNIT_ASSERT_MESSAGE(lines[0].message,
                                   std::regex_match(lines[0].message, std::regex(expected + " in \\d+ ms")));
            access.clear();
        };
        {
            Accepted client(m_thread, "tcp://127.0.0.1:55301", HandshakeMessage::request("/missing", {"json"}));
            selftest::waitUntil([&] { return client.handshake->hasDataToWrite(); });
            CPPUNIT_ASSERT(access.lines().empty());
            CPPUNIT_ASSERT_EQUAL(error(404, "No such thing"), client.channel->flush());
            onlyLine(refused);
        }
        {
            Accepted client(m_thread, "tcp://127.0.0.1:55302", HandshakeMessage::request("/missing", {"json"}));
            client.channel->written.perSend = -1;
            selftest::waitUntil([&] { return client.handshake->hasDataToWrite(); });
            CPPUNIT_ASSERT(client.channel->flush().empty());
            CPPUNIT_ASSERT_EQUAL(1, client.channel->closes.load());
            CPPUNIT_ASSERT(client.released());
            onlyLine(refused + ", not delivered");
        }
        {
            Accepted client(m_thread, "tcp://127.0.0.1:55303", HandshakeMessage::request("/ok", {"json"}));
            client.channel->written.perSend = -1;
            selftest::waitUntil([&] { return client.handshake->hasDataToWrite(); });
            client.channel->flush();
            CPPUNIT_ASSERT(m_resolver->factory->calls().empty());
            onlyLine(accepted + ", not delivered");
        }
        {
            Accepted client(m_thread, "tcp://127.0.0.1:55304", HandshakeMessage::request("/missing", {"json"}));
            selftest::waitUntil([&] { return client.handshake->hasDataToWrite(); });
            client.channel->endByPeer(true);
            CPPUNIT_ASSERT(client.released());
            onlyLine(refused + ", not delivered");
        }
    }

    // A client that ends its sending once its object is whole (a half-close) is answered all the
    // same: after a refusal the channel is closed gracefully once the answer is written, and after
    // "result" the connection takes the half-closed channel over. Before its object is whole, and
    // once its refusal is written, the end of its sending is its end.
    void testHalfClosedClientGetsItsAnswer()
    {
        const selftest::LogCapture access("ZERB.Access", log4cxx::Level::getInfo());
        {
            Accepted client(m_thread, "tcp://127.0.0.1:55401", HandshakeMessage::request("/missing", {"json"}));
            CPPUNIT_ASSERT(client.channel->endInputByPeer());
            CPPUNIT_ASSERT_EQUAL(error(404, "No such thing"), client.answer());
            CPPUNIT_ASSERT_EQUAL(1, client.channel->gracefulCloses.load());
            CPPUNIT_ASSERT_EQUAL(0, client.channel->closes.load());
            CPPUNIT_ASSERT(client.released());
        }
        {
            Accepted client(m_thread, "tcp://127.0.0.1:55402", HandshakeMessage::request("/ok", {"json"}));
            CPPUNIT_ASSERT(client.channel->endInputByPeer());
            CPPUNIT_ASSERT_EQUAL(result("json"), client.answer());
            CPPUNIT_ASSERT(client.channel->getChannelHandler() ==
                           static_cast<net::IChannelHandler*>(m_resolver->factory->made().get()));
            CPPUNIT_ASSERT_EQUAL(0, client.channel->gracefulCloses.load() + client.channel->closes.load());
        }
        CPPUNIT_ASSERT_EQUAL(size_t(0), access.count(log4cxx::Level::getInfo(), "not delivered"));
        CPPUNIT_ASSERT_EQUAL(size_t(2), access.count(log4cxx::Level::getInfo(), " in "));
        {
            Accepted client(m_thread, "tcp://127.0.0.1:55403", "{\"request\"");
            CPPUNIT_ASSERT(!client.channel->endInputByPeer());
            CPPUNIT_ASSERT(client.released());
        }
        {
            Accepted client(m_thread, "tcp://127.0.0.1:55404", HandshakeMessage::request("/missing", {"json"}));
            CPPUNIT_ASSERT_EQUAL(error(404, "No such thing"), client.answer());
            CPPUNIT_ASSERT(!client.channel->endInputByPeer());
            CPPUNIT_ASSERT(client.released());
        }
    }

    // A client that ends its sending before its session begins can send no call, so nothing is
    // started for it: a request whose end came while it waited for its decision gets no task, one
    // whose task waits for its address's place is dropped, and one whose task is in progress has it
    // abandoned at once. Each is refused once with the text that says so and closed gracefully, as
    // its access line says. What needs no start ("/missing") is answered as to any client.
    void testClientThatEndsItsSendingBeforeItsSessionGetsNoStart()
    {
        std::atomic<bool> deciding{false};
        std::atomic<bool> gate{false};
        std::atomic<int> steps[3] = {{0}, {0}, {0}};
        std::atomic<int> abandoned[3] = {{0}, {0}, {0}};
        const std::vector<std::string> started = {"/queued", "/running", "/waiting"};
        restartWithTasks(
            deferBehindGate("/queued", deciding, gate),
            [&](const std::string& resource) -> Common::SmartPtr<ZERB::IResolveTask> {
                const size_t i =
                    static_cast<size_t>(std::find(started.begin(), started.end(), resource) - started.begin());
                return new CountedTask(steps[i], abandoned[i]);
            },
            60000, 1);
        const selftest::LogCapture access("ZERB.Access", log4cxx::Level::getInfo());
        const std::string ended = error(400, "the client ended its sending before its session began");
        const auto refusedOnce = [&](Accepted& client) {
            CPPUNIT_ASSERT_EQUAL(ended, client.answer());
            CPPUNIT_ASSERT(client.released());
            CPPUNIT_ASSERT_EQUAL(1, client.channel->gracefulCloses.load());
            CPPUNIT_ASSERT_EQUAL(0, client.channel->closes.load());
        };

        Accepted queued(m_thread, "tcp://127.0.0.2:1", HandshakeMessage::request("/queued", {"json"}));
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return deciding.load(); }));
        CPPUNIT_ASSERT(queued.channel->endInputByPeer());
        gate = true;
        refusedOnce(queued);

        Accepted running(m_thread, "tcp://127.0.0.3:1", HandshakeMessage::request("/running", {"json"}));
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return steps[1].load() >= 2; }));
        Accepted waiting(m_thread, "tcp://127.0.0.3:2", HandshakeMessage::request("/waiting", {"json"}));
        CPPUNIT_ASSERT(waiting.channel->endInputByPeer());
        refusedOnce(waiting);
        CPPUNIT_ASSERT_EQUAL(0, abandoned[1].load());
        CPPUNIT_ASSERT(running.channel->endInputByPeer());
        refusedOnce(running);
        CPPUNIT_ASSERT_EQUAL(1, abandoned[1].load());

        Accepted missing(m_thread, "tcp://127.0.0.4:1", HandshakeMessage::request("/missing", {"json"}));
        CPPUNIT_ASSERT(missing.channel->endInputByPeer());
        CPPUNIT_ASSERT_EQUAL(error(404, "No such thing"), missing.answer());
        CPPUNIT_ASSERT(missing.released());

        CPPUNIT_ASSERT_EQUAL(0, steps[0].load() + abandoned[0].load() + steps[2].load() + abandoned[2].load());
        CPPUNIT_ASSERT_EQUAL(size_t(3), access.count(log4cxx::Level::getInfo(),
                                                     "refused 400 'the client ended its sending before its session "
                                                     "began' in "));
        CPPUNIT_ASSERT_EQUAL(size_t(0), access.count(log4cxx::Level::getInfo(), "not delivered"));
    }

    // A client whose channel ends once it has ended its sending (a WebSocket close frame ends both
    // directions) while its request is decided is still one that ended its sending, not one that
    // has gone: its channel is held, ended, until the decision, which begins no start for it (or
    // abandons the one under way), and its refusal, which can reach it no more, is recorded as not
    // delivered; then the channel is let go. Every whole request is acknowledged at once.
    void testChannelEndedAfterTheClientsEndOfSendingIsHeldForItsDecision()
    {
        std::atomic<bool> deciding{false};
        std::atomic<bool> gate{false};
        std::atomic<int> steps{0};
        std::atomic<int> abandoned{0};
        restartWithTasks(
            deferBehindGate("/deciding", deciding, gate),
            [&](const std::string&) -> Common::SmartPtr<ZERB::IResolveTask> {
                return new CountedTask(steps, abandoned);
            },
            60000);
        const std::string ended = "refused 400 'the client ended its sending before its session began', not delivered";
        const struct
        {
            const char* resource;
            int steps; // of its task, at least
            int abandoned;
        } cases[] = {
            {"/deciding", 0, 0},
            {"/starting", 1, 1},
        };
        for (const auto& c : cases)
        {
            const std::string label = c.resource;
            steps = 0;
            abandoned = 0;
            deciding = false;
            gate = false;
            const selftest::LogCapture access("ZERB.Access", log4cxx::Level::getInfo());
            Accepted client(m_thread, "tcp://127.0.0.5:1", HandshakeMessage::request(c.resource, {"json"}));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(label, 1, client.channel->acknowledgements.load());
            CPPUNIT_ASSERT_MESSAGE(label,
                                   selftest::waitUntil([&] { return deciding.load() || steps.load() >= c.steps; }));
            client.channel->peerEnded = true;
            client.channel->endByPeer();
            // The decision still waits for the gate: the ended channel is held for it.
            if (c.steps == 0)
                CPPUNIT_ASSERT_MESSAGE(label, client.handshake->getChannel() == client.channel);
            gate = true;
            CPPUNIT_ASSERT_MESSAGE(label, client.released());
            CPPUNIT_ASSERT_MESSAGE(label + ": " + access.lastLines(2),
                                   selftest::waitUntil([&] { return access.count(ended) == 1; }));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(label, c.abandoned, abandoned.load());
            CPPUNIT_ASSERT_MESSAGE(label, steps.load() >= c.steps);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(label, std::string(), client.channel->written.taken);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(label, 0, client.channel->closes + client.channel->gracefulCloses);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(label, size_t(1), access.lines().size());
        }
    }

    // A refusal the resolver makes at once, and a start for a client that has ended its sending,
    // are answered on the thread that read the request, before its read returns, without the
    // handshake thread deciding anything; one line each in the access log, naming the rule. A start
    // for a client that still sends goes to the handshake thread.
    void testRequestsDecidedAtOnceAreAnsweredOnTheThreadThatReadThem()
    {
        const Common::SmartPtr<AtOnceResolver> resolver(new AtOnceResolver);
        m_resolver = resolver;
        restart(15000);
        selftest::LogCapture access("ZERB.Access", log4cxx::Level::getInfo());
        const struct
        {
            const char* resource;
            bool peerEnded;
            std::string answer; // written before deliver returns
            const char* line;
        } cases[] = {
            {"/refused", false, error(403, "not here"), "for '/refused' (rule 'refuse'): refused 403 'not here' in "},
            {"/start", true, error(400, "the client ended its sending before its session began"),
             "for '/start' (rule 'start'): refused 400 'the client ended its sending before its session began' in "},
        };
        for (const auto& c : cases)
        {
            Accepted client(m_thread, "tcp://127.0.0.1:56001");
            client.channel->peerEnded = c.peerEnded;
            client.channel->deliver(HandshakeMessage::request(c.resource, {"binary"}));
            // A client that ended its sending is answered at the channel's next write event.
            const std::string written = c.peerEnded ? client.channel->flush() : client.channel->written.taken;
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.resource, c.answer, written);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.resource, size_t(1), access.count(log4cxx::Level::getInfo(), c.line));
        }
        const std::vector<std::thread::id> threads = resolver->threads();
        CPPUNIT_ASSERT_EQUAL(size_t(2), threads.size());
        for (const std::thread::id& thread : threads)
            CPPUNIT_ASSERT(thread == std::this_thread::get_id());
        CPPUNIT_ASSERT(resolver->resources().empty());

        Accepted starting(m_thread, "tcp://127.0.0.1:56002");
        starting.channel->deliver(HandshakeMessage::request("/start", {"binary"}));
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return resolver->resources().size() == 1; }));
        CPPUNIT_ASSERT_EQUAL(std::string("/start"), resolver->resources()[0]);
    }

private:
    Common::SmartPtr<ScriptedResolver> m_resolver;
    Common::SmartPtr<ZERB::ConnectionHandshakeThread> m_thread;
};

SELFTEST_SUITE(PassiveConnectionHandshakeTest);
