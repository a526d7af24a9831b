#include "ChannelTestDoubles.h"
#include "TestSupport.h"

#include "Common/PlatformThread.h"
#include "Common/Time.h"
#include "net/Exception.h"
#include "net/IChannelServer.h"
#include "net/IOneShotTimer.h"
#include "net/URI.h"
#include "selftest/CapturingAppender.h"
#include "selftest/RunningReactor.h"
#include "selftest/SuiteRegistry.h"
#include "socketio/SelectReactor.h"
#include "socketio/Socket.h"
#include "tcp/TCPChannel.h"
#include "tcp/TCPChannelServer.h"
#include "tcp/TCPTransportProtocol.h"

#include <cppunit/extensions/HelperMacros.h>

#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using channeltest::loopbackURI;
using channeltest::portOf;
using channeltest::RecordingHandler;
using channeltest::TestAcceptor;
using channeltest::waitUntil;
using Common::SmartPtr;

namespace {

socketio::socket_t socketOf(net::IChannel* channel)
{
    return dynamic_cast<tcp::TCPChannel&>(*channel).getSocket();
}

// Receives one byte within the time-out: 1, 0 at end of stream, -1 on failure or time-out.
ssize_t receiveOne(int socket)
{
    if (!channeltest::waitReadable(socket))
        return -1;
    char byte;
    return ::recv(socket, &byte, 1, 0);
}

void setLinger(int socket, bool on)
{
    const struct linger value = {on ? 1 : 0, 0};
    setsockopt(socket, SOL_SOCKET, SO_LINGER, &value, sizeof(value));
}

// Reports hasDataToWrite as told.
class WantsToWrite : public net::IChannelHandler
{
public:
    std::atomic<bool> wants{false};
    bool hasDataToWrite() override { return wants; }
    void onRead(net::IReadDataStream*) override {}
    void onWrite(net::IWriteDataStream*) override {}
    void onClose() override {}
};

// Takes every descriptor the process may still open, under a soft limit lowered for the while,
// and gives them back when it goes.
class DescriptorsExhausted
{
public:
    DescriptorsExhausted()
    {
        getrlimit(RLIMIT_NOFILE, &m_saved);
        int highest = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
            highest = std::max(highest, std::atoi(entry.path().filename().c_str()));
        rlimit lowered = m_saved;
        lowered.rlim_cur = std::min<rlim_t>(m_saved.rlim_cur, highest + 32);
        setrlimit(RLIMIT_NOFILE, &lowered);
        for (int filler; (filler = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
            m_fillers.push_back(filler);
    }
    ~DescriptorsExhausted()
    {
        for (int filler : m_fillers)
            ::close(filler);
        setrlimit(RLIMIT_NOFILE, &m_saved);
    }
    DescriptorsExhausted(const DescriptorsExhausted&) = delete;
    DescriptorsExhausted& operator=(const DescriptorsExhausted&) = delete;

private:
    rlimit m_saved{};
    std::vector<int> m_fillers;
};

int64_t microseconds(const timeval& value)
{
    return int64_t(value.tv_sec) * 1000000 + value.tv_usec;
}

} // namespace

class TCPTransportTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(TCPTransportTest);
    CPPUNIT_TEST(testOpenedChannelNamesBothEnds);
    CPPUNIT_TEST(testPeerThatResetBeforeItsAcceptIsNamed);
    CPPUNIT_TEST(testPeerCloseCallsOnCloseOnce);
    CPPUNIT_TEST(testDefaultOnErrorReportsClose);
    CPPUNIT_TEST(testHalfClosedChannelWritesUntilItsHandlerEndsIt);
    CPPUNIT_TEST(testUnreadBytesAndEndShowBeforeTheyAreRead);
    CPPUNIT_TEST(testAcknowledgedRequestLetsThePeersNextWriteLeaveAtOnce);
    CPPUNIT_TEST(testWatchesWritingOnlyWhenHandlerHasData);
    CPPUNIT_TEST(testSendOnFullSocketReturnsZero);
    CPPUNIT_TEST(testGatheredSendKeepsOrderAndStopsWhenFull);
    CPPUNIT_TEST(testRefusingAcceptorClosesConnection);
    CPPUNIT_TEST(testAcceptedChannelsTakeTurnsOverTheReactors);
    CPPUNIT_TEST(testListenerEndsOnEventsOtherThanReading);
    CPPUNIT_TEST(testThrowingHandlerEndsOnlyItsChannel);
    CPPUNIT_TEST(testWriteToResetPeerFailsWithoutSignal);
    CPPUNIT_TEST(testHandlerReplacingItselfStaysAliveForTheCallback);
    CPPUNIT_TEST(testProxyOptionStillConnects);
    CPPUNIT_TEST(testAcceptedDescriptorAbove1023IsServed);
#if !defined(__SANITIZE_ADDRESS__)
    // The address and undefined-behaviour sanitizers' runtime needs descriptors of its own to check
    // the memory behind a pointer; with every one taken it reports type errors that are not there.
    // The other builds run this case.
    CPPUNIT_TEST(testOutOfDescriptorsBacksOffAndServesEstablishedChannels);
#endif
    CPPUNIT_TEST(testIdleChannelIsSweptButListenerStays);
    CPPUNIT_TEST(testAwaitedBytesReachTheReaderInOneRead);
    CPPUNIT_TEST(testPeerSendingAwaitedBytesSlowlyIsNotSwept);
    CPPUNIT_TEST(testConnectFailureReachesCaller);
    CPPUNIT_TEST_SUITE_END();

public:
    void setUp() override
    {
        m_reactor.start();
        m_transport = new tcp::TCPTransportProtocol(socketio::socket_options());
        m_acceptor = new TestAcceptor;
        m_server = m_transport->startChannelServer(m_reactor, "tcp://127.0.0.1:0", m_acceptor, nullptr);
        m_port = portOf(m_server->getLocalURI());
    }

