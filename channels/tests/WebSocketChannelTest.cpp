#include "MockWebSocketServer.h"

#include "selftest/RunningReactor.h"
#include "selftest/SuiteRegistry.h"

#include "Common/SmartPtr.h"
#include "net/IChannelAcceptor.h"
#include "net/IChannelHandler.h"
#include "net/IChannelServer.h"
#include "net/IReadDataStream.h"
#include "net/IWriteDataStream.h"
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
#include <mutex>
#include <string>
#include <thread>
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

// Keeps the bytes of its latest read.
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
    void onClose() override { LOG4CXX_INFO(logger(), "MockChannelHandler.onClose"); }
    void onError() override
    {
        LOG4CXX_INFO(logger(), "MockChannelHandler.onError");
        onClose();
    }

    bool awaitReceiveMessage(std::string& message, int timeoutMs)
    {
        LOG4CXX_INFO(logger(), "MockChannelHandler.awaitReceiveMessage");
        std::unique_lock<std::mutex> lock(m_mutex);
        const auto deadline = std::chrono::system_clock::now() + std::chrono::milliseconds(timeoutMs);
        if (!m_changed.wait_until(lock, deadline, [this] { return !m_received.empty(); }))
            return false;
        message = m_received;
        return true;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_received;
};

// Keeps every channel it is handed and gives each a new MockChannelHandler.
class MockChannelAcceptor : public net::IChannelAcceptor
{
public:
    net::IChannelHandler* accept(net::IChannel* channel) override
    {
        m_channels.push_back(Common::SmartPtr<net::IChannel>(channel));
        return new MockChannelHandler();
    }

private:
    std::vector<Common::SmartPtr<net::IChannel>> m_channels; // reactor thread only
};

} // namespace

// What both suites share: a running reactor and the test server on its fixed port 7432 (so the
// suites run alone), and the frame of every case.
class MockServerSuite : public CppUnit::TestFixture
{
public:
    explicit MockServerSuite(const char* loggerName) : m_loggerName(loggerName) {}

    void setUp() override
    {
        currentLogger() = log4cxx::Logger::getLogger(m_loggerName);
        try
        {
            m_reactor.start();
            m_server = new MockWebSocketServer();
            m_uri = m_server->startListening(7432, "localhost");
        }
        catch (const std::exception& e)
        {
            LOG4CXX_ERROR(logger(), "setUp: " << e.what());
        }
        catch (...)
        {
            LOG4CXX_ERROR(logger(), "setUp: unknown exception");
        }
    }

    void tearDown() override
    {
        m_reactor.stop();
        if (m_server)
        {
            try
            {
                m_server->stopListening();
                delete m_server;
                m_server = nullptr;
            }
            catch (const std::exception& e)
            {
                LOG4CXX_ERROR(logger(), "tearDown: " << e.what());
            }
            catch (...)
            {
                LOG4CXX_ERROR(logger(), "tearDown: unknown exception");
            }
        }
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
        runCase(name, false, [this](Case& c) {
            c.channel = open(c, m_uri.c_str());
            const bool bAwaitOpened = m_server->awaitOpenCount(1, 500);
            CPPUNIT_ASSERT_MESSAGE("open socket", bAwaitOpened);
            c.channel->close();
            const bool bAwaitClosed = m_server->awaitCloseCount(1, 500);
            CPPUNIT_ASSERT_MESSAGE("closed socket", bAwaitClosed);
        });
    }

    void connectCloseByServer(const char* name)
    {
        runCase(name, true, [this](Case& c) {
            c.channel = open(c, m_uri.c_str());
            const bool bAwaitOpened = m_server->awaitOpenCount(1, 500);
            CPPUNIT_ASSERT_MESSAGE("open socket", bAwaitOpened);
            m_server->closeConnections();
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            CPPUNIT_ASSERT_EQUAL(false, isAlive(c.channel.get()));
        });
    }

    void connectFail(const char* name)
    {
        runCase(name, true, [this](Case& c) {
            c.channel = open(c, "ws://nonexistinghost:1234/");
            CPPUNIT_ASSERT(!c.channel);
        });
    }

    void sendMessage(const char* name)
    {
        runCase(name, false, [this](Case& c) {
            c.channel = open(c, m_uri.c_str());
            const bool bAwaitOpened = m_server->awaitOpenCount(1, 500);
            CPPUNIT_ASSERT_MESSAGE("open socket", bAwaitOpened);
            const std::string text = "Hello World!";
            CPPUNIT_ASSERT_EQUAL(static_cast<int>(text.size()),
                                 c.channel->getWriteDataStream()->send(static_cast<int>(text.size()), text.data()));
            std::string received;
            CPPUNIT_ASSERT(m_server->awaitReceiveMessage(received, 500));
            CPPUNIT_ASSERT_EQUAL(text, received);
            c.channel->close();
        });
    }

