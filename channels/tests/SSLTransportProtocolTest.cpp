// The TLS transport's own suite: a context, servers on a port of the system's choosing, client
// channels that carry bytes both ways to a server of the "ssl" transport, and connections that
// end before their handshake.
#include "ChannelTestDoubles.h"
#include "TestCertificates.h"
#include "TestSupport.h"

#include "Common/SmartPtr.h"
#include "net/IChannel.h"
#include "net/IChannelServer.h"
#include "net/URI.h"
#include "selftest/RunningReactor.h"
#include "selftest/SuiteRegistry.h"
#include "socketio/SelectReactor.h"
#include "socketio/Socket.h"
#include "socketio/SocketHandle.h"
#include "ssl/SSLChannelServer.h"
#include "ssl/SSLTransportProtocol.h"
#include "tools/ParsedOptions.h"
#include "tools/SSLContext.h"

#include <cppunit/extensions/HelperMacros.h>

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

using channeltest::RecordingHandler;
using channeltest::TestAcceptor;
using channeltest::TestCertificates;
using Common::SmartPtr;

namespace {

// Closes every channel, then the accepted ones and the server, whatever the case left behind.
struct ChannelAutoCloseCombo
{
    ~ChannelAutoCloseCombo()
    {
        for (const SmartPtr<net::IChannel>& channel : channels)
            if (channel)
                channel->close();
        acceptor->closeAll();
        if (server)
            server->close();
    }

    SmartPtr<TestAcceptor> acceptor{new TestAcceptor};
    SmartPtr<net::IChannelServer> server;
    std::vector<SmartPtr<net::IChannel>> channels;
};

} // namespace

namespace ssl {

class SSLTransportProtocolTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(ssl::SSLTransportProtocolTest);
    CPPUNIT_TEST(testContext);
    CPPUNIT_TEST(testStartChannelServer);
    CPPUNIT_TEST(testOpenChannelSuccess);
    CPPUNIT_TEST(testMultipleOpenChannelSuccess);
    CPPUNIT_TEST(testOpenChannelCloseBeforeSSLAccept);
    CPPUNIT_TEST_SUITE_END();

public:
    void setUp() override
    {
        m_reactor.start();
        m_transport = new SSLTransportProtocol(socketio::socket_options());
    }

    void tearDown() override
    {
        m_reactor.stop();
        m_transport = nullptr;
    }

    void testContext()
    {
        const std::string ownList = "ECDH+AESGCM:DH+AESGCM:ECDH+AES256:DH+AES256:ECDH+AES128:DH+AES:ECDH+3DES:DH+3DES:"
                                    "RSA+AESGCM:RSA+AES:RSA+3DES:!aNULL:!MD5:!DSS";
        const struct
        {
            bool defaultContext;
            std::string options;
            std::string cipherList;
        } cases[] = {
            {true, "", tools::SSLContext::defaultCipherList},
            {false, "NoCertify=true", tools::SSLContext::defaultCipherList},
            // The option still overrides the default.
            {false, "NoCertify=true;CipherList=" + ownList, ownList},
        };
        for (const auto& c : cases)
        {
            tools::ParsedOptions options;
            options.parse(c.options.c_str());
            std::unique_ptr<tools::SSLContext> context(c.defaultContext ? new tools::SSLContext
                                                                        : new tools::SSLContext(options));
            std::string cipherList;
            CPPUNIT_ASSERT(context->getOption("CipherList", cipherList));
            CPPUNIT_ASSERT_EQUAL(c.cipherList, cipherList);
        }
    }

    // Port 0 and no port at all: the system chooses, and the server's URI names the port it
    // listens on. Closing twice is harmless.
    void testStartChannelServer()
    {
        for (const char* uri : {"ssl://127.0.0.1:0", "ssl://127.0.0.1/"})
        {
            SmartPtr<TestAcceptor> acceptor(new TestAcceptor);
            SmartPtr<net::IChannelServer> cs(m_transport->startChannelServer(m_reactor, uri, acceptor, ""));
            CPPUNIT_ASSERT_MESSAGE(uri, cs.getRef() != 0);
            CPPUNIT_ASSERT_MESSAGE(uri, dynamic_cast<SSLChannelServer*>(cs.getRef()) != nullptr);
            const uint16_t port = net::URI::FromString(cs->getLocalURI()).getPort();
            CPPUNIT_ASSERT_MESSAGE(uri, port != 0);
            const int socket = channeltest::connectLoopback(port);
            CPPUNIT_ASSERT_MESSAGE(uri, socket >= 0);
            ::close(socket);
            cs->close();
            cs->close();
        }
    }

