// The TLS transport's own suite: a context, servers with and without a port, client channels to a
// server of the "ssl" transport, and connections that end before their handshake.
#include "TestCertificates.h"
#include "TestSupport.h"

#include "Common/SmartPtr.h"
#include "net/IChannel.h"
#include "net/IChannelAcceptor.h"
#include "net/IChannelHandler.h"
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

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using Common::SmartPtr;

namespace {

// Never has data to write and ignores each event, so the cases exercise only how channels are set
// up and closed.
class MockChannelHandler : public net::IChannelHandler
{
public:
    bool hasDataToWrite() override { return false; }
    void onRead(net::IReadDataStream*) override {}
    void onWrite(net::IWriteDataStream*) override {}
    void onClose() override {}
    void onError() override {}
};

class MockChannelAcceptor : public net::IChannelAcceptor
{
public:
    MockChannelAcceptor() : accepting(true) {}
    // Each accepted channel gets its own new handler. No pointer to it is kept here, so ownership
    // passes to the caller; with accepting false the result is null.
    net::IChannelHandler* accept(net::IChannel*) override { return accepting ? new MockChannelHandler : nullptr; }
    bool accepting;
};

// The server's files in the working folder, copied from the material made for this test process;
// removed when the case ends, also when it fails.
class TestFiles
{
public:
    TestFiles()
    {
        const channeltest::TestCertificates& certificates = channeltest::TestCertificates::get();
        copy(certificates.serverFile, "server.pem");
        copy(certificates.rootFile, "root.pem");
    }
    ~TestFiles()
    {
        for (const std::string& name : m_names)
            std::remove(name.c_str());
    }
    // A copy would hold the same names, and whichever object died first would remove files the
    // other still needs.
    TestFiles(const TestFiles&) = delete;
    TestFiles& operator=(const TestFiles&) = delete;

private:
    void copy(const std::string& from, const std::string& to)
    {
        m_names.push_back(to);
        std::ifstream in(from, std::ios::binary);
        std::ofstream out(to, std::ios::binary | std::ios::trunc);
        // Inserting a stream buffer that yields no characters sets the fail bit on out, so a
        // missing source and an empty one both end in the exception below.
        out << in.rdbuf();
        if (!in || !out)
            throw std::runtime_error("cannot write " + to);
    }

    std::vector<std::string> m_names;
};

// Closes every channel, then the server, whatever the case left behind.
struct ChannelAutoCloseCombo
{
    ~ChannelAutoCloseCombo()
    {
        for (const SmartPtr<net::IChannel>& channel : channels)
            if (channel)
                channel->close();
        // Null when starting the server threw before the assignment.
        if (server)
            server->close();
    }

    SmartPtr<net::IChannelServer> server;
    std::vector<SmartPtr<net::IChannel>> channels;
};

} // namespace

namespace ssl {

// Each case runs with its own reactor and transport. The connection cases judge progress by the
// reactor's subscriber count: the server counts as one, and each channel end handled by this
// reactor adds one more.
class SSLTranportProtocolTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(ssl::SSLTranportProtocolTest);
    CPPUNIT_TEST(testContext);
    CPPUNIT_TEST(testStartChannelServer);
    CPPUNIT_TEST(testStartChannelServerNoPort);
    CPPUNIT_TEST(testOpenChannelSucces);
    CPPUNIT_TEST(testMultipleOpenChannelSucces);
    CPPUNIT_TEST(testOpenChannelCloseBeforeSSLAccept);
    CPPUNIT_TEST_SUITE_END();

public:
    SSLTranportProtocolTest() { setupHostName(); }

    void setUp() override
    {
        m_reactor.start();
        m_transport = new SSLTransportProtocol(socketio::socket_options());
    }

    void tearDown() override
    {
        // The reactor is stopped before the fixture lets go of the transport. A case's own server
        // and channels are closed earlier, when its locals go out of scope, while the reactor is
        // still running.
        m_reactor.stop();
        m_transport = nullptr;
    }

