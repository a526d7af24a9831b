// Calls between two sides over a real loopback TCP pair: each side with its own fake core, object
// registry, dispatcher pool and packet connection (and no connection store), through the generated
// test interface.
#include "DispatchTestSupport.h"
#include "FakeCore.h"
#include "PacketRoadSupport.h"

#include "BinaryEncoding/CRC16.h"
#include "BinaryEncoding/PacketProtocol.h"
#include "Common/SmartPtr.h"
#include "Common/Time.h"
#include "JsonEncoding/PacketProtocol.h"
#include "ZERB/IPacket.h"
#include "ZERB/IRemoteInvocationContext.h"
#include "ZERB/IRemoteRequest.h"
#include "ZERB/RemoteException.h"
#include "ZERB/RemoteNullPointerException.h"
#include "ZERB/TimeOutException.h"
#include "ZERB/UserException.h"
#include "ZERB/connection/Connection.h"
#include "ZERB/core/DispatchInfoHack.h"
#include "ZERB/core/PacketFactory.h"
#include "ZERB/core/RemoteObject.h"
#include "net/IChannel.h"
#include "selftest/CapturingAppender.h"
#include "selftest/RunningReactor.h"
#include "selftest/SuiteRegistry.h"
#include "zerbtest/TestEchoStub.h"

#include <cppunit/extensions/HelperMacros.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using Common::SmartPtr;
using roadtest::EchoServant;
using roadtest::LoopbackPair;
using roadtest::millisecondsSince;
using roadtest::waitUntil;
using zerbtest::ITestEcho;

namespace {

// A completion handler for calls made by hand, outside a generated stub; notes the invocation
// context it was completed in.
class ExpectNothing : public ZERB::ICompletionHandler
{
public:
    void complete(ZERB::IPacketExtractor&) override
    {
        completed = true;
        ZERB::IRemoteInvocationContext* context = ZERB::IRemoteInvocationContext::current();
        resultInContext = context && context->getPacketIn() && !context->getPacketOut();
    }
    bool completed = false;
    bool resultInContext = false;
};

} // namespace

class PacketRoadTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(PacketRoadTest);
    CPPUNIT_TEST(testWideTextReachesTheServantAndComesBack);
    CPPUNIT_TEST(testRecordsSequencesAndInOutArgumentsTravel);
    CPPUNIT_TEST(testLargeBlocksTravelIntactInBothEncodings);
    CPPUNIT_TEST(testFailuresReachTheCallerWithTheirKindCodeAndText);
    CPPUNIT_TEST(testCurrentContextIsTheCallsInsideAndNullOutside);
    CPPUNIT_TEST(testOneWayCallWithACallbackObjectCallsBack);
    CPPUNIT_TEST(testSlowServantTimesOutAndItsLateAnswerIsDropped);
    CPPUNIT_TEST(testLocalCloseAbandonsPendingCalls);
    CPPUNIT_TEST(testPeerCloseLeavesPendingCallsToTheirTimeOut);
    CPPUNIT_TEST(testUnknownPacketTypeIsLoggedAndTheNextCallSucceeds);
    CPPUNIT_TEST(testMalformedFrameClosesOnlyThatConnection);
    CPPUNIT_TEST(testWholeWriteAndManyCallersKeepPacketsWhole);
    CPPUNIT_TEST(testFlushingCloseWaitsOneSecondForAPeerThatDoesNotRead);
    CPPUNIT_TEST(testCallRunsOnTheThreadThatReadIt);
    CPPUNIT_TEST(testPeerTricklingALargeCallHoldsNoTurn);
    CPPUNIT_TEST(testBlockedServantsLeaveOtherChannelsServedAndNoCallIsLost);
    CPPUNIT_TEST(testLongServantDelaysAnotherChannelsCallByMillisecondsOnly);
    CPPUNIT_TEST_SUITE_END();

