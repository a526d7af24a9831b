/*
 * Checks how a connecting handshake ends: with a connection installed, with a refusal or protocol
 * error, by time-out, by a closed channel or by a failing factory. In each test an Attempt runs
 * negotiateConnection on a second thread, while the test thread delivers the peer's bytes to the
 * channel or closes it. The outcome then comes back through a future. Where a test answers a
 * request, it first waits until that request is pending, so that the answer meets a waiting
 * caller.
 */
#include "ZERB/connection/ActiveConnectionHandshake.h"
#include "HandshakeTestDoubles.h"
#include "ZERB/connection/HandshakeMessage.h"
#include "ZERB/core/Config.h"
#include "selftest/SuiteRegistry.h"
#include "selftest/WaitUntil.h"

#include <cppunit/extensions/HelperMacros.h>

#include <chrono>
#include <future>
#include <string>

using handshaketest::FakeChannel;
using handshaketest::FakeConnection;
using handshaketest::RecordingFactory;
using ZERB::ActiveConnectionHandshake;
using ZERB::HandshakeMessage;
using ZERB::ResourceResult;

namespace {

// One connecting attempt as the store makes it: the handshake is the channel's
// handler, and the caller waits on its own thread while the test plays the
// reactor.
struct Attempt
{
    // connectTimeout is in milliseconds and goes into the config; it is separate from the time-out
    // that start passes to the call.
    explicit Attempt(int connectTimeout, RecordingFactory::Mode mode = RecordingFactory::Mode::Make)
        : config(new ZERB::Config),
          channel(new FakeChannel("tcp://127.0.0.1:40001", "tcp://127.0.0.1:40002")),
          factory(new RecordingFactory(mode))
    {
        // Set before the handshake receives the config, so it holds whether it is read at
        // construction or later.
        config->setConnectTimeout(connectTimeout);
        handshake = new ActiveConnectionHandshake(config);
        channel->setChannelHandler(handshake);
    }
    // Detaches the handler before the members are destroyed.
    ~Attempt() { channel->setChannelHandler(nullptr); }

    void start(int timeout)
    {
        const Common::SmartPtr<ActiveConnectionHandshake> caller = handshake;
        const Common::SmartPtr<FakeChannel> borrowed = channel;
        const Common::SmartPtr<RecordingFactory> factoryRef = factory;
        // The lambda copies the smart pointers, so the calling thread has references of its own
        // and does not depend on the Attempt's members. launch::async forces a real second thread;
        // a deferred call would not run until get.
        outcome = std::async(std::launch::async, [=] {
            return caller->negotiateConnection(borrowed, factoryRef, "/res", {"binary", "json"}, timeout);
        });
    }
    // The request has been made the outgoing text (the caller is waiting by
    // then).
    bool requestPending()
    {
        return selftest::waitUntil([&] { return handshake->hasDataToWrite(); });
    }
    ResourceResult result()
    {
        // The limit makes a caller that is never woken show up as a failed assertion at this
        // point.
        CPPUNIT_ASSERT(outcome.wait_for(std::chrono::seconds(20)) == std::future_status::ready);
        // get empties the future and gives up the shared state, so result can be called once per
        // start. The tests that expect a reference count of 1 do so after this call, when the
        // caller thread's references are due to be gone.
        return outcome.get();
    }

    Common::SmartPtr<ZERB::Config> config;
    Common::SmartPtr<FakeChannel> channel;
    Common::SmartPtr<RecordingFactory> factory;
    Common::SmartPtr<ActiveConnectionHandshake> handshake;
    // Declared last and therefore destroyed first: the destructor of a future from std::async
    // waits until the call has returned.
    std::future<ResourceResult> outcome;
};

} // namespace

// Every test makes its own Attempt, so the tests share no state and can run in any order.
class ActiveConnectionHandshakeTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(ActiveConnectionHandshakeTest);
    CPPUNIT_TEST(testResultInstallsTheConnectionBeforeTheCallerWakes);
    CPPUNIT_TEST(testBytesBehindTheAnswerReachTheInstalledConnection);
    CPPUNIT_TEST(testAnswersOtherThanResultComeBackAsTheyAre);
    CPPUNIT_TEST(testSilentPeerTimesOutAfterTheConfiguredTimeAndALateResultChangesNothing);
    CPPUNIT_TEST(testFirstOutcomeWins);
    CPPUNIT_TEST(testChannelClosedBeforeTheCallEndsItAtOnce);
    CPPUNIT_TEST(testFactoryFailureWakesTheCallerWithItsText);
    CPPUNIT_TEST_SUITE_END();