    void tearDown() override
    {
        m_acceptor->closeAll();
        m_server->close();
        m_reactor.stop();
        m_server = nullptr;
        m_acceptor = nullptr;
        m_transport = nullptr;
    }

    void testOpenedChannelNamesBothEnds()
    {
        CPPUNIT_ASSERT_EQUAL("tcp://localhost:" + std::to_string(m_port), std::string(m_server->getLocalURI()));
        SmartPtr<RecordingHandler> handler(new RecordingHandler);
        SmartPtr<net::IChannel> channel(
            m_transport->openChannel(m_reactor, loopbackURI(m_port).c_str(), handler, nullptr));
        const net::URI local = net::URI::FromString(channel->getLocalURI());
        CPPUNIT_ASSERT_EQUAL(std::string("127.0.0.1"), local.getHost());
        CPPUNIT_ASSERT_EQUAL(loopbackURI(m_port), std::string(channel->getRemoteURI()));
        CPPUNIT_ASSERT_EQUAL(std::string(channel->getLocalURI()) + " <-> " + channel->getRemoteURI(),
                             std::string(channel->ToString()));
        CPPUNIT_ASSERT(channel->getChannelHandler() == handler.get());
        CPPUNIT_ASSERT(waitUntil([&] { return m_acceptor->acceptedCount() == 1; }));
        CPPUNIT_ASSERT_EQUAL(std::string(channel->getLocalURI()), std::string(m_acceptor->channel(0)->getRemoteURI()));

        channel->close();
        channel->close(); // the second close does nothing more
        CPPUNIT_ASSERT_EQUAL(socketio::socket_t(-1), socketOf(channel));
        CPPUNIT_ASSERT_EQUAL(0, handler->closes + handler->errors);
    }

    // An accepted channel names the peer that accept named: a client that sent its bytes and reset
    // the connection before the server took it on is named by its address and port all the same,
    // which the socket no longer tells then.
    void testPeerThatResetBeforeItsAcceptIsNamed()
    {
        // The reactor waits in a timer's callback while the clients come and go, and accepts them
        // afterwards.
        std::promise<void> release;
        const std::shared_future<void> released = release.get_future().share();
        const auto holding = std::make_shared<std::atomic<bool>>(false);
        const SmartPtr<net::IOneShotTimer> hold(net::IOneShotTimer::create(0, [holding, released] {
            *holding = true;
            released.wait_for(std::chrono::seconds(10));
        }));
        hold->start(m_reactor);
        CPPUNIT_ASSERT(waitUntil([&] { return holding->load(); }));
        std::vector<std::string> peers;
        for (int i = 0; i < 3; ++i)
        {
            const int client = channeltest::connectLoopback(m_port);
            sockaddr_in address{};
            socklen_t size = sizeof(address);
            ::getsockname(client, reinterpret_cast<sockaddr*>(&address), &size);
            peers.push_back(loopbackURI(ntohs(address.sin_port)));
            CPPUNIT_ASSERT(channeltest::sendAll(client, "{\"x\":"));
            setLinger(client, true);
            ::close(client);
        }
        release.set_value();
        CPPUNIT_ASSERT(waitUntil([&] { return m_acceptor->acceptedCount() == peers.size(); }));
        for (size_t i = 0; i < peers.size(); ++i)
            CPPUNIT_ASSERT_EQUAL(peers[i], std::string(m_acceptor->channel(i)->getRemoteURI()));
    }

    void testPeerCloseCallsOnCloseOnce()
    {
        const int client = channeltest::connectLoopback(m_port); // no linger: a graceful close
        CPPUNIT_ASSERT(waitUntil([&] { return m_acceptor->acceptedCount() == 1; }));
        SmartPtr<RecordingHandler> handler = m_acceptor->handler(0);
        CPPUNIT_ASSERT(channeltest::sendAll(client, "ping"));
        std::string echoed;
        CPPUNIT_ASSERT(channeltest::receiveExactly(client, echoed, 4));
        CPPUNIT_ASSERT_EQUAL(std::string("ping"), echoed);
        ::close(client);
        CPPUNIT_ASSERT(waitUntil([&] { return m_reactor->subscriberCount() == 1; }));
        CPPUNIT_ASSERT_EQUAL(1, handler->closes.load());
        CPPUNIT_ASSERT_EQUAL(0, handler->errors.load());
        SmartPtr<net::IChannel> channel = m_acceptor->channel(0);
        CPPUNIT_ASSERT_EQUAL(socketio::socket_t(-1), socketOf(channel));
        channel->close(); // after the peer's close: nothing more
        CPPUNIT_ASSERT_EQUAL(1, handler->closes.load());
    }

    void testDefaultOnErrorReportsClose()
    {
        m_acceptor->makeHandler = [] { return new RecordingHandler(RecordingHandler::Mode::Echo, true); };
        const int client = channeltest::connectLoopback(m_port);
        CPPUNIT_ASSERT(waitUntil([&] { return m_acceptor->acceptedCount() == 1; }));
        setLinger(client, true);
        ::close(client); // a reset: the look-ahead read fails
        SmartPtr<RecordingHandler> handler = m_acceptor->handler(0);
        CPPUNIT_ASSERT(waitUntil([&] { return handler->closes == 1; }));
        CPPUNIT_ASSERT(waitUntil([&] { return m_reactor->subscriberCount() == 1; }));
        CPPUNIT_ASSERT_EQUAL(1, handler->closes.load());
    }