public:
    void setUp() override
    {
        m_pair.reset(new LoopbackPair());
        m_servant = new EchoServant();
        m_pair->server.registry->Register(m_servant.get(), __FILE__, __LINE__);
        m_echo = ITestEcho::narrow(SmartPtr<ZERB::IRemoteObject>(m_pair->remoteTo(m_servant->getLocalObjectId())));
    }

    void tearDown() override
    {
        m_servant->release();
        m_echo = nullptr;
        m_pair->server.registry->Unregister(m_servant.get());
        m_pair.reset();
        m_servant = nullptr;
    }

    void testWideTextReachesTheServantAndComesBack()
    {
        const std::wstring text = L"Gr\u00fc\u00dfe aus K\u00f6ln, \u65e5\u672c\u8a9e, \u20ac \U0001F600";
        CPPUNIT_ASSERT(m_echo->echo(text.c_str()) == text);
        CPPUNIT_ASSERT(m_servant->lastText() == text);
        CPPUNIT_ASSERT(m_echo->echo(L"") == L"");
        CPPUNIT_ASSERT(m_echo->getVersion() == ITestEcho::VersionString);
        m_echo->heartbeat();
    }

    void testLargeBlocksTravelIntactInBothEncodings()
    {
        // Large blocks leave a two-way call from the caller's vector, and a one-way call's from a
        // copy: the caller changes its vector as soon as the call returns, and the servant still
        // gets what was sent.
        const roadtest::ProtocolMaker json = [](ZERB::ICore* core) {
            return JsonEncoding::createPacketProtocol(core, "UTF8");
        };
        for (const bool binary : {true, false})
        {
            const std::string label = binary ? "binary" : "json";
            LoopbackPair pair(binary ? roadtest::ProtocolMaker() : json);
            const SmartPtr<EchoServant> servant(new EchoServant());
            pair.server.registry->Register(servant.get(), __FILE__, __LINE__);
            const SmartPtr<ITestEcho> echo =
                ITestEcho::narrow(SmartPtr<ZERB::IRemoteObject>(pair.remoteTo(servant->getLocalObjectId())));
            for (const size_t size : {size_t(0), size_t(65535), size_t(65536), size_t((1 << 20) + 7)})
            {
                std::vector<unsigned char> block(size);
                for (size_t i = 0; i < size; ++i)
                    block[i] = static_cast<unsigned char>(i * 29 + size);
                CPPUNIT_ASSERT_MESSAGE(label + " " + std::to_string(size), echo->bounce(block) == block);
            }
            std::vector<std::vector<unsigned char>> sent;
            std::vector<unsigned char> block((1 << 20) + 3);
            for (int call = 0; call < 4; ++call)
            {
                for (size_t i = 0; i < block.size(); ++i)
                    block[i] = static_cast<unsigned char>(i * 7 + static_cast<size_t>(call));
                sent.push_back(block);
                echo->keep(block);
                std::fill(block.begin(), block.end(), 0xEE);
            }
            CPPUNIT_ASSERT_MESSAGE(label,
                                   waitUntil([&] { return servant->keptBlocks().size() == sent.size(); }, 20000));
            // Dispatcher threads may run one-way calls in any order.
            std::vector<std::vector<unsigned char>> kept = servant->keptBlocks();
            std::sort(kept.begin(), kept.end());
            std::sort(sent.begin(), sent.end());
            CPPUNIT_ASSERT_MESSAGE(label, kept == sent);
            servant->release();
            pair.server.registry->Unregister(servant.get());
        }
    }

    void testRecordsSequencesAndInOutArgumentsTravel()
    {
        zerbtest::EchoPair pair;
        pair.number = 41;
        pair.text = L"\u00e9t\u00e9";
        ITestEcho* other = m_echo->swap(pair, nullptr);
        CPPUNIT_ASSERT(other == nullptr);
        CPPUNIT_ASSERT_EQUAL(42, pair.number);
        CPPUNIT_ASSERT(pair.text == L"\u00e9t\u00e9!");

        zerbtest::EchoBatch batch = roadtest::batchOfThree();
        long sum = 1000;
        CPPUNIT_ASSERT_EQUAL(3, m_echo->count(batch, sum));
        CPPUNIT_ASSERT_EQUAL(1023L, sum);
        batch.pairs.clear();
        CPPUNIT_ASSERT_EQUAL(0, m_echo->count(batch, sum));
    }

    void testFailuresReachTheCallerWithTheirKindCodeAndText()
    {
        const auto userError = roadtest::userErrorOf([&] { m_echo->fail(7, L"seven \u00e4"); });
        CPPUNIT_ASSERT_EQUAL(7, userError.first);
        CPPUNIT_ASSERT(userError.second == L"seven \u00e4");

        struct Case
        {
            const char* what;
            std::function<void()> call;
            const wchar_t* text;
            bool nullPointer;
        };
        SmartPtr<ITestEcho> missing(
            ITestEcho::narrow(SmartPtr<ZERB::IRemoteObject>(m_pair->remoteTo(m_servant->getLocalObjectId() + 100))));
        SmartPtr<ZERB::IRemoteObject> remote(m_pair->remoteTo(m_servant->getLocalObjectId()));
        const Case cases[] = {
            {"standard exception", [&] { m_echo->fail(0, L"plain failure"); }, L"plain failure", false},
            {"user error with code 0", [&] { m_echo->fail(-100, L"zero"); }, L"zero", false},
            {"object never activated", [&] { missing->echo(L"x"); }, L"object no longer exists", true},
            {"method id unknown to the interface",
             [&] {
                 ExpectNothing handler;
                 SmartPtr<ZERB::IRemoteRequest> request(remote->createRequest({42, "noSuchMethod"}, &handler, 0));
                 request->execute();
             },
             L"method does not exist", true},
        };
        for (const Case& c : cases)
        {
            try
            {
                c.call();
                CPPUNIT_FAIL(std::string(c.what) + ": nothing was raised");
            }
            catch (const ZERB::RemoteNullPointerException& e)
            {
                CPPUNIT_ASSERT_MESSAGE(c.what, c.nullPointer);
                CPPUNIT_ASSERT_MESSAGE(c.what, std::wstring(e.whatW()) == c.text);
            }
            catch (const ZERB::RemoteException& e)
            {
                CPPUNIT_ASSERT_MESSAGE(c.what, !c.nullPointer);
                CPPUNIT_ASSERT_MESSAGE(c.what, std::wstring(e.whatW()) == c.text);
            }
        }
        CPPUNIT_ASSERT(m_echo->echo(L"still here") == L"still here");
    }

    void testCurrentContextIsTheCallsInsideAndNullOutside()
    {
        CPPUNIT_ASSERT(ZERB::IRemoteInvocationContext::current() == nullptr);
        m_echo->echo(L"where am I");
        const EchoServant::Seen seen = m_servant->seen();
        CPPUNIT_ASSERT(seen.hadContext);
        CPPUNIT_ASSERT(seen.connection == static_cast<ZERB::IConnection*>(m_pair->serverConnection().get()));
        CPPUNIT_ASSERT(seen.hadAnswerPacket);
        CPPUNIT_ASSERT(ZERB::IRemoteInvocationContext::current() == nullptr);
        // Also after a servant raised.
        CPPUNIT_ASSERT_THROW(m_echo->fail(3, L"x"), ZERB::UserException);
        CPPUNIT_ASSERT(ZERB::IRemoteInvocationContext::current() == nullptr);
        m_echo->echo(L"again");
        CPPUNIT_ASSERT(m_servant->seen().hadContext);

        // While a caller reads a result, the result's context is current.
        ExpectNothing handler;
        SmartPtr<ZERB::IRemoteObject> remote(m_pair->remoteTo(m_servant->getLocalObjectId()));
        SmartPtr<ZERB::IRemoteRequest> request(
            remote->createRequest(zerbtest::TestEchoIds::Method::Info::heartbeat, &handler, 0));
        request->getPacketInserter().enterScope(zerbtest::TestEchoIds::Method::heartbeat::InArg::Names);
        request->getPacketInserter().leaveScope();
        request->execute();
        CPPUNIT_ASSERT(handler.completed && handler.resultInContext);
        CPPUNIT_ASSERT(ZERB::IRemoteInvocationContext::current() == nullptr);
    }

    void testOneWayCallWithACallbackObjectCallsBack()
    {
        SmartPtr<EchoServant> callback(new EchoServant());
        m_pair->client.registry->Register(callback.get(), __FILE__, __LINE__);
        m_echo->notify(callback.get(), L"call me back \u263a");
        CPPUNIT_ASSERT(waitUntil([&] { return callback->lastText() == L"call me back \u263a"; }, 5000));
        callback->release();
        m_pair->client.registry->Unregister(callback.get());
    }

    void testSlowServantTimesOutAndItsLateAnswerIsDropped()
    {
        m_pair->client.core->config().setInvocationTimeout(200);
        const Common::Time start = Common::Time::Now();
        try
        {
            m_echo->sleep(1000);
            CPPUNIT_FAIL("the slow call did not time out");
        }
        catch (const ZERB::TimeOutException& e)
        {
            CPPUNIT_ASSERT_EQUAL(std::string("invocation request timed out"), std::string(e.what()));
        }
        // The text says the time-out came before the answer; the ceiling only says it did not hang.
        const int64_t waited = millisecondsSince(start);
        CPPUNIT_ASSERT_MESSAGE(std::to_string(waited), waited >= 150 && waited < 10000);
        // The late answer finds no call waiting and changes nothing.
        m_servant->release();
        CPPUNIT_ASSERT(waitUntil([&] { return m_servant->sleepersDone() == 1; }, 5000));
        m_pair->client.core->config().setInvocationTimeout(5000);
        CPPUNIT_ASSERT(m_echo->echo(L"after") == L"after");
    }

    void testLocalCloseAbandonsPendingCalls()
    {
        std::vector<std::string> outcomes(3);
        std::vector<int64_t> waited(3);
        std::vector<std::thread> callers;
        for (size_t i = 0; i < 3; ++i)
        {
            callers.emplace_back([&, i] {
                const Common::Time start = Common::Time::Now();
                try
                {
                    m_echo->sleep(4000);
                    outcomes[i] = "answered";
                }
                catch (const ZERB::RemoteException& e)
                {
                    outcomes[i] = e.what();
                }
                catch (const std::exception& e)
                {
                    outcomes[i] = std::string("other: ") + e.what();
                }
                waited[i] = millisecondsSince(start);
            });
        }
        const bool allPending = waitUntil([&] { return m_servant->sleepers() == 3; }, 5000);
        // Three more calls pending on the same connection, whose handlers log the order they end in.
        std::vector<std::string> order;
        {
            SmartPtr<ZERB::PacketFactory> factory = ZERB::PacketFactory::of(*m_pair->clientConnection());
            for (const char* name : {"first", "second", "third"})
            {
                ZERB::PacketPtr unsent(factory->createRequestPacket(
                    m_servant->getLocalObjectId(), zerbtest::TestEchoIds::Method::Info::echo,
                    SmartPtr<dispatchtest::RecordingHandler>(new dispatchtest::RecordingHandler(name, order)).get()));
            }
        }
        m_pair->clientConnection()->close(false);
        const std::vector<std::string> abandoned = {"first abandoned", "second abandoned", "third abandoned"};
        CPPUNIT_ASSERT(order == abandoned);
        for (auto& caller : callers)
            caller.join();
        CPPUNIT_ASSERT(allPending);
        for (size_t i = 0; i < 3; ++i)
        {
            CPPUNIT_ASSERT_EQUAL(std::string("abandoned"), outcomes[i]);
            CPPUNIT_ASSERT_MESSAGE(std::to_string(waited[i]), waited[i] < 3000);
        }
        CPPUNIT_ASSERT(!m_pair->clientConnection()->isOpen());
        try
        {
            m_echo->echo(L"too late");
            CPPUNIT_FAIL("a call on a closed connection was made");
        }
        catch (const ZERB::TimeOutException& e)
        {
            CPPUNIT_ASSERT_EQUAL(std::string("Connection to remote object has been terminated"), std::string(e.what()));
        }
        // The peer sees the end of the stream.
        CPPUNIT_ASSERT(waitUntil([&] { return !m_pair->serverConnection()->isOpen(); }, 5000));
    }

    void testPeerCloseLeavesPendingCallsToTheirTimeOut()
    {
        m_pair->client.core->config().setInvocationTimeout(600);
        std::string outcome;
        int64_t waited = 0;
        std::thread caller([&] {
            const Common::Time start = Common::Time::Now();
            try
            {
                m_echo->sleep(4000);
                outcome = "answered";
            }
            catch (const std::exception& e)
            {
                outcome = e.what();
            }
            waited = millisecondsSince(start);
        });
        const bool pending = waitUntil([&] { return m_servant->sleepers() == 1; }, 5000);
        m_pair->serverConnection()->close(false);
        const bool seen = waitUntil([&] { return !m_pair->clientConnection()->isOpen(); }, 5000);
        caller.join();
        CPPUNIT_ASSERT(pending && seen);
        CPPUNIT_ASSERT_EQUAL(std::string("invocation request timed out"), outcome);
        CPPUNIT_ASSERT_MESSAGE(std::to_string(waited), waited >= 500 && waited < 20000);
    }

    void testUnknownPacketTypeIsLoggedAndTheNextCallSucceeds()
    {
        selftest::LogCapture capture("ZERB.Core.PacketHandler", log4cxx::Level::getError());
        SmartPtr<ZERB::Connection> client = m_pair->clientConnection();
        ZERB::PacketPtr packet(m_pair->client.protocol->createOutPacket(client.get()));
        ZERB::DispatchInfoHack header;
        header.type = static_cast<ZERB::DispatchInfoHack::Type>(0x10);
        header.insertHeader(packet->getPacketInserter());
        client->enqueue(std::move(packet));
        CPPUNIT_ASSERT(waitUntil(
            [&] { return capture.count(log4cxx::Level::getError(), "discarding packet of unknown type '\\16'") == 1; },
            5000));
        CPPUNIT_ASSERT(m_echo->echo(L"next") == L"next");
    }

    void testMalformedFrameClosesOnlyThatConnection()
    {
        selftest::LogCapture capture("ZERB.Core.Connection", log4cxx::Level::getError());
        SmartPtr<roadtest::RawClient> raw(m_pair->openRawClient());
        const std::string garbage(64, '\xff');
        CPPUNIT_ASSERT(waitUntil([&] { return m_pair->acceptedCount() == 2; }, 5000));
        raw->send(garbage);
        CPPUNIT_ASSERT(waitUntil([&] { return !m_pair->acceptedConnection(1)->isOpen(); }, 5000));
        CPPUNIT_ASSERT(waitUntil([&] { return raw->closed(); }, 5000));
        CPPUNIT_ASSERT_EQUAL(size_t(1), capture.count(log4cxx::Level::getError(), "failed due to exception"));
        CPPUNIT_ASSERT(m_pair->serverConnection()->isOpen());
        CPPUNIT_ASSERT(m_echo->echo(L"unharmed") == L"unharmed");
        raw->close();
    }

    void testWholeWriteAndManyCallersKeepPacketsWhole()
    {
        // Texts larger than a socket buffer make writes stop part-way, so queued packets must be
        // finished by the reactor in order while other threads write through.
        const std::wstring big(300000, L'\u00e5');
        std::atomic<int> good(0);
        std::vector<std::thread> callers;
        for (int t = 0; t < 4; ++t)
        {
            callers.emplace_back([&, t] {
                for (int i = 0; i < 5; ++i)
                {
                    const std::wstring text = std::to_wstring(t) + L":" + std::to_wstring(i) + big;
                    try
                    {
                        if (m_echo->echo(text.c_str()) == text)
                            ++good;
                    }
                    catch (const std::exception&)
                    {
                    }
                }
            });
        }
        for (auto& caller : callers)
            caller.join();
        CPPUNIT_ASSERT_EQUAL(20, good.load());
    }

    void testFlushingCloseWaitsOneSecondForAPeerThatDoesNotRead()
    {
        // The kernel's buffers on both sides must not take the 8 MiB that the connection queues.
        SmartPtr<roadtest::RawClient> raw(m_pair->openRawClient(16384));
        raw->stopReading();
        CPPUNIT_ASSERT(waitUntil([&] { return m_pair->acceptedCount() == 2; }, 5000));
        SmartPtr<ZERB::Connection> stalled = m_pair->acceptedConnection(1);
        const std::string megabyte(1 << 20, 'x');
        for (int i = 0; i < 8; ++i)
        {
            ZERB::PacketPtr packet(m_pair->server.protocol->createOutPacket(stalled.get()));
            packet->getPacketInserter().insertString(0, megabyte);
            stalled->enqueue(std::move(packet));
        }
        CPPUNIT_ASSERT(stalled->hasDataToWrite());
        selftest::LogCapture capture("ZERB.Core.Connection", log4cxx::Level::getWarn());
        const Common::Time start = Common::Time::Now();
        stalled->close(true);
        // A close that waited for the peer to read would never end: the ceiling says it did not hang.
        const int64_t waited = millisecondsSince(start);
        CPPUNIT_ASSERT_MESSAGE(std::to_string(waited), waited >= 900 && waited < 15000);
        CPPUNIT_ASSERT_EQUAL(size_t(1),
                             capture.count(log4cxx::Level::getWarn(), "packets that are still left in queue"));
        CPPUNIT_ASSERT(!stalled->isOpen());
        CPPUNIT_ASSERT(!stalled->hasDataToWrite());
        CPPUNIT_ASSERT_THROW(stalled->getPacketFactory(), ZERB::TimeOutException);
        // Handed to a closed connection, a packet is dropped unwritten.
        stalled->enqueue(ZERB::PacketPtr(m_pair->server.protocol->createOutPacket(stalled.get())));
        CPPUNIT_ASSERT(!stalled->hasDataToWrite());
        raw->close();
    }

    void testCallRunsOnTheThreadThatReadIt()
    {
        // The reactor's thread that read the call runs it: no dispatcher thread is woken for a
        // call that arrives alone. The caller is on a reactor of its own, as a peer is: a caller
        // that leads the server's loop while it waits refuses the offer, and a dispatcher thread
        // runs the call. A dispatcher thread still starting, or not yet back in its wait after the
        // call before, may find a call queued and a turn free and take it first: one of ten calls
        // in a row shows the road.
        selftest::RunningReactor callers;
        callers.start();
        SmartPtr<ZERB::Connection> connection = m_pair->openClientConnection(callers);
        SmartPtr<ITestEcho> echo = ITestEcho::narrow(
            SmartPtr<ZERB::IRemoteObject>(m_pair->remoteTo(m_servant->getLocalObjectId(), connection.get())));
        std::string threadName;
        for (int i = 0; i < 10 && threadName != "net.SelectReact"; ++i)
        {
            CPPUNIT_ASSERT(echo->echo(L"here") == L"here");
            threadName = m_servant->seen().threadName;
        }
        connection->close(false);
        CPPUNIT_ASSERT_EQUAL(std::string("net.SelectReact"), threadName);
    }

    void testPeerTricklingALargeCallHoldsNoTurn()
    {
        // A call whose body ends in 200000 bytes, more than half of them sent a piece at a time
        // and the rest never: the reactor's thread reads each piece and goes on serving others.
        const uint32_t body = 8 + 200000;
        const uint64_t count = 200000;
        std::string start(8 + 8, '\0');
        std::memcpy(&start[0], &body, 4);
        start[4] = 0;
        start[5] = 1;
        const uint16_t crc = BinaryEncoding::CRC16::compute(reinterpret_cast<const unsigned char*>(start.data()), 6, 0);
        std::memcpy(&start[6], &crc, 2);
        std::memcpy(&start[8], &count, 8);
        SmartPtr<roadtest::RawClient> raw(m_pair->openRawClient());
        CPPUNIT_ASSERT(waitUntil([&] { return m_pair->acceptedCount() == 2; }, 5000));
        raw->send(start);
        const std::string piece(8192, '\x5A');
        for (int i = 0; i < 15; ++i)
        {
            raw->send(piece);
            const Common::Time began = Common::Time::Now();
            CPPUNIT_ASSERT(m_echo->echo(L"served") == L"served");
            CPPUNIT_ASSERT((Common::Time::Now() - began).InMilliseconds() < 5000);
        }
        CPPUNIT_ASSERT(m_pair->acceptedConnection(1)->isOpen());
        raw->close();
    }

    void testBlockedServantsLeaveOtherChannelsServedAndNoCallIsLost()
    {
        // The server runs three dispatcher threads: at most three of its servants run at once,
        // whether on the reactor's threads that read their calls or on dispatcher threads.
        m_pair->client.core->config().setInvocationTimeout(60000);
        SmartPtr<ZERB::Connection> other = m_pair->openClientConnection();
        SmartPtr<ITestEcho> otherEcho =
            ITestEcho::narrow(SmartPtr<ZERB::IRemoteObject>(m_pair->remoteTo(m_servant->getLocalObjectId(), other)));
        // A servant of the client side, called by the server over the client's connection.
        SmartPtr<EchoServant> clientServant(new EchoServant());
        m_pair->client.registry->Register(clientServant.get(), __FILE__, __LINE__);
        SmartPtr<ITestEcho> back = ITestEcho::narrow(SmartPtr<ZERB::IRemoteObject>(
            m_pair->remoteTo(clientServant->getLocalObjectId(), m_pair->serverConnection().get())));
        std::atomic<int> answered(0);
        std::vector<std::thread> callers;
        const auto blockOne = [&] {
            callers.emplace_back([&] {
                try
                {
                    if (m_echo->sleep(30000) == 30000)
                        ++answered;
                }
                catch (const std::exception&)
                {
                }
            });
        };
        // Two servants block, each holding the thread that read its call or a dispatcher thread:
        // a call on another channel is still read, run and answered at once.
        for (int i = 0; i < 2; ++i)
        {
            blockOne();
            waitUntil([&] { return m_servant->sleepers() == i + 1; }, 5000);
        }
        const Common::Time start = Common::Time::Now();
        const bool otherAnswered = otherEcho->echo(L"meanwhile") == L"meanwhile";
        const int64_t waited = millisecondsSince(start);
        // Eight more: one takes the last turn, seven wait in the dispatch queue. Meanwhile the
        // server's own call gets its answer, which needs no turn.
        for (int i = 0; i < 8; ++i)
            blockOne();
        const bool queued =
            waitUntil([&] { return m_servant->sleepers() == 3 && m_pair->server.pool->waitingCalls() == 7; }, 10000);
        const bool answerArrived = back->echo(L"back") == L"back";
        const int runningWhileFull = m_servant->sleepers();
        // Released, the blocked calls end and the queued ones run, three at a time.
        m_servant->release();
        for (auto& caller : callers)
            caller.join();
        m_pair->client.core->config().setInvocationTimeout(5000);
        back = nullptr;
        m_pair->client.registry->Unregister(clientServant.get());
        CPPUNIT_ASSERT(otherAnswered);
        // A call that waited for a blocked servant would wait its 30 s.
        CPPUNIT_ASSERT_MESSAGE(std::to_string(waited), waited < 15000);
        CPPUNIT_ASSERT(queued);
        CPPUNIT_ASSERT(answerArrived);
        CPPUNIT_ASSERT_EQUAL(3, runningWhileFull);
        CPPUNIT_ASSERT_EQUAL(10, answered.load());
        CPPUNIT_ASSERT_EQUAL(10, m_servant->sleepersDone());
        CPPUNIT_ASSERT_EQUAL(3, m_servant->mostSleepers());
    }

    void testLongServantDelaysAnotherChannelsCallByMillisecondsOnly()
    {
        // The reactor's thread that read the long call runs it; another of its threads takes the
        // loop within about a millisecond, so a call on another channel is answered while the long
        // call still runs, not after it. A loaded machine may stall any one call for a while: one
        // round of three counts, and a call held behind the servant would come back after it in all
        // three.
        SmartPtr<ZERB::Connection> other = m_pair->openClientConnection();
        SmartPtr<ITestEcho> otherEcho =
            ITestEcho::narrow(SmartPtr<ZERB::IRemoteObject>(m_pair->remoteTo(m_servant->getLocalObjectId(), other)));
        CPPUNIT_ASSERT(otherEcho->echo(L"warm") == L"warm");
        const int kLongCallMs = 300;
        int answeredWhileRunning = 0;
        for (int i = 0; i < 3; ++i)
        {
            std::atomic<int> slept(0);
            std::thread caller([&] { slept = m_echo->sleep(kLongCallMs); });
            const bool running = waitUntil([&] { return m_servant->sleepers() == 1; }, 5000);
            const bool answered = otherEcho->echo(L"meanwhile") == L"meanwhile";
            // The servant counts itself out before its answer leaves.
            const bool stillRunning = m_servant->sleepers() == 1;
            caller.join();
            CPPUNIT_ASSERT(running);
            CPPUNIT_ASSERT(answered);
            CPPUNIT_ASSERT_EQUAL(kLongCallMs, slept.load());
            if (stillRunning)
                ++answeredWhileRunning;
        }
        CPPUNIT_ASSERT(answeredWhileRunning > 0);
    }

private:
    std::unique_ptr<LoopbackPair> m_pair;
    SmartPtr<EchoServant> m_servant;
    SmartPtr<ITestEcho> m_echo;
};

SELFTEST_SUITE(PacketRoadTest);
