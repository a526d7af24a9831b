#include "ChannelTestDoubles.h"
#include "LoopbackServer.h"
#include "TestSupport.h"

#include "net/Exception.h"
#include "net/IChannelFactory.h"
#include "net/IChannelServer.h"
#include "net/IReactor.h"
#include "net/ITransportProtocol.h"
#include "net/URI.h"
#include "selftest/CapturingAppender.h"
#include "selftest/RunningReactor.h"
#include "selftest/SuiteRegistry.h"
#include "socketio/SelectReactor.h"
#include "socketio/socket_options.h"
#include "tcp/TCPTransportProtocol.h"

#include <cppunit/extensions/HelperMacros.h>

#include <functional>
#include <vector>

using channeltest::failureOf;
using channeltest::patternBytes;
using channeltest::RecordingHandler;
using channeltest::TestAcceptor;
using channeltest::waitUntil;
using Common::SmartPtr;

namespace {

// Refuses every connection and keeps nothing, as a real acceptor that turns peers away.
class RefusingAcceptor : public net::IChannelAcceptor
{
public:
    net::IChannelHandler* accept(net::IChannel*) override { return nullptr; }
};

} // namespace

class ChannelFactoryTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(ChannelFactoryTest);
    CPPUNIT_TEST(testNewFactoryHoldsTheRegisteredTransports);
    CPPUNIT_TEST(testUnknownSchemesAreNotRecognized);
    CPPUNIT_TEST(testDuplicateRegistrationIsRefused);
    CPPUNIT_TEST(testUnregisteredTransportIsGone);
    CPPUNIT_TEST(testEchoOneMegabyte);
    CPPUNIT_TEST(testSecretsNeverReachLogsOrErrors);
    CPPUNIT_TEST(testChannelsWhosePeerEndsAtOnceStayWithTheCaller);
    CPPUNIT_TEST_SUITE_END();