    // A peer that ends its sending (shutdown for writing) still reads what the handler writes, as
    // long as the handler keeps the channel half-closed: the channel reads no more and does not spin
    // on the readable end, and the peer's reset, or the end of both directions, still ends it. A
    // handler that does not keep it, also one that takes it over afterwards, hears onClose.
    void testHalfClosedChannelWritesUntilItsHandlerEndsIt()
    {
        m_acceptor->makeHandler = [] {
            RecordingHandler* handler = new RecordingHandler(RecordingHandler::Mode::Echo);
            handler->onInputEndedHook = [](RecordingHandler&) { return true; };
            return handler;
        };
        const int client = channeltest::connectLoopback(m_port);
        CPPUNIT_ASSERT(waitUntil([&] { return m_acceptor->acceptedCount() == 1; }));
        const SmartPtr<RecordingHandler> handler = m_acceptor->handler(0);
        const SmartPtr<net::IChannel> channel = m_acceptor->channel(0);
        CPPUNIT_ASSERT(channeltest::sendAll(client, "ping"));
        CPPUNIT_ASSERT_EQUAL(0, ::shutdown(client, SHUT_WR));
        CPPUNIT_ASSERT(waitUntil([&] { return handler->inputEnds == 1; }));
        handler->write(channel->getWriteDataStream(), " and more");
        std::string received;
        CPPUNIT_ASSERT(channeltest::receiveExactly(client, received, 13));
        CPPUNIT_ASSERT_EQUAL(std::string("ping and more"), received);
        // The end of stream stays readable: the channel must not be woken for it again and again.
        const int reads = handler->reads;
        Common::PlatformThread::Sleep(200);
        CPPUNIT_ASSERT_EQUAL(reads, handler->reads.load());
        CPPUNIT_ASSERT_EQUAL(0, handler->closes + handler->errors);
        channel->closeGracefully();
        CPPUNIT_ASSERT_EQUAL(ssize_t(0), receiveOne(client));
        ::close(client);

        // The peer's reset ends a half-closed channel that writes nothing.
        const int resetting = channeltest::connectLoopback(m_port);
        CPPUNIT_ASSERT(waitUntil([&] { return m_acceptor->acceptedCount() == 2; }));
        const SmartPtr<RecordingHandler> resetHandler = m_acceptor->handler(1);
        CPPUNIT_ASSERT_EQUAL(0, ::shutdown(resetting, SHUT_WR));
        CPPUNIT_ASSERT(waitUntil([&] { return resetHandler->inputEnds == 1; }));
        setLinger(resetting, true);
        ::close(resetting);
        CPPUNIT_ASSERT(waitUntil([&] { return resetHandler->errors == 1; }));
        CPPUNIT_ASSERT_EQUAL(0, resetHandler->closes.load());

        // A handler that takes the half-closed channel over and does not keep it ends it.
        const SmartPtr<RecordingHandler> successor(new RecordingHandler);
        m_acceptor->makeHandler = [&] {
            RecordingHandler* handler = new RecordingHandler;
            handler->onInputEndedHook = [&](RecordingHandler&) {
                m_acceptor->channel(2)->setChannelHandler(successor);
                return true;
            };
            return handler;
        };
        const int handedOn = channeltest::connectLoopback(m_port);
        CPPUNIT_ASSERT(waitUntil([&] { return m_acceptor->acceptedCount() == 3; }));
        CPPUNIT_ASSERT_EQUAL(0, ::shutdown(handedOn, SHUT_WR));
        CPPUNIT_ASSERT(waitUntil([&] { return successor->closes == 1; }));
        CPPUNIT_ASSERT_EQUAL(1, successor->inputEnds.load());
        ::close(handedOn);
        CPPUNIT_ASSERT(waitUntil([&] { return m_reactor->subscriberCount() == 1; }));
    }

    // The end of the peer's sending shows as soon as it arrives, behind bytes nobody has read, and
    // no more once the channel is closed.
    // What the peer sent and its end show before they are read: the bytes (peekReceived, which
    // leaves them for recv) and the end behind them (peerEndedSending); nothing once closed.
    void testUnreadBytesAndEndShowBeforeTheyAreRead()
    {
        const int client = channeltest::connectLoopback(m_port);
        CPPUNIT_ASSERT(waitUntil([&] { return m_acceptor->acceptedCount() == 1; }));
        // A channel of its own on the client socket, never registered: nothing reads it.
        const SmartPtr<tcp::TCPChannel> channel(new tcp::TCPChannel(client));
        const SmartPtr<net::IChannel> accepted = m_acceptor->channel(0);
        char peeked[16] = {};
        CPPUNIT_ASSERT_EQUAL(0, channel->peekReceived(sizeof(peeked), peeked));
        CPPUNIT_ASSERT(!channel->peerEndedSending());
        m_acceptor->handler(0)->write(accepted->getWriteDataStream(), "unread");
        CPPUNIT_ASSERT(accepted->shutdownOutput());
        CPPUNIT_ASSERT(waitUntil([&] { return channel->peerEndedSending(); }));
        CPPUNIT_ASSERT_EQUAL(3, channel->peekReceived(3, peeked));
        CPPUNIT_ASSERT_EQUAL(6, channel->peekReceived(sizeof(peeked), peeked));
        CPPUNIT_ASSERT_EQUAL(std::string("unread"), std::string(peeked, 6));
        CPPUNIT_ASSERT_EQUAL(6, channel->recv(sizeof(peeked), peeked));
        channel->close();
        CPPUNIT_ASSERT(!channel->peerEndedSending());
        CPPUNIT_ASSERT_EQUAL(0, channel->peekReceived(sizeof(peeked), peeked));
    }