    void testOpenChannelSuccess() { openChannels(1); }

    void testMultipleOpenChannelSuccess() { openChannels(5); }

    void testOpenChannelCloseBeforeSSLAccept()
    {
        ChannelAutoCloseCombo cac;
        cac.server = m_transport->startChannelServer(m_reactor, "ssl://127.0.0.1:0", cac.acceptor,
                                                     channeltest::serverOptions(certificates().serverFile).c_str());
        const net::URI address = net::URI::FromString(cac.server->getLocalURI());
        const size_t nConnects = 12;
        std::vector<std::unique_ptr<socketio::SocketHandle>> sockets;
        for (size_t i = 0; i < nConnects; ++i)
        {
            socketio::socket_options options;
            sockets.emplace_back(new socketio::SocketHandle(socketio::SocketConnect(address, options)));
        }
        CPPUNIT_ASSERT(channeltest::waitUntil([&] { return m_reactor->subscriberCount() == 1 + nConnects; }));
        sockets.clear();
        // Each server-side channel ends with its connection; only the server stays.
        CPPUNIT_ASSERT(channeltest::waitUntil([&] { return m_reactor->subscriberCount() == 1; }));
    }

private:
    static const TestCertificates& certificates() { return TestCertificates::get(); }

    // Opens count client channels that check the server's chain and name, then sends each its own
    // bytes, which the server echoes: every channel reads back exactly what it sent.
    void openChannels(size_t count)
    {
        ChannelAutoCloseCombo cac;
        cac.server = m_transport->startChannelServer(m_reactor, "ssl://127.0.0.1:0", cac.acceptor,
                                                     channeltest::serverOptions(certificates().serverFile).c_str());
        const std::string clientOptions = "CAFile=" + certificates().rootFile;
        std::vector<SmartPtr<RecordingHandler>> handlers;
        for (size_t i = 0; i < count; ++i)
        {
            handlers.push_back(new RecordingHandler);
            cac.channels.push_back(
                m_transport->openChannel(m_reactor, cac.server->getLocalURI(), handlers.back(), clientOptions.c_str()));
            CPPUNIT_ASSERT(cac.channels.back().getRef() != 0);
        }
        // Every client channel and its server-side peer are registered at once.
        CPPUNIT_ASSERT(channeltest::waitUntil([&] { return m_reactor->subscriberCount() == 1 + 2 * count; }));

        // Larger than one TLS record, so that each way takes several.
        const size_t size = 40000;
        for (size_t i = 0; i < count; ++i)
            handlers[i]->write(cac.channels[i]->getWriteDataStream(), channeltest::patternBytes(size, uint32_t(i + 1)));
        for (size_t i = 0; i < count; ++i)
        {
            CPPUNIT_ASSERT(channeltest::waitUntil([&] { return handlers[i]->receivedSize() >= size; }, 30000));
            CPPUNIT_ASSERT(handlers[i]->received() == channeltest::patternBytes(size, uint32_t(i + 1)));
        }
        CPPUNIT_ASSERT_EQUAL(count, cac.acceptor->acceptedCount());
    }

    selftest::BasicRunningReactor<socketio::SelectReactor> m_reactor;
    SmartPtr<SSLTransportProtocol> m_transport;
};

namespace UnitTest {

// Into the registries "ssl::SSLTransportProtocolTest" and "All", once per process.
void Register()
{
    selftest::registerSuite<SSLTransportProtocolTest>("ssl::SSLTransportProtocolTest");
}

} // namespace UnitTest

} // namespace ssl

static ::selftest::SuiteRegistrar sslTransportSuiteRegistrar(&ssl::UnitTest::Register);
