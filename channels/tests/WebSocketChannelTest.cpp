#include "MockWebSocketServer.h"
#include "TestSupport.h"

#include "selftest/RunningReactor.h"
#include "selftest/SuiteRegistry.h"

#include "Common/SmartPtr.h"
#include "net/IChannelAcceptor.h"
#include "net/IChannelHandler.h"
#include "net/IChannelServer.h"
#include "net/IReadDataStream.h"
#include "net/IWriteDataStream.h"
#include "net/URI.h"
#include "socketio/SelectReactor.h"
#include "websocket/InternalException.h"
#include "websocket/WSChannel.h"
#include "websocket/WebSocketChannel.h"
#include "websocket/WebSocketTransportProtocol.h"

#include <cppunit/extensions/HelperMacros.h>
#include <cppunit/extensions/TestFactoryRegistry.h>
#include <log4cxx/logger.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace websocket {

namespace {

// The logger of the suite that runs at the moment; each suite names its own.
log4cxx::LoggerPtr& currentLogger()
{
    static log4cxx::LoggerPtr instance = log4cxx::Logger::getLogger("trellon.websocket.test.WebSocketChannelTest");
    return instance;
}

const log4cxx::LoggerPtr& logger()
{
    return currentLogger();
}

// Keeps the bytes of its latest read and tells when its channel has ended.
class MockChannelHandler : public net::IChannelHandler
{
public:
    bool hasDataToWrite() override { return false; }

    void onRead(net::IReadDataStream* stream) override
    {
        LOG4CXX_INFO(logger(), "MockChannelHandler.onRead");
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            char buffer[512];
            const int count = stream->recv(sizeof(buffer), buffer);
            m_received.assign(buffer, count > 0 ? static_cast<size_t>(count) : 0);
        }
        m_changed.notify_all();
    }

    void onWrite(net::IWriteDataStream*) override { LOG4CXX_INFO(logger(), "MockChannelHandler.onWrite"); }
    void onClose() override
    {
        LOG4CXX_INFO(logger(), "MockChannelHandler.onClose");
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_ended = true;
        }
        m_changed.notify_all();
    }
    void onError() override
    {
        LOG4CXX_INFO(logger(), "MockChannelHandler.onError");
        onClose();
    }

    bool awaitReceiveMessage(std::string& message, int timeoutMs)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return !m_received.empty(); }))
            return false;
        message = m_received;
        return true;
    }

    // Waits until the channel has reported its end (onClose or onError); false after timeoutMs.
    bool awaitEnd(int timeoutMs)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return m_ended; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_received;
    bool m_ended = false;
};

// Keeps every channel it is handed and gives each a new MockChannelHandler.
class MockChannelAcceptor : public net::IChannelAcceptor
{
public:
    net::IChannelHandler* accept(net::IChannel* channel) override
    {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_channels.push_back(Common::SmartPtr<net::IChannel>(channel));
        }
        m_changed.notify_all();
        return new MockChannelHandler();
    }

    bool awaitAccepted(size_t count, int timeoutMs)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                  [&] { return m_channels.size() >= count; });
    }

    void closeAll()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        for (const Common::SmartPtr<net::IChannel>& channel : m_channels)
            channel->close();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Common::SmartPtr<net::IChannel>> m_channels;
};

// Every wait is for an event and ends as soon as it comes; the bound only keeps a lost event from
// hanging the run, and is generous for a loaded machine.
const int kEventTimeoutMs = 10000;

} // namespace

// What both suites share: a running reactor and the test server on a loopback port of the
// system's choosing, and the frame of every case. A set-up that fails fails the case.
class MockServerSuite : public CppUnit::TestFixture
{
public:
    explicit MockServerSuite(const char* loggerName) : m_loggerName(loggerName) {}

    void setUp() override
    {
        currentLogger() = log4cxx::Logger::getLogger(m_loggerName);
        // Built aside and kept only once listening: a failure leaves nothing running.
        std::unique_ptr<MockWebSocketServer> server(new MockWebSocketServer());
        m_uri = server->startListening(0, "127.0.0.1");
        m_reactor.start();
        m_server = std::move(server);
    }