    // A peer that has had an answer once has its next small write held back by its system under
    // Nagle's rule until what it sent before is acknowledged, which the receiving system delays by
    // some 40 ms: acknowledgeReceived sends that acknowledgement at once, so the peer's next write
    // (a client's end right behind its request) leaves at once.
    void testAcknowledgedRequestLetsThePeersNextWriteLeaveAtOnce()
    {
        m_acceptor->makeHandler = [] { return new RecordingHandler(RecordingHandler::Mode::Collect); };
        const int client = channeltest::connectLoopback(m_port);
        CPPUNIT_ASSERT(waitUntil([&] { return m_acceptor->acceptedCount() == 1; }));
        const SmartPtr<net::IChannel> accepted = m_acceptor->channel(0);
        const SmartPtr<RecordingHandler> handler = m_acceptor->handler(0);
        CPPUNIT_ASSERT(channeltest::sendAll(client, "hello"));
        CPPUNIT_ASSERT(waitUntil([&] { return handler->received() == "hello"; }));
        handler->write(accepted->getWriteDataStream(), "answer");
        std::string answer;
        CPPUNIT_ASSERT(channeltest::receiveExactly(client, answer, 6));
        CPPUNIT_ASSERT(channeltest::sendAll(client, "request"));
        CPPUNIT_ASSERT(waitUntil([&] { return handler->received() == "hellorequest"; }));
        accepted->acknowledgeReceived();
        CPPUNIT_ASSERT(channeltest::sendAll(client, "end"));
        // Nothing of it waits in the client's system for an acknowledgement.
        int unsent = -1;
        CPPUNIT_ASSERT_EQUAL(0, ::ioctl(client, SIOCOUTQNSD, &unsent));
        CPPUNIT_ASSERT_EQUAL(0, unsent);
        CPPUNIT_ASSERT(waitUntil([&] { return handler->received() == "hellorequestend"; }));
        ::close(client);
    }

    void testWatchesWritingOnlyWhenHandlerHasData()
    {
        const int client = channeltest::connectLoopback(m_port);
        CPPUNIT_ASSERT(waitUntil([&] { return m_acceptor->acceptedCount() == 1; }));
        // A channel of its own on the client socket, never registered.
        SmartPtr<tcp::TCPChannel> channel(new tcp::TCPChannel(client));
        CPPUNIT_ASSERT_EQUAL(socketio::EventMask(socketio::EventRead), channel->interestingEvents());
        SmartPtr<WantsToWrite> handler(new WantsToWrite);
        channel->setChannelHandler(handler);
        CPPUNIT_ASSERT_EQUAL(socketio::EventMask(socketio::EventRead), channel->interestingEvents());
        handler->wants = true;
        CPPUNIT_ASSERT_EQUAL(socketio::EventMask(socketio::EventRead | socketio::EventWrite),
                             channel->interestingEvents());
        channel->setChannelHandler(nullptr);
        CPPUNIT_ASSERT_EQUAL(socketio::EventMask(socketio::EventRead), channel->interestingEvents());
    }

    // A channel with 4 KiB socket buffers to a plain socket (its descriptor returned in peer, for
    // the caller to own) that reads only when the test does.
    SmartPtr<net::IChannel> openWithSmallBuffers(socketio::socket_t& peer)
    {
        net::SocketOptions small;
        small.sendBufferSize = 4096;
        small.receiveBufferSize = 4096;
        socketio::socket_options options(small);
        SmartPtr<tcp::TCPTransportProtocol> transport(new tcp::TCPTransportProtocol(options));
        socketio::SocketHandle listener(socketio::SocketListen(net::URI::FromString("tcp://127.0.0.1:0"), options));
        SmartPtr<net::IChannelHandler> handler(new RecordingHandler);
        SmartPtr<net::IChannel> channel(transport->openChannel(
            m_reactor, loopbackURI(channeltest::localPort(listener.get())).c_str(), handler, nullptr));
        net::URI address;
        socketio::SocketHandle accepted(socketio::SocketAccept(listener.get(), address));
        peer = accepted.release();
        return channel;
    }

    void testSendOnFullSocketReturnsZero()
    {
        socketio::socket_t descriptor = -1;
        SmartPtr<net::IChannel> channel = openWithSmallBuffers(descriptor);
        socketio::SocketHandle silent(descriptor); // never reads

        selftest::LogCapture capture("trellon.tcp.TCPChannel");
        const std::string block(65536, 'x');
        int result = 1;
        for (int i = 0; i < 10000 && result > 0; ++i)
            result = channel->getWriteDataStream()->send(int(block.size()), block.data());
        CPPUNIT_ASSERT_EQUAL(0, result);
        CPPUNIT_ASSERT(capture.count(log4cxx::Level::getTrace(), "send: ==> EWOULDBLOCK ") >= 1);
        CPPUNIT_ASSERT_EQUAL(size_t(0), capture.count(log4cxx::Level::getError()));
        channel->close();
    }

    void testGatheredSendKeepsOrderAndStopsWhenFull()
    {
        socketio::socket_t descriptor = -1;
        SmartPtr<net::IChannel> channel = openWithSmallBuffers(descriptor);
        socketio::SocketHandle reader(descriptor);
        net::IWriteDataStream* stream = channel->getWriteDataStream();

        const net::IWriteDataStream::Piece pieces[] = {{"ab", 2}, {"", 0}, {"cdef", 4}};
        CPPUNIT_ASSERT_EQUAL(6, stream->sendGather(pieces, 3));
        char received[6] = {};
        size_t got = 0;
        for (int i = 0; i < 1000 && got < sizeof(received); ++i)
        {
            const ssize_t n = ::recv(reader.get(), received + got, sizeof(received) - got, 0);
            if (n > 0)
                got += size_t(n);
        }
        CPPUNIT_ASSERT_EQUAL(std::string("abcdef"), std::string(received, got));

        // The peer stops reading: a gather is taken in part, then refused.
        const std::string block(65536, 'x');
        const net::IWriteDataStream::Piece large[] = {{block.data(), 65536}, {block.data(), 65536}};
        int result = stream->sendGather(large, 2);
        CPPUNIT_ASSERT(result > 0 && result < 2 * 65536);
        for (int i = 0; i < 10000 && result > 0; ++i)
            result = stream->sendGather(large, 2);
        CPPUNIT_ASSERT_EQUAL(0, result);
        channel->close();
    }