    // Reads back the cipher list a context reports: with no options at all, with options that
    // don't mention it, and with an explicit list.
    void testContext()
    {
        // The entries are separated by colons, so the whole list fits into one option value, where
        // semicolons separate the options. In OpenSSL's syntax a leading ! excludes a group for
        // good.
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
            // Only the second constructor uses the parsed options. The smart pointer frees the
            // context even when an assertion below throws.
            std::unique_ptr<tools::SSLContext> context(c.defaultContext ? new tools::SSLContext
                                                                        : new tools::SSLContext(options));
            std::string cipherList;
            // Checked before the value, so an option that isn't set fails here and not as a
            // puzzling difference between strings.
            CPPUNIT_ASSERT(context->getOption("CipherList", cipherList));
            CPPUNIT_ASSERT_EQUAL(c.cipherList, cipherList);
        }
    }

    void testStartChannelServer()
    {
        SmartPtr<MockChannelAcceptor> acceptor(new MockChannelAcceptor);
        // The port is fixed, so it has to be free on the machine running the test. The option
        // string is empty: no certificate files are needed to start listening, and no client
        // connects in this case.
        SmartPtr<net::IChannelServer> cs(m_transport->startChannelServer(m_reactor, "ssl://:54321", acceptor, ""));
        CPPUNIT_ASSERT(cs.getRef() != 0);
        // The cast gives null if the transport returned another kind of server, which the next
        // assertion catches.
        SmartPtr<SSLChannelServer> theChannelServer(dynamic_cast<SSLChannelServer*>(cs.getRef()));
        CPPUNIT_ASSERT(theChannelServer.getRef() != 0);
        CPPUNIT_ASSERT_EQUAL(uint16_t(54321), net::URI::FromString(cs->getLocalURI()).getPort());
        cs->close();
        // Closing a server that is already closed must be harmless.
        cs->close();
    }

    // Without a port in the address the server must still end up on a real one and report it
    // through getLocalURI. The client cases depend on this, as that is where they learn where to
    // connect.
    void testStartChannelServerNoPort()
    {
        SmartPtr<MockChannelAcceptor> acceptor(new MockChannelAcceptor);
        SmartPtr<net::IChannelServer> cs(
            m_transport->startChannelServer(m_reactor, ("ssl://" + m_hostName + "/").c_str(), acceptor, ""));
        CPPUNIT_ASSERT(cs.getRef() != 0);
        SmartPtr<SSLChannelServer> theChannelServer(dynamic_cast<SSLChannelServer*>(cs.getRef()));
        CPPUNIT_ASSERT(theChannelServer.getRef() != 0);
        CPPUNIT_ASSERT(net::URI::FromString(cs->getLocalURI()).getPort() != 0);
        cs->close();
    }

    void testOpenChannelSucces() { openChannels(1); }

    void testMultipleOpenChannelSucces() { openChannels(5); }

    // Connects plain sockets that never start a TLS handshake, then drops them. The subscriber
    // count should climb from 1 to 13, the server plus twelve connections, and fall back to 1.
    void testOpenChannelCloseBeforeSSLAccept()
    {
        TestFiles files;
        // Declared after the files, so it is destroyed first: the server is closed before its
        // certificate files are removed.
        ChannelAutoCloseCombo cac;
        SmartPtr<MockChannelAcceptor> acceptor(new MockChannelAcceptor);
        cac.server = m_transport->startChannelServer(m_reactor, "ssl://localhost", acceptor, getServerOptions().c_str());
        const net::URI address = net::URI::FromString(cac.server->getLocalURI());
        const int nConnects = 12;
        std::vector<std::unique_ptr<socketio::SocketHandle>> sockets;
        for (int i = 0; i < nConnects; ++i)
        {
            // A failed connect doesn't end the loop; it leaves the vector short, and the size
            // check after the loop reports it.
            try
            {
                socketio::socket_options options;
                sockets.emplace_back(new socketio::SocketHandle(socketio::SocketConnect(address, options)));
            }
            catch (const std::exception&)
            {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        CPPUNIT_ASSERT_EQUAL(size_t(nConnects), sockets.size());
        // Polled because connections are accepted separately from this thread's connects. The
        // sockets must stay open until all twelve are registered, or the count might never reach
        // 13.
        CPPUNIT_ASSERT(channeltest::waitUntil([&] { return m_reactor->subscriberCount() == 1 + size_t(nConnects); }));
        sockets.clear();
        // Each server-side channel ends with its connection; only the server stays.
        CPPUNIT_ASSERT(channeltest::waitUntil([&] { return m_reactor->subscriberCount() == 1; }));
    }

private:
    // Starts one server and opens the given number of client channels to it through the same
    // reactor. Each connection registers two ends, so one channel gives 1 + 2 = 3 subscribers and
    // five give 1 + 10 = 11.
    void openChannels(size_t count)
    {
        TestFiles files;
        ChannelAutoCloseCombo cac;
        SmartPtr<MockChannelAcceptor> acceptor(new MockChannelAcceptor);
        cac.server = m_transport->startChannelServer(m_reactor, ("ssl://" + m_hostName + "/").c_str(), acceptor,
                                                     getServerOptions().c_str());
        for (size_t i = 0; i < count; ++i)
        {
            // Stored at once, so a channel already opened is closed even if a later one fails. The
            // address comes from the server, because its port is known only after it has started.
            cac.channels.push_back(m_transport->openChannel(m_reactor, cac.server->getLocalURI(),
                                                            SmartPtr<MockChannelHandler>(new MockChannelHandler),
                                                            getClientOptions().c_str()));
            CPPUNIT_ASSERT(cac.channels.back().getRef() != 0);
        }
        // Every client channel and its server-side peer are registered at once.
        CPPUNIT_ASSERT(channeltest::waitUntil([&] { return m_reactor->subscriberCount() == 1 + 2 * count; }));
    }

    // Prefers the canonical name from the resolver, keeps the plain host name if that lookup
    // fails, and falls back to the loopback address if the machine's name can't be read.
    void setupHostName()
    {
        char name[256] = {};
        // One byte less than the zeroed buffer is offered, so the name stays terminated even if it
        // is cut short.
        if (gethostname(name, sizeof(name) - 1) != 0)
        {
            m_hostName = "127.0.0.1";
            return;
        }
        m_hostName = name;
        addrinfo hints = {};
        hints.ai_flags = AI_CANONNAME;
        // Naming one socket type stops the resolver from listing each address once per type; no
        // socket is opened with it.
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo* found = nullptr;
        if (getaddrinfo(name, nullptr, &hints, &found) == 0)
        {
            // The canonical name is set only on the first entry of the list. It has to be copied
            // before the list is freed, because the string belongs to it.
            if (found && found->ai_canonname)
                m_hostName = found->ai_canonname;
            freeaddrinfo(found);
        }
    }

    // The file names are relative and match the copies made by TestFiles, so one must be alive
    // while a server uses these options. Certificate and private key are both read from
    // server.pem.
    static std::string getServerOptions()
    {
        return "PrivatePassword=" + channeltest::TestCertificates::get().passPhrase +
               ";CertificateFile=server.pem;PrivateKeyFile=server.pem;CAFile=root.pem;";
    }

    // Names no files, so the client side doesn't depend on the copied certificates.
    static std::string getClientOptions() { return "NoCertify=true;ValidateServerName=false;"; }

    selftest::BasicRunningReactor<socketio::SelectReactor> m_reactor;
    SmartPtr<SSLTransportProtocol> m_transport;
    std::string m_hostName;
};

namespace UnitTest {

// Into the registries "ssl::SSLTranportProtocolTest" and "All", once per process.
void Register()
{
    selftest::registerSuite<SSLTranportProtocolTest>("ssl::SSLTranportProtocolTest");
}

} // namespace UnitTest

} // namespace ssl

// Constructed during static initialisation, so the function is handed over before main runs.
static ::selftest::SuiteRegistrar sslTransportSuiteRegistrar(&ssl::UnitTest::Register);