public:
    void setUp() override
    {
        m_reactor.start();
        m_factory = net::IChannelFactory::create(net::SocketOptions());
    }

    void tearDown() override
    {
        m_reactor.stop();
        m_factory = nullptr;
    }

    void testNewFactoryHoldsTheRegisteredTransports()
    {
        selftest::LogCapture capture("trellon.net.ChannelFactory");
        const SmartPtr<net::IChannelFactory> factory(net::IChannelFactory::create(net::SocketOptions()));
        std::string registered; // in registration order
        for (const selftest::CapturedLine& line : capture.lines())
            if (line.message.compare(0, 27, "registerTransportProtocol('") == 0)
                registered += line.message.substr(27, line.message.size() - 29) + " ";
        CPPUNIT_ASSERT_EQUAL(std::string("tcp https ssl ws wss "), registered);

        for (const char* name : {"tcp", "https", "ssl", "ws", "wss", "TCP", "SSL", "WS"})
        {
            net::ITransportProtocol* transport = factory->getTransportProtocol(name);
            const std::string wanted(name);
            if (wanted == "TCP" || wanted == "SSL" || wanted == "WS")
                CPPUNIT_ASSERT_MESSAGE(name, transport == nullptr);
            else
                CPPUNIT_ASSERT_MESSAGE(name, transport && std::string(transport->getName()) == name);
        }
    }

    void testUnknownSchemesAreNotRecognized()
    {
        selftest::LogCapture capture("trellon.net.InternalException", log4cxx::Level::getWarn());
        SmartPtr<RecordingHandler> handler(new RecordingHandler);
        SmartPtr<TestAcceptor> acceptor(new TestAcceptor);
        const struct
        {
            const char* uri;
            const char* error;
        } cases[] = {
            {"udp://127.0.0.1:1", "transport protocol 'udp' not recognized"},
            {"TCP://127.0.0.1:1", "transport protocol 'TCP' not recognized"},
            {"127.0.0.1:1", "unable to find scheme"},
        };
        for (const auto& c : cases)
        {
            CPPUNIT_ASSERT_EQUAL(std::string(c.error),
                                 failureOf([&] { m_factory->openChannel(m_reactor, c.uri, handler, nullptr); }));
            CPPUNIT_ASSERT_EQUAL(std::string(c.error), failureOf([&] {
                                     m_factory->startChannelServer(m_reactor, c.uri, acceptor, nullptr);
                                 }));
            CPPUNIT_ASSERT_EQUAL(size_t(2), capture.count(c.error));
        }
    }

    void testDuplicateRegistrationIsRefused()
    {
        net::ITransportProtocol* first = m_factory->getTransportProtocol("tcp");
        SmartPtr<net::ITransportProtocol> second(new tcp::TCPTransportProtocol(socketio::socket_options()));
        CPPUNIT_ASSERT_EQUAL(std::string("transport protocol 'tcp' already registered"),
                             failureOf([&] { m_factory->registerTransportProtocol(second); }));
        CPPUNIT_ASSERT(m_factory->getTransportProtocol("tcp") == first);
        CPPUNIT_ASSERT_EQUAL(int32_t(1), second->getRefCnt()); // the registry took no reference
    }

    void testUnregisteredTransportIsGone()
    {
        selftest::LogCapture capture("trellon.net.ChannelFactory");
        m_factory->unregisterTransportProtocol("tcp");
        SmartPtr<RecordingHandler> handler(new RecordingHandler);
        CPPUNIT_ASSERT_EQUAL(std::string("transport protocol 'tcp' not recognized"), failureOf([&] {
                                 m_factory->openChannel(m_reactor, "tcp://127.0.0.1:1", handler, nullptr);
                             }));
        m_factory->unregisterTransportProtocol("tcp");
        CPPUNIT_ASSERT_EQUAL(size_t(1), capture.count(log4cxx::Level::getDebug(),
                                                      "unregisterTransportProtocol: 'tcp' not found, ignoring it"));
        CPPUNIT_ASSERT_EQUAL(size_t(2),
                             capture.count(log4cxx::Level::getTrace(), "unregisterTransportProtocol('tcp')"));
        m_factory->registerTransportProtocol(
            SmartPtr<net::ITransportProtocol>(new tcp::TCPTransportProtocol(socketio::socket_options())));
        CPPUNIT_ASSERT(m_factory->getTransportProtocol("tcp") != nullptr);
    }

    void testEchoOneMegabyte()
    {
        SmartPtr<TestAcceptor> acceptor(new TestAcceptor);
        acceptor->makeHandler = [] { return new RecordingHandler(RecordingHandler::Mode::Echo, true); };
        SmartPtr<net::IChannelServer> server(
            m_factory->startChannelServer(m_reactor, "tcp://127.0.0.1:0", acceptor, nullptr));
        const uint16_t port = net::URI::FromString(server->getLocalURI()).getPort();
        SmartPtr<RecordingHandler> client(new RecordingHandler);
        SmartPtr<net::IChannel> channel(
            m_factory->openChannel(m_reactor, ("tcp://127.0.0.1:" + std::to_string(port)).c_str(), client, nullptr));

        const std::string bytes = patternBytes(1 << 20);
        client->write(channel->getWriteDataStream(), bytes);
        CPPUNIT_ASSERT(waitUntil([&] { return client->receivedSize() >= bytes.size(); }, 60000));
        CPPUNIT_ASSERT(client->received() == bytes);
        CPPUNIT_ASSERT_EQUAL(size_t(1), acceptor->acceptedCount());

        channel->close();
        SmartPtr<RecordingHandler> echo = acceptor->handler(0);
        CPPUNIT_ASSERT(waitUntil([&] { return echo->closes == 1; }));
        CPPUNIT_ASSERT(waitUntil([&] { return acceptor->channel(0)->getChannelHandler() && m_reactorCount() == 1; }));
        CPPUNIT_ASSERT_EQUAL(1, echo->closes.load());
        CPPUNIT_ASSERT_EQUAL(0, client->closes + client->errors);
        server->close();
    }

    void testSecretsNeverReachLogsOrErrors()
    {
        selftest::LogCapture capture("trellon");
        SmartPtr<RecordingHandler> handler(new RecordingHandler);
        const channeltest::RefusedPort refusing;
        const std::string uri = "tcp://admin:s3cret@127.0.0.1:" + std::to_string(refusing.number()) + "/x";
        const std::string error = failureOf(
            [&] { m_factory->openChannel(m_reactor, uri.c_str(), handler, "CAFile=ca.pem;PrivatePassword=hunter2"); });
        CPPUNIT_ASSERT_EQUAL(0, int(error.find("while connecting to tcp://admin:***@127.0.0.1:")));

        SmartPtr<TestAcceptor> acceptor(new TestAcceptor);
        SmartPtr<net::IChannelServer> server(m_factory->startChannelServer(
            m_reactor, "tcp://admin:s3cret@127.0.0.1:0", acceptor, "PrivatePassword=hunter2;NoCertify=true"));
        server->close();

        CPPUNIT_ASSERT_EQUAL(size_t(1), capture.count("CAFile=ca.pem;PrivatePassword=***"));
        CPPUNIT_ASSERT_EQUAL(size_t(1), capture.count("PrivatePassword=***;NoCertify=true"));
        CPPUNIT_ASSERT_EQUAL(size_t(0), capture.count("s3cret"));
        CPPUNIT_ASSERT_EQUAL(size_t(0), capture.count("hunter2"));
        CPPUNIT_ASSERT(error.find("s3cret") == std::string::npos);
    }

    void testChannelsWhosePeerEndsAtOnceStayWithTheCaller()
    {
        // A short select time-out keeps the loop quick; the reactor drops each channel while
        // openChannel may still be returning it. On a busy machine the refusing server's reset
        // can reach the client before its connect returns: that channel too comes back, ended.
        selftest::RunningReactor reactor;
        reactor.start(2);
        channeltest::LoopbackServer closesAtOnce([](int, const channeltest::LoopbackServer&) {});
        SmartPtr<net::IChannelServer> refusing(m_factory->startChannelServer(
            reactor, "tcp://127.0.0.1:0", SmartPtr<RefusingAcceptor>(new RefusingAcceptor), nullptr));
        const struct
        {
            const char* peer;
            std::string uri;
        } cases[] = {
            {"accepts and closes at once", closesAtOnce.uri()},
            {"its acceptor refuses",
             "tcp://127.0.0.1:" + std::to_string(net::URI::FromString(refusing->getLocalURI()).getPort())},
        };
        for (const auto& c : cases)
        {
            std::vector<SmartPtr<RecordingHandler>> handlers;
            for (int i = 0; i < 100; ++i)
            {
                SmartPtr<RecordingHandler> handler(new RecordingHandler);
                const SmartPtr<net::IChannel> channel =
                    m_factory->openChannel(reactor, c.uri.c_str(), handler, nullptr);
                // The caller's reference keeps the channel whole, ended or not.
                CPPUNIT_ASSERT_MESSAGE(c.peer, channel->getChannelHandler() == handler.get());
                CPPUNIT_ASSERT_MESSAGE(c.peer, std::string(channel->ToString()).find(" <-> ") != std::string::npos);
                handlers.push_back(handler);
            }
            for (const SmartPtr<RecordingHandler>& handler : handlers)
                CPPUNIT_ASSERT_MESSAGE(c.peer, waitUntil([&] { return handler->closes + handler->errors == 1; }));
        }
        CPPUNIT_ASSERT(
            waitUntil([&] { return dynamic_cast<socketio::SelectReactor&>(*reactor.get()).subscriberCount() == 1; }));
        refusing->close();
        reactor.stop();
    }

private:
    size_t m_reactorCount() const { return dynamic_cast<socketio::SelectReactor&>(*m_reactor).subscriberCount(); }

    selftest::RunningReactor m_reactor;
    SmartPtr<net::IChannelFactory> m_factory;
};

SELFTEST_SUITE(ChannelFactoryTest);