    void testRefusingAcceptorClosesConnection()
    {
        std::atomic<int> asked(0);
        m_acceptor->makeHandler = [&]() -> RecordingHandler* {
            ++asked;
            return nullptr;
        };
        for (int attempt = 1; attempt <= 2; ++attempt)
        {
            const int client = channeltest::connectLoopback(m_port);
            CPPUNIT_ASSERT(client >= 0);
            CPPUNIT_ASSERT(receiveOne(client) <= 0);
            CPPUNIT_ASSERT_EQUAL(attempt, asked.load());
            ::close(client);
        }
        CPPUNIT_ASSERT_EQUAL(size_t(1), m_reactor->subscriberCount()); // only the server
    }

    // A listener whose reactor spreads its accepted channels hands them to its reactor and the
    // helper in turn: each is driven by that home, where its handler reads from the first byte on.
    // The listener's loop waits for no other reactor: while the helper's loop is held up, the
    // channel handed to it waits there, and the next one, its listener's own, is served.
    void testAcceptedChannelsTakeTurnsOverTheReactors()
    {
        selftest::BasicRunningReactor<socketio::SelectReactor> helper;
        helper.start();
        m_reactor->spreadAcceptedOver({SmartPtr<net::IReactor>(helper.get())});
        std::mutex lock;
        std::map<const RecordingHandler*, const socketio::SelectReactor*> readOn; // under lock
        m_acceptor->makeHandler = [&] {
            auto* handler = new RecordingHandler(RecordingHandler::Mode::Echo);
            handler->onReadHook = [&](RecordingHandler& self) {
                std::lock_guard<std::mutex> guard(lock);
                readOn[&self] = helper->isLoopThread()      ? helper.get()
                                : m_reactor->isLoopThread() ? m_reactor.get()
                                                            : nullptr;
            };
            return handler;
        };
        std::vector<int> clients;
        const auto echoed = [&](int client) {
            const char byte = 'x';
            return ::send(client, &byte, 1, MSG_NOSIGNAL) == 1 && receiveOne(client) == 1;
        };

        clients.push_back(channeltest::connectLoopback(m_port));
        CPPUNIT_ASSERT(echoed(clients.back()));
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::atomic<bool> holding(false);
        const SmartPtr<net::IOneShotTimer> hold(net::IOneShotTimer::create(0, [&holding, released] {
            holding = true;
            released.wait();
        }));
        hold->start(helper);
        CPPUNIT_ASSERT(waitUntil([&] { return holding.load(); }));
        clients.push_back(channeltest::connectLoopback(m_port));
        CPPUNIT_ASSERT(waitUntil([&] { return m_acceptor->acceptedCount() == 2; }));
        clients.push_back(channeltest::connectLoopback(m_port));
        const bool servedMeanwhile = echoed(clients.back());
        release.set_value();
        CPPUNIT_ASSERT(servedMeanwhile);
        CPPUNIT_ASSERT(echoed(clients[1]));
        clients.push_back(channeltest::connectLoopback(m_port));
        CPPUNIT_ASSERT(echoed(clients.back()));

        CPPUNIT_ASSERT_EQUAL(clients.size(), m_acceptor->acceptedCount());
        for (size_t index = 0; index < clients.size(); ++index)
        {
            const socketio::SelectReactor* home = index % 2 == 0 ? m_reactor.get() : helper.get();
            CPPUNIT_ASSERT(m_acceptor->channel(index)->drivenBy().get() == home);
            std::lock_guard<std::mutex> guard(lock);
            CPPUNIT_ASSERT(readOn[m_acceptor->handler(index).get()] == home);
        }
        for (const int client : clients)
            ::close(client);
        m_acceptor->closeAll();
        m_reactor->spreadAcceptedOver({});
    }

    void testListenerEndsOnEventsOtherThanReading()
    {
        selftest::LogCapture capture("trellon.tcp.TCPChannelServer", log4cxx::Level::getWarn());
        const socketio::socket_options options;
        SmartPtr<tcp::TCPChannelServer> server(new tcp::TCPChannelServer(
            socketio::SocketListen(net::URI::FromString("tcp://127.0.0.1:0"), options), m_acceptor));
        // false makes the reactor close the listening socket and drop the server.
        CPPUNIT_ASSERT(!server->onEvents(socketio::EventWrite, socketio::SelectReactor::now()));
        CPPUNIT_ASSERT_EQUAL(size_t(1), capture.count(log4cxx::Level::getWarn(), "unexpected event ..."));
        CPPUNIT_ASSERT_EQUAL(size_t(0), m_acceptor->acceptedCount());
        server->close();
    }