    void tearDown() override
    {
        // Also after a failed set-up (then without a server). The server goes whatever its stop
        // says: its destructor ends its loop and thread.
        const std::unique_ptr<MockWebSocketServer> server = std::move(m_server);
        m_reactor.stop();
        if (server)
            server->stopListening();
    }

protected:
    struct Case
    {
        Common::SmartPtr<WebSocketTransportProtocol> transport;
        Common::SmartPtr<MockChannelHandler> handler;
        Common::SmartPtr<net::IChannel> channel;
    };

    // The suite's road to a channel, and its channel's isAlive.
    virtual Common::SmartPtr<net::IChannel> open(Case& c, const char* uri) = 0;
    virtual bool isAlive(net::IChannel* channel) = 0;

    // The cases both suites run, each through its own road.
    void connectAndClose(const char* name)
    {
        runCase(name, [this](Case& c) {
            c.channel = open(c, m_uri.c_str());
            CPPUNIT_ASSERT_MESSAGE("open socket", m_server->awaitOpenCount(1, kEventTimeoutMs));
            c.channel->close();
            CPPUNIT_ASSERT_MESSAGE("closed socket", m_server->awaitCloseCount(1, kEventTimeoutMs));
        });
    }

    void connectCloseByServer(const char* name)
    {
        runCase(name, [this](Case& c) {
            c.channel = open(c, m_uri.c_str());
            CPPUNIT_ASSERT_MESSAGE("open socket", m_server->awaitOpenCount(1, kEventTimeoutMs));
            CPPUNIT_ASSERT(isAlive(c.channel.get()));
            m_server->closeConnections();
            CPPUNIT_ASSERT_MESSAGE("end reported", c.handler->awaitEnd(kEventTimeoutMs));
            CPPUNIT_ASSERT(!isAlive(c.channel.get()));
        });
    }

    // A loopback port where nobody listens: the open itself fails, and says where it tried.
    void connectRefused(const char* name)
    {
        runCase(name, [this](Case& c) {
            const channeltest::RefusedPort refusing;
            const std::string port = std::to_string(refusing.number());
            const std::string uri = "ws://127.0.0.1:" + port + "/";
            std::string failure;
            try
            {
                c.channel = open(c, uri.c_str());
            }
            catch (const InternalException& e)
            {
                failure = e.what();
            }
            CPPUNIT_ASSERT_MESSAGE("no channel to a refused port", !c.channel);
            CPPUNIT_ASSERT_MESSAGE(failure, failure.find("127.0.0.1:" + port) != std::string::npos);
        });
    }

    void sendMessage(const char* name)
    {
        runCase(name, [this](Case& c) {
            c.channel = open(c, m_uri.c_str());
            CPPUNIT_ASSERT_MESSAGE("open socket", m_server->awaitOpenCount(1, kEventTimeoutMs));
            const std::string text = "Hello World!";
            CPPUNIT_ASSERT_EQUAL(static_cast<int>(text.size()),
                                 c.channel->getWriteDataStream()->send(static_cast<int>(text.size()), text.data()));
            std::string received;
            CPPUNIT_ASSERT(m_server->awaitReceiveMessage(received, kEventTimeoutMs));
            CPPUNIT_ASSERT_EQUAL(text, received);
            c.channel->close();
        });
    }

    void recvMessage(const char* name)
    {
        runCase(name, [this](Case& c) {
            c.channel = open(c, m_uri.c_str());
            CPPUNIT_ASSERT_MESSAGE("open socket", m_server->awaitOpenCount(1, kEventTimeoutMs));
            m_server->sendMessage("Hello World!");
            std::string received;
            CPPUNIT_ASSERT(c.handler->awaitReceiveMessage(received, kEventTimeoutMs));
            CPPUNIT_ASSERT_EQUAL(std::string("Hello World!"), received);
            c.channel->close();
        });
    }

    // The frame of every case: its objects, and the channel closed however the case ends.
    template <class Body>
    void runCase(const char* name, Body body)
    {
        LOG4CXX_INFO(logger(), name);
        Case c;
        c.transport = new WebSocketTransportProtocol(socketio::socket_options());
        c.handler = new MockChannelHandler();
        try
        {
            body(c);
        }
        catch (...)
        {
            if (c.channel)
                c.channel->close();
            throw;
        }
    }

    const char* const m_loggerName;
    std::unique_ptr<MockWebSocketServer> m_server;
    selftest::BasicRunningReactor<socketio::SelectReactor> m_reactor;
    std::string m_uri;
};

