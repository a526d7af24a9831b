#include "ChannelTestDoubles.h"
#include "LoopbackServer.h"
#include "TestSupport.h"

#include "Common/Lock.h"
#include "Common/SmartPtr.h"
#include "Pathwick/IProxy.h"
#include "Pathwick/IResolver.h"
#include "net/IReactor.h"
#include "net/URI.h"
#include "selftest/CapturingAppender.h"
#include "selftest/RunningReactor.h"
#include "selftest/SuiteRegistry.h"
#include "socketio/InternalException.h"
#include "socketio/ProxyResponseReader.h"
#include "socketio/ProxySocketConnect.h"
#include "socketio/StandardProxyAuthenticator.h"
#include "tcp/TCPTransportProtocol.h"

#include <cppunit/extensions/HelperMacros.h>
#include <websocketpp/http/request.hpp>
#include <websocketpp/http/response.hpp>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using channeltest::echoes;
using channeltest::LoopbackServer;
using Common::SmartPtr;

namespace {

const char kConnectLogger[] = "trellon.socketio.ProxySocketConnect";

// What the proxy lookup answers while a test runs, and the URLs it was asked for.
Common::Lock g_lookupLock;
std::vector<std::string> g_proxies;
std::vector<std::string> g_lookedUp;

void lookupForTesting(const char* url, std::vector<std::string>& descriptions)
{
    Common::AutoLock guard(g_lookupLock);
    g_lookedUp.push_back(url);
    descriptions = g_proxies;
}

void setProxies(const std::vector<std::string>& proxies)
{
    Common::AutoLock guard(g_lookupLock);
    g_proxies = proxies;
    g_lookedUp.clear();
}

std::vector<std::string> lookedUp()
{
    Common::AutoLock guard(g_lookupLock);
    return g_lookedUp;
}

// An HTTP proxy that reads one request header per connection, records it and gives the answer it
// was made with; after a 200 it echoes, standing in for the target. An empty answer closes.
class FakeProxy
{
public:
    explicit FakeProxy(std::string answer)
        : m_answer(std::move(answer)),
          m_server([this](int socket, const LoopbackServer& server) { session(socket, server); })
    {
    }

    std::string description() const { return "127.0.0.1:" + std::to_string(m_server.port()); }
    std::string uri() const { return m_server.uri(); }
    std::vector<std::string> requests() const
    {
        Common::AutoLock guard(m_lock);
        return m_requests;
    }

private:
    void session(int socket, const LoopbackServer& server)
    {
        std::string request;
        if (!channeltest::readUntil(socket, "\r\n\r\n", request, server))
            return;
        {
            Common::AutoLock guard(m_lock);
            m_requests.push_back(request);
        }
        if (m_answer.empty() || !channeltest::sendAll(socket, m_answer))
            return;
        if (m_answer.compare(0, 13, "HTTP/1.1 200 ") == 0)
            channeltest::echoUntilClosed(socket, server);
    }

    const std::string m_answer;
    mutable Common::Lock m_lock; // guards m_requests
    std::vector<std::string> m_requests;
    LoopbackServer m_server; // last: its thread starts once everything else exists
};

const char kAccepted[] = "HTTP/1.1 200 Connection established\r\n\r\n";

// A proxy as a lookup result names it, for calling ProxySocketConnect directly.
class DescribedProxy : public Pathwick::IProxy
{
public:
    explicit DescribedProxy(const std::string& description) : m_description(description) {}
    const char* desc() const override { return m_description.c_str(); }
    const char* scheme() const override { return nullptr; }
    const char* username() const override { return nullptr; }
    const char* password() const override { return nullptr; }
    const char* hostname() const override { return ""; }
    unsigned short port() const override { return 0; }

private:
    const std::string m_description;
};

std::string connectRequest(const std::string& connectTarget)
{
    return "CONNECT " + connectTarget + " HTTP/1.1\r\nHost: " + connectTarget +
           "\r\nProxy-Connection: Keep-Alive\r\nUser-Agent: " + socketio::StandardProxyAuthenticator::userAgent() +
           "\r\n\r\n";
}

} // namespace

class ProxyConnectTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(ProxyConnectTest);
    CPPUNIT_TEST(testWithoutProxiesConnectsDirectly);
    CPPUNIT_TEST(testWebSocketTargetsAreLookedUpAsWebURLs);
    CPPUNIT_TEST(testTunnelThroughAcceptingProxy);
    CPPUNIT_TEST(testRefusingProxiesAreSkippedBeforeConnectingDirectly);
    CPPUNIT_TEST(testDirectFailureTellsWhatProxiesAnswered);
    CPPUNIT_TEST(testProxyPasswordStaysOutOfLogsErrorsAndWire);
    CPPUNIT_TEST(testTransportOpensChannelThroughProxy);
    CPPUNIT_TEST(testResponseHeaderIsTakenUpToItsEnd);
    CPPUNIT_TEST(testInvalidStatusLinesFailTheAttempt);
    CPPUNIT_TEST(testStalledProxyIsGivenUp);
    CPPUNIT_TEST_SUITE_END();

public:
    void setUp() override
    {
        setProxies({});
        Pathwick::IResolver::setLookupForTesting(&lookupForTesting);
    }

    void tearDown() override
    {
        socketio::setProxyExchangeTimeoutForTesting(0);
        Pathwick::IResolver::setLookupForTesting(nullptr);
        setProxies({});
    }

    void testWithoutProxiesConnectsDirectly()
    {
        LoopbackServer target(&channeltest::echoUntilClosed);
        selftest::LogCapture capture(kConnectLogger, log4cxx::Level::getInfo());
        socketio::socket_options options;
        socketio::SocketHandle socket(socketio::SocketConnectAttemptProxy(net::URI::FromString(target.uri()), options));
        CPPUNIT_ASSERT(echoes(socket.get(), "direct"));

        const std::string uri = target.uri();
        CPPUNIT_ASSERT_EQUAL(size_t(1), capture.count(log4cxx::Level::getInfo(), "Resolving proxy information for '" +
                                                                                     uri + "' using '" + uri + "'"));
        CPPUNIT_ASSERT_EQUAL(size_t(1), capture.count(log4cxx::Level::getInfo(),
                                                      "Found 0 proxies available for connecting to '" + uri + "'"));
        CPPUNIT_ASSERT_EQUAL(size_t(1), capture.count(log4cxx::Level::getInfo(), "Connecting directly"));
        CPPUNIT_ASSERT_EQUAL(size_t(3), capture.lines().size());
    }

    void testWebSocketTargetsAreLookedUpAsWebURLs()
    {
        const struct
        {
            const char* scheme;
            const char* lookedUpAs;
        } cases[] = {{"ws", "http"}, {"wss", "https"}, {"tcp", "tcp"}, {"ssl", "ssl"}, {"https", "https"}};
        const channeltest::RefusedPort refusing;
        const uint16_t unreachable = refusing.number();
        const std::string hostAndPort = "127.0.0.1:" + std::to_string(unreachable);
        for (const auto& c : cases)
        {
            FakeProxy proxy(kAccepted);
            setProxies({proxy.description()});
            socketio::socket_options options;
            socketio::SocketHandle socket(socketio::SocketConnectAttemptProxy(
                net::URI::FromString(std::string(c.scheme) + "://" + hostAndPort + "/path"), options));
            CPPUNIT_ASSERT_MESSAGE(c.scheme, echoes(socket.get(), "through"));
            const std::vector<std::string> urls = lookedUp();
            CPPUNIT_ASSERT_EQUAL(size_t(1), urls.size());
            CPPUNIT_ASSERT_EQUAL(std::string(c.lookedUpAs) + "://" + hostAndPort + "/path", urls[0]);
            // The proxy is asked for the target's own host and port, whatever its scheme.
            CPPUNIT_ASSERT_EQUAL(connectRequest(hostAndPort), proxy.requests().at(0));
        }
    }

    void testTunnelThroughAcceptingProxy()
    {
        // Nobody listens at the targets: the bytes that come back have travelled through the proxy.
        const channeltest::RefusedPort refusing;
        const uint16_t unreachable = refusing.number();
        const struct
        {
            std::string target;
            std::string connectTarget;
        } cases[] = {
            {"tcp://127.0.0.1:" + std::to_string(unreachable), "127.0.0.1:" + std::to_string(unreachable)},
            {"tcp://[::1]:" + std::to_string(unreachable), "[::1]:" + std::to_string(unreachable)},
        };
        for (const auto& c : cases)
        {
            FakeProxy proxy(kAccepted);
            setProxies({proxy.uri()});
            selftest::LogCapture capture(kConnectLogger, log4cxx::Level::getInfo());
            socketio::socket_options options;
            socketio::SocketHandle socket(socketio::SocketConnectAttemptProxy(net::URI::FromString(c.target), options));
            CPPUNIT_ASSERT(socket.get() >= 0);
            CPPUNIT_ASSERT_MESSAGE(c.target, echoes(socket.get(), std::string(100000, 'x') + "end"));
            CPPUNIT_ASSERT_EQUAL(size_t(1), proxy.requests().size());
            CPPUNIT_ASSERT_EQUAL(connectRequest(c.connectTarget), proxy.requests()[0]);
            CPPUNIT_ASSERT_EQUAL(size_t(1),
                                 capture.count(log4cxx::Level::getInfo(), "Initiating proxy-connection using: " +
                                                                              connectRequest(c.connectTarget)));
            CPPUNIT_ASSERT_EQUAL(size_t(1), capture.count(log4cxx::Level::getInfo(),
                                                          "got response: HTTP/1.1 200 Connection established\r\n"));
            CPPUNIT_ASSERT_EQUAL(size_t(0), capture.count("Connecting directly"));
        }
    }

    void testRefusingProxiesAreSkippedBeforeConnectingDirectly()
    {
        FakeProxy asksForAuthentication(
            "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Negotiate\r\nContent-Length: 0\r\n\r\n");
        FakeProxy badGateway("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
        FakeProxy hangsUp("");
        const channeltest::RefusedPort refusing;
        const std::string unreachable = "127.0.0.1:" + std::to_string(refusing.number());
        setProxies({asksForAuthentication.description(), badGateway.uri(), hangsUp.description(), unreachable});
        LoopbackServer target(&channeltest::echoUntilClosed);

        selftest::LogCapture capture(kConnectLogger, log4cxx::Level::getInfo());
        socketio::socket_options options;
        socketio::SocketHandle socket(socketio::SocketConnectAttemptProxy(net::URI::FromString(target.uri()), options));
        CPPUNIT_ASSERT(echoes(socket.get(), "direct after all"));
        CPPUNIT_ASSERT(channeltest::waitUntil([&] { return target.accepted() == 1; }));

        const std::string expected = connectRequest("127.0.0.1:" + std::to_string(target.port()));
        CPPUNIT_ASSERT_EQUAL(expected, asksForAuthentication.requests().at(0));
        CPPUNIT_ASSERT_EQUAL(expected, badGateway.requests().at(0));
        CPPUNIT_ASSERT_EQUAL(expected, hangsUp.requests().at(0));

        const log4cxx::LevelPtr error = log4cxx::Level::getError();
        CPPUNIT_ASSERT_EQUAL(size_t(2),
                             capture.count(error, "SocketConnectAttemptProxy: InternalException caught: "
                                                  "ProxySocketConnect: unable to initialize connection to proxy"));
        CPPUNIT_ASSERT_EQUAL(size_t(1), capture.count(error, "Unable to receive data through proxy-socket, ret=0"));
        CPPUNIT_ASSERT_EQUAL(size_t(1),
                             capture.count(error, "ProxySocketConnect: error receiving proxy-handshake data"));
        CPPUNIT_ASSERT_EQUAL(size_t(1), capture.count(error, "SocketConnectAttemptProxy: exception caught: "
                                                             "error receiving proxy-handshake data"));
        CPPUNIT_ASSERT_EQUAL(size_t(1),
                             capture.count(error, "ProxySocketConnect: while connecting to tcp://" + unreachable));
        CPPUNIT_ASSERT_EQUAL(size_t(1), capture.count(error, "SocketConnectAttemptProxy: InternalException caught: "
                                                             "while connecting to tcp://" +
                                                                 unreachable));
        CPPUNIT_ASSERT_EQUAL(size_t(7), capture.count(error));
        CPPUNIT_ASSERT_EQUAL(size_t(1), capture.count(log4cxx::Level::getInfo(), "Connecting directly"));
    }

    void testDirectFailureTellsWhatProxiesAnswered()
    {
        FakeProxy forbidden("HTTP/1.1 403 Forbidden\r\nContent-Length: 4\r\n\r\nnope");
        FakeProxy badGateway("HTTP/1.1 502 Bad Gateway\r\n\r\n");
        FakeProxy hangsUp("");
        const channeltest::RefusedPort refusing;
        const std::string target = "tcp://127.0.0.1:" + std::to_string(refusing.number());
        const struct
        {
            std::vector<std::string> proxies;
            std::string expected;
        } cases[] = {
            {{}, "while connecting to " + target},
            {{hangsUp.description()}, "while connecting to " + target},
            {{"http://user:s3cr3t@" + forbidden.description(), hangsUp.description(), badGateway.description()},
             "while connecting to " + target + " (proxy 'http://user:***@" + forbidden.description() +
                 "' answered 403 Forbidden; proxy '" + badGateway.description() + "' answered 502 Bad Gateway)"},
        };
        for (const auto& c : cases)
        {
            setProxies(c.proxies);
            socketio::socket_options options;
            try
            {
                socketio::SocketConnectAttemptProxy(net::URI::FromString(target), options);
                CPPUNIT_FAIL("connected to nobody");
            }
            catch (const socketio::InternalException& e)
            {
                CPPUNIT_ASSERT_EQUAL(c.expected, std::string(e.what()));
            }
        }
        CPPUNIT_ASSERT_EQUAL(size_t(1), forbidden.requests().size());
    }

    void testProxyPasswordStaysOutOfLogsErrorsAndWire()
    {
        FakeProxy badGateway("HTTP/1.1 502 Bad Gateway\r\n\r\n");
        const channeltest::RefusedPort refusingProxy;
        const channeltest::RefusedPort refusingTarget;
        const std::string unreachable = "127.0.0.1:" + std::to_string(refusingProxy.number());
        setProxies({"user:s3cr3t@" + unreachable, "http://user:s3cr3t@" + badGateway.description()});
        const std::string target = "tcp://127.0.0.1:" + std::to_string(refusingTarget.number());

        selftest::LogCapture everything; // every logger, every level
        socketio::socket_options options;
        std::string failure;
        try
        {
            socketio::SocketConnectAttemptProxy(net::URI::FromString(target), options);
        }
        catch (const std::exception& e)
        {
            failure = e.what();
        }
        CPPUNIT_ASSERT_EQUAL("while connecting to " + target + " (proxy 'http://user:***@" + badGateway.description() +
                                 "' answered 502 Bad Gateway)",
                             failure);
        try
        {
            socketio::ProxySocketConnect(net::URI::FromString(target), DescribedProxy("user:s3cr3t@" + unreachable),
                                         options);
        }
        catch (const std::exception& e)
        {
            failure = e.what();
        }
        CPPUNIT_ASSERT_EQUAL("while connecting to tcp://user:***@" + unreachable, failure);

        CPPUNIT_ASSERT_EQUAL(size_t(2),
                             everything.count("initiating connection with proxy 'user:***@" + unreachable + "'"));
        CPPUNIT_ASSERT_EQUAL(size_t(1), everything.count("initiating connection with proxy 'http://user:***@" +
                                                         badGateway.description() + "'"));
        CPPUNIT_ASSERT(everything.count("user:***@") >= 5);
        CPPUNIT_ASSERT_EQUAL(size_t(0), everything.count("s3cr3t"));
        // No credentials are sent either.
        CPPUNIT_ASSERT_EQUAL(size_t(1), badGateway.requests().size());
        CPPUNIT_ASSERT_EQUAL(std::string::npos, badGateway.requests()[0].find("s3cr3t"));
        CPPUNIT_ASSERT_EQUAL(std::string::npos, badGateway.requests()[0].find("Authorization"));
    }

    void testTransportOpensChannelThroughProxy()
    {
        // The target speaks first, and its greeting comes in the same segment as the proxy's answer.
        FakeProxy proxy(std::string(kAccepted) + "HELLO");
        setProxies({proxy.description()});
        selftest::RunningReactor reactor;
        reactor.start();
        const SmartPtr<tcp::TCPTransportProtocol> transport(new tcp::TCPTransportProtocol(socketio::socket_options()));
        const SmartPtr<channeltest::RecordingHandler> handler(new channeltest::RecordingHandler);
        const channeltest::RefusedPort refusing;
        const std::string target = "tcp://127.0.0.1:" + std::to_string(refusing.number());
        const SmartPtr<net::IChannel> channel(
            transport->openChannel(reactor, target.c_str(), handler, "EnableProxy=true"));
        CPPUNIT_ASSERT(channeltest::waitUntil([&] { return handler->received() == "HELLO"; }));
        handler->write(channel->getWriteDataStream(), "over the tunnel");
        CPPUNIT_ASSERT(channeltest::waitUntil([&] { return handler->received() == "HELLOover the tunnel"; }));
        channel->close();
        reactor.stop();
    }

    void testResponseHeaderIsTakenUpToItsEnd()
    {
        const std::string header = "HTTP/1.1 200 Connection established\r\nVia: test\r\n\r\n";
        const std::string stream = header + "HELLO\r\n\r\n";
        // At once, and one byte at a time: the header end may straddle any two reads.
        socketio::ProxyResponseReader whole;
        CPPUNIT_ASSERT_EQUAL(header.size(), whole.consume(stream.data(), stream.size()));
        CPPUNIT_ASSERT(whole.complete());
        socketio::ProxyResponseReader bytewise;
        size_t taken = 0;
        for (size_t i = 0; i < stream.size(); ++i)
            taken += bytewise.consume(&stream[i], 1);
        CPPUNIT_ASSERT_EQUAL(header.size(), taken);
        CPPUNIT_ASSERT_EQUAL(header, bytewise.header());
        CPPUNIT_ASSERT_EQUAL(200, bytewise.statusCode());

        websocketpp::http::parser::response response;
        bytewise.parseInto(response);
        CPPUNIT_ASSERT(response.headers_ready());
        CPPUNIT_ASSERT_EQUAL(std::string("test"), response.get_header("Via"));

        // A header that never ends is refused once it is longer than the limit.
        socketio::ProxyResponseReader endless;
        const std::string line = "HTTP/1.1 200 OK\r\n" + std::string(socketio::ProxyResponseReader::maxHeaderSize, 'x');
        CPPUNIT_ASSERT_THROW_MESSAGE("endless header", endless.consume(line.data(), line.size()), std::runtime_error);
    }

    void testInvalidStatusLinesFailTheAttempt()
    {
        const std::string invalid = "invalid status line in proxy response";
        const struct
        {
            std::string answer;
            std::string failure;
        } cases[] = {
            {"HTTP/1.1 820 OK\r\n\r\n", invalid},
            {"HTTP/1.1 099 Early\r\n\r\n", invalid},
            {"HTTP/1.1 -20 OK\r\n\r\n", invalid},
            {"HTTP/1.1 2000 OK\r\n\r\n", invalid},
            {"HTTP/1.1 200\r\n\r\n", invalid},
            {"XTTP/1.1 200 OK\r\n\r\n", invalid},
            {"200 OK\r\n\r\n", invalid},
            {"HTTP/1.1 550 Odd\r\n\r\n", "proxy answered status 550, which is unknown"},
        };
        const channeltest::RefusedPort refusing;
        const std::string target = "tcp://127.0.0.1:" + std::to_string(refusing.number());
        for (const auto& c : cases)
        {
            FakeProxy proxy(c.answer);
            socketio::socket_options options;
            try
            {
                socketio::SocketHandle socket(socketio::ProxySocketConnect(
                    net::URI::FromString(target), DescribedProxy(proxy.description()), options));
                CPPUNIT_FAIL(c.answer + " connected");
            }
            catch (const std::runtime_error& e)
            {
                CPPUNIT_ASSERT_EQUAL_MESSAGE(c.answer, c.failure, std::string(e.what()));
            }
        }
    }

    void testStalledProxyIsGivenUp()
    {
        // Stops in the middle of its header and keeps the connection open.
        FakeProxy stalled("HTTP/1.1 200 Connection est");
        LoopbackServer target(&channeltest::echoUntilClosed);
        setProxies({stalled.description()});
        socketio::setProxyExchangeTimeoutForTesting(300);

        selftest::LogCapture capture(kConnectLogger);
        socketio::socket_options options;
        const auto start = std::chrono::steady_clock::now();
        socketio::SocketHandle socket(socketio::SocketConnectAttemptProxy(net::URI::FromString(target.uri()), options));
        const auto waited = std::chrono::steady_clock::now() - start;
        CPPUNIT_ASSERT(echoes(socket.get(), "direct after the stall"));
        CPPUNIT_ASSERT(waited >= std::chrono::milliseconds(250) && waited < std::chrono::seconds(5));
        CPPUNIT_ASSERT_EQUAL(size_t(1),
                             capture.count(log4cxx::Level::getError(), "SocketConnectAttemptProxy: exception caught: "
                                                                       "timeout while receiving proxy-handshake data"));
    }
};

SELFTEST_SUITE(ProxyConnectTest);