    void testThrowingHandlerEndsOnlyItsChannel()
    {
        selftest::LogCapture capture("trellon.tcp.TCPChannel", log4cxx::Level::getError());
        m_acceptor->makeHandler = [] {
            RecordingHandler* handler = new RecordingHandler;
            handler->onReadHook = [](RecordingHandler&) { throw std::runtime_error("handler bug"); };
            return handler;
        };
        const int doomed = channeltest::connectLoopback(m_port);
        CPPUNIT_ASSERT(waitUntil([&] { return m_acceptor->acceptedCount() == 1; }));
        m_acceptor->makeHandler = [] { return new RecordingHandler(RecordingHandler::Mode::Echo); };
        const int healthy = channeltest::connectLoopback(m_port);
        CPPUNIT_ASSERT(waitUntil([&] { return m_acceptor->acceptedCount() == 2; }));

        CPPUNIT_ASSERT(channeltest::sendAll(doomed, "x"));
        CPPUNIT_ASSERT(receiveOne(doomed) <= 0); // its channel was closed
        SmartPtr<RecordingHandler> failed = m_acceptor->handler(0);
        CPPUNIT_ASSERT(waitUntil([&] { return failed->errors == 1; }));
        CPPUNIT_ASSERT_EQUAL(0, failed->closes.load());
        CPPUNIT_ASSERT_EQUAL(size_t(1), capture.count(log4cxx::Level::getError(), "handler bug"));

        CPPUNIT_ASSERT(channeltest::sendAll(healthy, "still here"));
        std::string echoed;
        CPPUNIT_ASSERT(channeltest::receiveExactly(healthy, echoed, 10));
        CPPUNIT_ASSERT_EQUAL(std::string("still here"), echoed);
        CPPUNIT_ASSERT_EQUAL(1, failed->errors.load());
        ::close(doomed);
        ::close(healthy);
    }

    // The default action of SIGPIPE ends the process: this test only survives without it.
    void testWriteToResetPeerFailsWithoutSignal()
    {
        socketio::socket_options options;
        socketio::SocketHandle listener(socketio::SocketListen(net::URI::FromString("tcp://127.0.0.1:0"), options));
        const int client = channeltest::connectLoopback(channeltest::localPort(listener.get()));
        net::URI peer;
        SmartPtr<tcp::TCPChannel> channel(new tcp::TCPChannel(socketio::SocketAccept(listener.get(), peer)));
        setLinger(client, true);
        ::close(client);

        selftest::LogCapture capture("trellon.tcp.TCPChannel", log4cxx::Level::getDebug());
        CPPUNIT_ASSERT_EQUAL(-1, channeltest::sendWithFatalSigpipe(*channel, 200));
        // A peer that has gone is an ordinary end, not an error of the channel's.
        CPPUNIT_ASSERT_EQUAL_MESSAGE(capture.lastLines(3), std::size_t(1),
                                     capture.count(log4cxx::Level::getDebug(), "send failed with error code '"));
        CPPUNIT_ASSERT_EQUAL(std::size_t(0), capture.count(log4cxx::Level::getError()));
    }

    void testHandlerReplacingItselfStaysAliveForTheCallback()
    {
        SmartPtr<RecordingHandler> replacement(new RecordingHandler);
        std::atomic<int> countAfterReplacing(-1);
        m_acceptor->makeHandler = [&] {
            RecordingHandler* first = new RecordingHandler;
            first->onReadHook = [&](RecordingHandler& self) {
                m_acceptor->channel(0)->setChannelHandler(replacement);
                countAfterReplacing = self.getRefCnt(); // the acceptor's and the callback's
            };
            return first;
        };
        const int client = channeltest::connectLoopback(m_port);
        CPPUNIT_ASSERT(waitUntil([&] { return m_acceptor->acceptedCount() == 1; }));
        CPPUNIT_ASSERT(channeltest::sendAll(client, "a"));
        CPPUNIT_ASSERT(waitUntil([&] { return countAfterReplacing >= 0; }));
        CPPUNIT_ASSERT_EQUAL(2, countAfterReplacing.load());
        // Once the callback has returned: the acceptor's reference and the one handler(0) returns.
        CPPUNIT_ASSERT(waitUntil([&] { return m_acceptor->handler(0)->getRefCnt() == 2; }));
        CPPUNIT_ASSERT(channeltest::sendAll(client, "b"));
        CPPUNIT_ASSERT(waitUntil([&] { return replacement->received() == "b"; }));
        CPPUNIT_ASSERT_EQUAL(std::string("a"), m_acceptor->handler(0)->received());
        m_acceptor->closeAll(); // no callback may outlive the locals its hook refers to
        ::close(client);
    }

    void testProxyOptionStillConnects()
    {
        const struct
        {
            const char* options;
            size_t proxyLines;
        } cases[] = {{"EnableProxy=true", 1}, {"EnableProxy=True", 0}, {nullptr, 0}};
        for (const auto& c : cases)
        {
            selftest::LogCapture capture("trellon.socketio.ProxySocketConnect");
            SmartPtr<RecordingHandler> handler(new RecordingHandler);
            SmartPtr<net::IChannel> channel(
                m_transport->openChannel(m_reactor, loopbackURI(m_port).c_str(), handler, c.options));
            CPPUNIT_ASSERT_EQUAL(c.proxyLines, capture.count(log4cxx::Level::getInfo(), "Connecting directly"));
            channel->close();
        }
    }

    void testAcceptedDescriptorAbove1023IsServed()
    {
        const channeltest::HighDescriptors limit;
        // Occupies every free descriptor up to 1100, so the accepted one lies above them.
        const int spare = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        std::vector<int> fillers;
        for (int filler; fillers.size() < 1100 && (filler = fcntl(spare, F_DUPFD_CLOEXEC, 0)) >= 0 && filler < 1100;)
            fillers.push_back(filler);
        const int client = channeltest::connectLoopback(m_port);
        CPPUNIT_ASSERT(waitUntil([&] { return m_acceptor->acceptedCount() == 1; }));
        CPPUNIT_ASSERT(socketOf(m_acceptor->channel(0)) > 1023);
        std::string echoed;
        CPPUNIT_ASSERT(channeltest::sendAll(client, "ping"));
        const bool received = channeltest::receiveExactly(client, echoed, 4);
        for (int filler : fillers)
            ::close(filler);
        ::close(spare);
        CPPUNIT_ASSERT(client > 1023);
        CPPUNIT_ASSERT(received);
        CPPUNIT_ASSERT_EQUAL(std::string("ping"), echoed);
        m_acceptor->closeAll();
        ::close(client);
    }