// The socket-owning client channel through the "ws" transport's openChannel.
class WebSocketChannelTest : public MockServerSuite
{
    CPPUNIT_TEST_SUITE(WebSocketChannelTest);
    CPPUNIT_TEST(testConnectAndClose);
    CPPUNIT_TEST(testConnectCloseByServer);
    CPPUNIT_TEST(testConnectRefused);
    CPPUNIT_TEST(testSendMessage);
    CPPUNIT_TEST(testRecvMessage);
    CPPUNIT_TEST_SUITE_END();

public:
    WebSocketChannelTest() : MockServerSuite("trellon.websocket.test.WebSocketChannelTest") {}

    void testConnectAndClose() { connectAndClose("testConnectAndClose"); }
    void testConnectCloseByServer() { connectCloseByServer("testConnectCloseByServer"); }
    void testConnectRefused() { connectRefused("testConnectRefused"); }
    void testSendMessage() { sendMessage("testSendMessage"); }
    void testRecvMessage() { recvMessage("testRecvMessage"); }

private:
    Common::SmartPtr<net::IChannel> open(Case& c, const char* uri) override
    {
        return c.transport->openChannel(m_reactor.get(), uri, c.handler.get(), nullptr);
    }
    bool isAlive(net::IChannel* channel) override
    {
        WebSocketChannel* opened = dynamic_cast<WebSocketChannel*>(channel);
        CPPUNIT_ASSERT(opened);
        return opened->isAlive();
    }
};

// The layered channel through the "ws" transport's openChannel2, and its server.
class WSChannelTest : public MockServerSuite
{
    CPPUNIT_TEST_SUITE(WSChannelTest);
    CPPUNIT_TEST(testConnectAndClose2);
    CPPUNIT_TEST(testConnectCloseByServer2);
    CPPUNIT_TEST(testConnectRefused2);
    CPPUNIT_TEST(testSendMessage2);
    CPPUNIT_TEST(testRecvMessage2);
    CPPUNIT_TEST(testServer);
    CPPUNIT_TEST_SUITE_END();

public:
    WSChannelTest() : MockServerSuite("trellon.websocket.test.WSChannelTest") {}

    void testConnectAndClose2() { connectAndClose("testConnectAndClose2"); }
    void testConnectCloseByServer2() { connectCloseByServer("testConnectCloseByServer2"); }
    void testConnectRefused2() { connectRefused("testConnectRefused2"); }
    void testSendMessage2() { sendMessage("testSendMessage2"); }
    void testRecvMessage2() { recvMessage("testRecvMessage2"); }

    // A server on a port of the system's choosing names that port, and a client reaches it there.
    void testServer()
    {
        runCase("testServer", [this](Case& c) {
            // Its channels, then the server, closed however the case ends.
            struct Served
            {
                ~Served()
                {
                    acceptor->closeAll();
                    if (server)
                        server->close();
                }
                Common::SmartPtr<MockChannelAcceptor> acceptor{new MockChannelAcceptor()};
                Common::SmartPtr<net::IChannelServer> server;
            } served;
            served.server =
                c.transport->startChannelServer(m_reactor.get(), "ws://127.0.0.1:0", served.acceptor.get(), nullptr);
            CPPUNIT_ASSERT(served.server);
            const std::string local = served.server->getLocalURI();
            CPPUNIT_ASSERT_MESSAGE(local, net::URI::FromString(local).getPort() != 0);
            c.channel = open(c, local.c_str());
            CPPUNIT_ASSERT_MESSAGE("accepted", served.acceptor->awaitAccepted(1, kEventTimeoutMs));
            c.channel->close();
        });
    }

private:
    Common::SmartPtr<net::IChannel> open(Case& c, const char* uri) override
    {
        return c.transport->openChannel2(m_reactor.get(), uri, c.handler.get(), nullptr);
    }
    bool isAlive(net::IChannel* channel) override
    {
        WSChannel* opened = dynamic_cast<WSChannel*>(channel);
        CPPUNIT_ASSERT(opened);
        return opened->isAlive();
    }
};

namespace UnitTest {

// Both WebSocket suites into their own registries and "All", once per process.
void Register()
{
    selftest::registerSuite<WebSocketChannelTest>("websocket::WebSocketChannelTest");
    selftest::registerSuite<WSChannelTest>("websocket::WSChannelTest");
}

} // namespace UnitTest

} // namespace websocket

namespace {
const ::selftest::SuiteRegistrar webSocketSuitesRegistrar(&websocket::UnitTest::Register);
} // namespace