public:
    void testResultInstallsTheConnectionBeforeTheCallerWakes()
    {
        Attempt attempt(15000);
        attempt.start(5000);
        CPPUNIT_ASSERT(attempt.requestPending());
        // The outgoing text must be exactly the request for the name and the encodings that start
        // passes.
        CPPUNIT_ASSERT_EQUAL(HandshakeMessage::request("/res", {"binary", "json"}), attempt.channel->flush());
        attempt.channel->deliver(HandshakeMessage::answer(ResourceResult(0, "json", 0)));
        const ResourceResult result = attempt.result();
        CPPUNIT_ASSERT_EQUAL(int32_t(0), result.code);
        CPPUNIT_ASSERT_EQUAL(std::string("json"), result.text);
        const auto calls = attempt.factory->calls();
        CPPUNIT_ASSERT_EQUAL(size_t(1), calls.size());
        // Not passive, because this is the connecting side.
        CPPUNIT_ASSERT(!calls[0].passive);
        CPPUNIT_ASSERT_EQUAL(std::string("json"), calls[0].encoding);
        CPPUNIT_ASSERT_EQUAL(std::string("/res"), calls[0].name);
        // The new connection has taken the handshake's place as the channel's handler.
        CPPUNIT_ASSERT(attempt.channel->getChannelHandler() ==
                       static_cast<net::IChannelHandler*>(attempt.factory->made().get()));
        // The handshake holds neither the channel nor the factory any more.
        CPPUNIT_ASSERT_EQUAL(int32_t(1), attempt.channel->getRefCnt());
        CPPUNIT_ASSERT_EQUAL(int32_t(1), attempt.factory->getRefCnt());
    }

    // A gateway relays a waiting client's first request as soon as the program that registered back
    // has its answer: the request can share the answer's read, whole or in part.
    void testBytesBehindTheAnswerReachTheInstalledConnection()
    {
        const std::string answer = HandshakeMessage::answer(ResourceResult(0, "binary", 0));
        // The length is given because the text begins with zero bytes, at which a plain C string
        // would end. Four escaped bytes and 13 characters make 17.
        const std::string packet("\x00\x00\x00\x0c{first packet", 17);
        // A chunk of 512 is meant to bring answer and packet in one read. The second size puts the
        // first 3 packet bytes into the answer's read and leaves the other 14 for the next.
        for (const int chunk : {512, static_cast<int>(answer.size()) + 3})
        {
            Attempt attempt(15000);
            attempt.start(5000);
            CPPUNIT_ASSERT(attempt.requestPending());
            attempt.channel->flush();
            // Every byte has to be taken, those of the answer and the 17 behind it.
            CPPUNIT_ASSERT_EQUAL(answer.size() + packet.size(), attempt.channel->deliver(answer + packet, chunk));
            CPPUNIT_ASSERT_EQUAL(int32_t(0), attempt.result().code);
            const auto* connection = dynamic_cast<FakeConnection*>(attempt.factory->made().get());
            CPPUNIT_ASSERT(connection);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(std::to_string(chunk), packet, connection->received);
        }
    }

    void testAnswersOtherThanResultComeBackAsTheyAre()
    {
        // Codes 1 and -10 come back with their text and user code unchanged. A -9 is reported as
        // -10, with -9 as the user code. A request or provide in place of an answer gives -6. The
        // last text does contain a result, but its version 2.0 is refused with -7 first.
        const struct
        {
            std::string answer;
            int32_t code;
            const char* text;
            int32_t userCode;
        } cases[] = {
            {HandshakeMessage::answer(ResourceResult(1, "tcp://127.0.0.1:9/x", 0)), 1, "tcp://127.0.0.1:9/x", 0},
            {HandshakeMessage::answer(ResourceResult(-10, "No such thing", 404)), -10, "No such thing", 404},
            {HandshakeMessage::answer(ResourceResult(-9, "none of the encodings are allowed/available", 0)), -10,
             "none of the encodings are allowed/available", -9},
            {HandshakeMessage::request("/back", {"json"}), -6, "unexpected request", 0},
            {HandshakeMessage::provide("c", {"json"}, {}), -6, "unexpected provide", 0},
            {"{\"result\":{\"encoding\":\"json\"},\"zerb\":\"2.0\"}", -7, "Versions do not match", 0},
        };
        for (const auto& c : cases)
        {
            Attempt attempt(15000);
            attempt.start(5000);
            CPPUNIT_ASSERT(attempt.requestPending());
            attempt.channel->flush();
            // In pieces of 4 bytes no answer arrives whole, so the handshake has to collect the
            // text before it can judge it.
            attempt.channel->deliver(c.answer, 4);
            const ResourceResult result = attempt.result();
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.answer, c.code, result.code);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.answer, std::string(c.text), result.text);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.answer, c.userCode, result.userCode);
            // Without a success no connection may be made.
            CPPUNIT_ASSERT(attempt.factory->calls().empty());
            // The handler stays; the channel is the caller's to close, and only the
            // caller holds it.
            CPPUNIT_ASSERT(attempt.channel->getChannelHandler() ==
                           static_cast<net::IChannelHandler*>(attempt.handshake.get()));
            CPPUNIT_ASSERT_EQUAL(int32_t(1), attempt.channel->getRefCnt());
        }
    }

    void testSilentPeerTimesOutAfterTheConfiguredTimeAndALateResultChangesNothing()
    {
        Attempt attempt(300); // a time-out of 0 means this one
        // Taken before the caller starts, so the measured time includes the whole wait and cannot
        // fall below 300 ms by a late start of the clock.
        const auto started = std::chrono::steady_clock::now();
        attempt.start(0);
        const ResourceResult result = attempt.result();
        const auto waited = std::chrono::steady_clock::now() - started;
        CPPUNIT_ASSERT_EQUAL(int32_t(-2), result.code);
        CPPUNIT_ASSERT_EQUAL(std::string("timeout expired"), result.text);
        CPPUNIT_ASSERT(waited >= std::chrono::milliseconds(300));
        // Far above 300 ms, to leave room for a slow machine.
        CPPUNIT_ASSERT(waited < std::chrono::seconds(10));
        CPPUNIT_ASSERT_EQUAL(int32_t(1), attempt.channel->getRefCnt());

        // This answer would install a connection if the caller were still waiting; after the
        // time-out the factory must not be called.
        attempt.channel->deliver(HandshakeMessage::answer(ResourceResult(0, "json", 0)));
        CPPUNIT_ASSERT(attempt.factory->calls().empty());
        CPPUNIT_ASSERT(attempt.channel->getChannelHandler() ==
                       static_cast<net::IChannelHandler*>(attempt.handshake.get()));
    }

    void testFirstOutcomeWins()
    {
        // The peer answers and closes at once; however the caller is scheduled, it
        // gets the answer.
        Attempt attempt(15000);
        attempt.start(5000);
        CPPUNIT_ASSERT(attempt.requestPending());
        attempt.channel->flush();
        attempt.channel->deliver(HandshakeMessage::answer(ResourceResult(-10, "go away", 403)));
        attempt.channel->endByPeer();
        const ResourceResult result = attempt.result();
        // Had the close won, the code would be -4 with "socket closed", as in the next test.
        CPPUNIT_ASSERT_EQUAL(int32_t(-10), result.code);
        CPPUNIT_ASSERT_EQUAL(std::string("go away"), result.text);
        CPPUNIT_ASSERT_EQUAL(int32_t(403), result.userCode);
    }

    void testChannelClosedBeforeTheCallEndsItAtOnce()
    {
        Attempt attempt(15000);
        // The close comes before negotiateConnection is called, so the handshake has to remember
        // it and report it to the later call.
        attempt.channel->endByPeer();
        const auto started = std::chrono::steady_clock::now();
        attempt.start(10000);
        const ResourceResult result = attempt.result();
        // Half of the 10 seconds the call may wait, so a call that sat out its time-out would fail
        // here.
        CPPUNIT_ASSERT(std::chrono::steady_clock::now() - started < std::chrono::seconds(5));
        CPPUNIT_ASSERT_EQUAL(int32_t(-4), result.code);
        CPPUNIT_ASSERT_EQUAL(std::string("socket closed"), result.text);
        CPPUNIT_ASSERT_EQUAL(int32_t(1), attempt.channel->getRefCnt());
    }

    void testFactoryFailureWakesTheCallerWithItsText()
    {
        Attempt attempt(15000, RecordingFactory::Mode::Throw);
        attempt.start(5000);
        CPPUNIT_ASSERT(attempt.requestPending());
        attempt.channel->flush();
        // The factory fails while the test thread is delivering, but the error has to reach the
        // waiting thread: as code -1 with the factory's text, not as an exception out of deliver.
        attempt.channel->deliver(HandshakeMessage::answer(ResourceResult(0, "binary", 0)));
        const ResourceResult result = attempt.result();
        CPPUNIT_ASSERT_EQUAL(int32_t(-1), result.code);
        CPPUNIT_ASSERT_EQUAL(std::string("duplicate key"), result.text);
        // No connection was made, so the handshake is still the handler.
        CPPUNIT_ASSERT(attempt.channel->getChannelHandler() ==
                       static_cast<net::IChannelHandler*>(attempt.handshake.get()));
    }
};

SELFTEST_SUITE(ActiveConnectionHandshakeTest);