    // Out of descriptors, the pending connection stays queued and the listening socket readable: the
    // server must neither spin on it nor log each failed accept, must go on serving the channels it
    // has, and must take the connection once a descriptor is free again.
    void testOutOfDescriptorsBacksOffAndServesEstablishedChannels()
    {
        const int established = channeltest::connectLoopback(m_port);
        CPPUNIT_ASSERT(waitUntil([&] { return m_acceptor->acceptedCount() == 1; }));
        const int pending = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(m_port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        selftest::LogCapture capture("trellon.tcp.TCPChannelServer", log4cxx::Level::getWarn());
        rusage before{};
        rusage after{};
        std::string echoed;
        {
            const DescriptorsExhausted exhausted;
            CPPUNIT_ASSERT_EQUAL(0, ::connect(pending, reinterpret_cast<const sockaddr*>(&address), sizeof address));
            getrusage(RUSAGE_SELF, &before);
            const Common::Time start = Common::Time::Now();
            // Several pauses and the WARN interval pass; the established channel is served meanwhile.
            Common::PlatformThread::Sleep(700);
            CPPUNIT_ASSERT(channeltest::sendAll(established, "ping"));
            CPPUNIT_ASSERT(channeltest::receiveExactly(established, echoed, 4));
            Common::PlatformThread::Sleep(800);
            getrusage(RUSAGE_SELF, &after);
            const int64_t wallUs = (Common::Time::Now() - start).InMicroseconds();
            const int64_t cpuUs = microseconds(after.ru_utime) + microseconds(after.ru_stime) -
                                  microseconds(before.ru_utime) - microseconds(before.ru_stime);
            CPPUNIT_ASSERT_MESSAGE(std::to_string(cpuUs) + " of " + std::to_string(wallUs), cpuUs * 5 < wallUs);
        }
        CPPUNIT_ASSERT_EQUAL(std::string("ping"), echoed);
        const size_t warnings = capture.count(log4cxx::Level::getWarn(), "onAccept on new socket failed");
        CPPUNIT_ASSERT_MESSAGE(std::to_string(warnings), warnings >= 1 && warnings <= 3);
        // The first line of the burst has no count; every later one says how many it stands for.
        CPPUNIT_ASSERT(capture.count(log4cxx::Level::getWarn(), "since the last line") == warnings - 1);
        // With descriptors free again the queued connection is taken.
        CPPUNIT_ASSERT(waitUntil([&] { return m_acceptor->acceptedCount() == 2; }));
        ::close(pending);
        ::close(established);
    }

    void testIdleChannelIsSweptButListenerStays()
    {
        const struct
        {
            bool linger;
            ssize_t clientRead;
        } cases[] = {{false, 0}, {true, -1}};
        for (const auto& c : cases)
        {
            SmartPtr<socketio::SelectReactor> reactor(new socketio::SelectReactor(40, 200, 20));
            reactor->startProcessing();
            net::SocketOptions options;
            options.linger = c.linger;
            SmartPtr<tcp::TCPTransportProtocol> transport(
                new tcp::TCPTransportProtocol(socketio::socket_options(options)));
            SmartPtr<TestAcceptor> acceptor(new TestAcceptor);
            SmartPtr<net::IChannelServer> server(
                transport->startChannelServer(reactor, "tcp://127.0.0.1:0", acceptor, ""));
            const uint16_t port = portOf(server->getLocalURI());
            // The sweep's line comes once a second: this case's opens one.
            Common::PlatformThread::Sleep(1100);
            selftest::LogCapture capture("trellon.socketio.SelectReactor", log4cxx::Level::getWarn());

            const int client = channeltest::connectLoopback(port);
            CPPUNIT_ASSERT(waitUntil([&] { return acceptor->acceptedCount() == 1; }));
            CPPUNIT_ASSERT(channeltest::waitReadable(client, 3000));
            char byte;
            errno = 0;
            CPPUNIT_ASSERT_EQUAL(c.clientRead, ::recv(client, &byte, 1, MSG_PEEK));
            SmartPtr<RecordingHandler> handler = acceptor->handler(0);
            CPPUNIT_ASSERT(waitUntil([&] { return handler->errors == 1; }));
            const std::string expected =
                "clearDeadSockets: subscriber to peer '127.0.0.1:" + std::to_string(channeltest::localPort(client)) +
                "' timed out and is being terminated";
            CPPUNIT_ASSERT_EQUAL(size_t(1), capture.count(log4cxx::Level::getWarn(), expected));
            ::close(client);

            Common::PlatformThread::Sleep(300);
            const int next = channeltest::connectLoopback(port);
            CPPUNIT_ASSERT(waitUntil([&] { return acceptor->acceptedCount() == 2; }));
            ::close(next);
            acceptor->closeAll();
            server->close();
            reactor->stopProcessing();
        }
    }

    // A client of the acceptor's server whose handler collects what it reads.
    static int connectCollecting(TestAcceptor& acceptor, uint16_t port)
    {
        acceptor.makeHandler = [] { return new RecordingHandler(RecordingHandler::Mode::Collect); };
        return channeltest::connectLoopback(port);
    }

    // Sends the client's first byte; once the handler has it, each of its reads ends by awaiting the
    // rest up to awaitUntil bytes.
    static SmartPtr<RecordingHandler> awaitAfterFirstByte(TestAcceptor& acceptor, int client, size_t awaitUntil)
    {
        CPPUNIT_ASSERT(client >= 0);
        CPPUNIT_ASSERT(waitUntil([&] { return acceptor.acceptedCount() == 1; }));
        SmartPtr<RecordingHandler> handler = acceptor.handler(0);
        handler->awaitUntil = awaitUntil;
        CPPUNIT_ASSERT(channeltest::sendAll(client, "a"));
        CPPUNIT_ASSERT(waitUntil([&] { return handler->receivedSize() == 1; }));
        return handler;
    }

    void testAwaitedBytesReachTheReaderInOneRead()
    {
        socketio::SocketHandle client(connectCollecting(*m_acceptor, m_port));
        SmartPtr<RecordingHandler> handler = awaitAfterFirstByte(*m_acceptor, client.get(), 8001);
        // Pieces with pauses between them, each of which a reader woken per arrival would see alone.
        for (int piece = 0; piece < 8; ++piece)
        {
            CPPUNIT_ASSERT(channeltest::sendAll(client.get(), std::string(1000, char('0' + piece))));
            Common::PlatformThread::Sleep(20);
        }
        CPPUNIT_ASSERT(waitUntil([&] { return handler->receivedSize() == 8001; }));
        // Awaiting nothing more, a single byte is read as it comes.
        CPPUNIT_ASSERT(channeltest::sendAll(client.get(), "z"));
        CPPUNIT_ASSERT(waitUntil([&] { return handler->receivedSize() == 8002; }));
        const std::vector<size_t> sizes = handler->readSizes();
        std::string shown;
        for (const size_t size : sizes)
            shown += std::to_string(size) + " ";
        CPPUNIT_ASSERT_MESSAGE(shown, sizes == std::vector<size_t>({1, 8000, 1}));

        // The mark the socket gets: at least one byte, at most the channel's ceiling.
        tcp::TCPChannel& channel = dynamic_cast<tcp::TCPChannel&>(*m_acceptor->channel(0));
        const struct
        {
            long awaited;
            int mark;
        } cases[] = {{5000, 5000}, {long(1) << 40, tcp::TCPChannel::kMaxAwaited}, {0, 1}, {-7, 1}, {2, 2}};
        for (const auto& c : cases)
        {
            channel.awaitBytes(c.awaited);
            int mark = 0;
            socklen_t size = sizeof mark;
            CPPUNIT_ASSERT_EQUAL(0, ::getsockopt(channel.getSocket(), SOL_SOCKET, SO_RCVLOWAT, &mark, &size));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(std::to_string(c.awaited), c.mark, mark);
        }
    }

    void testPeerSendingAwaitedBytesSlowlyIsNotSwept()
    {
        selftest::BasicRunningReactor<socketio::SelectReactor> reactor;
        reactor.start(20, 40, 200);
        SmartPtr<TestAcceptor> acceptor(new TestAcceptor);
        SmartPtr<net::IChannelServer> server(
            m_transport->startChannelServer(reactor, "tcp://127.0.0.1:0", acceptor, ""));
        socketio::SocketHandle client(connectCollecting(*acceptor, portOf(server->getLocalURI())));
        SmartPtr<RecordingHandler> handler = awaitAfterFirstByte(*acceptor, client.get(), 100001);
        // Three times the silence the sweep allows, in pieces far below what the reader awaits:
        // nobody is woken, yet the peer is not silent.
        for (int piece = 0; piece < 12; ++piece)
        {
            CPPUNIT_ASSERT(channeltest::sendAll(client.get(), std::string(100, 'x')));
            Common::PlatformThread::Sleep(50);
        }
        CPPUNIT_ASSERT_EQUAL(0, handler->errors.load());
        CPPUNIT_ASSERT_EQUAL(size_t(1), handler->receivedSize());
        // Once it stops, it is.
        CPPUNIT_ASSERT(waitUntil([&] { return handler->errors == 1; }));
        acceptor->closeAll();
        server->close();
    }

    void testConnectFailureReachesCaller()
    {
        const channeltest::RefusedPort refusing;
        const std::string uri = "tcp://admin:s3cret@127.0.0.1:" + std::to_string(refusing.number());
        selftest::LogCapture capture("trellon");
        SmartPtr<RecordingHandler> handler(new RecordingHandler);
        std::string text;
        try
        {
            m_transport->openChannel(m_reactor, uri.c_str(), handler, "PrivatePassword=hunter2;EnableProxy=false");
        }
        catch (const net::Exception& e)
        {
            text = e.what();
        }
        CPPUNIT_ASSERT_EQUAL(std::string("while connecting to ") + net::URI::FromString(uri).ToMaskedString(), text);
        CPPUNIT_ASSERT(capture.count("openChannel('tcp://admin:***@127.0.0.1:") == 1);
        CPPUNIT_ASSERT(capture.count("PrivatePassword=***;EnableProxy=false") == 1);
        CPPUNIT_ASSERT_EQUAL(size_t(0), capture.count("s3cret"));
        CPPUNIT_ASSERT_EQUAL(size_t(0), capture.count("hunter2"));
    }

private:
    selftest::BasicRunningReactor<socketio::SelectReactor> m_reactor;
    SmartPtr<tcp::TCPTransportProtocol> m_transport;
    SmartPtr<TestAcceptor> m_acceptor;
    SmartPtr<net::IChannelServer> m_server;
    uint16_t m_port = 0;
};

SELFTEST_SUITE(TCPTransportTest);