    void recvMessage(const char* name)
    {
        runCase(name, false, [this](Case& c) {
            c.channel = open(c, m_uri.c_str());
            const bool bAwaitOpened = m_server->awaitOpenCount(1, 500);
            CPPUNIT_ASSERT_MESSAGE("open socket", bAwaitOpened);
            m_server->sendMessage("Hello World!");
            std::string received;
            CPPUNIT_ASSERT(c.handler->awaitReceiveMessage(received, 500));
            CPPUNIT_ASSERT_EQUAL(std::string("Hello World!"), received);
            c.channel->close();
        });
    }

    // The frame of every case: its objects, and how its exceptions end it.
    template <class Body>
    void runCase(const char* name, bool acceptInternalException, Body body)
    {
        LOG4CXX_INFO(logger(), name);
        Case c;
        c.transport = new WebSocketTransportProtocol(socketio::socket_options());
        c.handler = new MockChannelHandler();
        try
        {
            body(c);
        }
        catch (const CppUnit::Exception&)
        {
            throw;
        }
        catch (const InternalException& e)
        {
            if (!acceptInternalException)
                CPPUNIT_ASSERT_MESSAGE(e.what(), false);
        }
        catch (const std::exception& e)
        {
            CPPUNIT_ASSERT_MESSAGE(e.what(), false);
        }
        catch (...)
        {
            CPPUNIT_ASSERT_MESSAGE("unknown Exception", false);
        }
    }

    const char* const m_loggerName;
    MockWebSocketServer* m_server = nullptr;
    selftest::BasicRunningReactor<socketio::SelectReactor> m_reactor;
    std::string m_uri;
};

// The socket-owning client channel through the "ws" transport's openChannel.
class WebSocketChannelTest : public MockServerSuite
{
    CPPUNIT_TEST_SUITE(WebSocketChannelTest);
    CPPUNIT_TEST(testConnectAndClose);
    CPPUNIT_TEST(testConnectCloseByServer);
    CPPUNIT_TEST(testConnectFail);
    CPPUNIT_TEST(testSendMessage);
    CPPUNIT_TEST(testRecvMessage);
    CPPUNIT_TEST(testMemLeakSetup);
    CPPUNIT_TEST_SUITE_END();

public:
    WebSocketChannelTest() : MockServerSuite("trellon.websocket.test.WebSocketChannelTest") {}

    void testConnectAndClose() { connectAndClose("testConnectAndClose"); }
    void testConnectCloseByServer() { connectCloseByServer("testConnectCloseByServer"); }
    void testConnectFail() { connectFail("testConnectFail"); }
    void testSendMessage() { sendMessage("testSendMessage"); }
    void testRecvMessage() { recvMessage("testRecvMessage"); }
    void testMemLeakSetup() { LOG4CXX_INFO(logger(), "testMemLeakSetup"); }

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
    CPPUNIT_TEST(testConnectFail2);
    CPPUNIT_TEST(testSendMessage2);
    CPPUNIT_TEST(testRecvMessage2);
    CPPUNIT_TEST(testServer);
    CPPUNIT_TEST(testMemLeakSetup);
    CPPUNIT_TEST_SUITE_END();

public:
    WSChannelTest() : MockServerSuite("trellon.websocket.test.WSChannelTest") {}

    void testConnectAndClose2() { connectAndClose("testConnectAndClose2"); }
    void testConnectCloseByServer2() { connectCloseByServer("testConnectCloseByServer2"); }
    void testConnectFail2() { connectFail("testConnectFail2"); }
    void testSendMessage2() { sendMessage("testSendMessage2"); }
    void testRecvMessage2() { recvMessage("testRecvMessage2"); }

    void testServer()
    {
        runCase("testServer", false, [this](Case& c) {
            Common::SmartPtr<MockChannelAcceptor> acceptor(new MockChannelAcceptor());
            Common::SmartPtr<net::IChannelServer> server =
                c.transport->startChannelServer(m_reactor.get(), "ws://localhost:5678", acceptor.get(), nullptr);
            CPPUNIT_ASSERT(server);
            server->close();
        });
    }

    void testMemLeakSetup() { LOG4CXX_INFO(logger(), "testMemLeakSetup"); }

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

// Both WebSocket suites into their own registries and "All", once per process. Their fixed ports
// keep them out of the library's "All" run, which shares the machine with other test programs:
// each runs in a CTest entry of its own.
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
