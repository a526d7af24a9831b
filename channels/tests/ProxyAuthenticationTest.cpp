#include "ProductVersion/Info.h"
#include "net/URI.h"
#include "selftest/CapturingAppender.h"
#include "selftest/SuiteRegistry.h"
#include "socketio/InternalException.h"
#include "socketio/StandardProxyAuthenticator.h"

#include <cppunit/extensions/HelperMacros.h>
#include <websocketpp/http/request.hpp>
#include <websocketpp/http/response.hpp>

#include <string>

using socketio::ProxyAuthenticateResult;
using socketio::StandardProxyAuthenticator;

namespace {

const char kAuthenticatorLogger[] = "trellon.socketio.StandardProxyAuthenticator";

StandardProxyAuthenticator authenticatorFor(const char* target)
{
    return StandardProxyAuthenticator(net::URI::FromString("tcp://proxy.example:3128"), net::URI::FromString(target));
}

websocketpp::http::parser::response parsed(const std::string& text)
{
    websocketpp::http::parser::response response;
    response.consume(text.data(), text.size());
    return response;
}

std::string what(const std::exception& e)
{
    return e.what();
}

} // namespace

class ProxyAuthenticationTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(ProxyAuthenticationTest);
    CPPUNIT_TEST(testUserAgentNamesTheBuildRecord);
    CPPUNIT_TEST(testConnectRequestNamesOnlyTheTarget);
    CPPUNIT_TEST(testVerdictOnTheFirstResponse);
    CPPUNIT_TEST(testIncompleteResponseIsRefused);
    CPPUNIT_TEST(testNoMethodIsLeftAfterTheProxyRefused);
    CPPUNIT_TEST_SUITE_END();

public:
    void testUserAgentNamesTheBuildRecord()
    {
        const ProductVersion::Info& record = ProductVersion::Info::instance();
        const std::string expected = "trellon/" + std::to_string(record.getMajor()) + "." +
                                     std::to_string(record.getMinor()) + "." + std::to_string(record.getRelease()) +
                                     "." + std::to_string(record.getPatch());
        CPPUNIT_ASSERT_EQUAL(expected, StandardProxyAuthenticator::userAgent());
    }

    void testConnectRequestNamesOnlyTheTarget()
    {
        const struct
        {
            const char* target;
            const char* connectTarget;
        } cases[] = {
            {"tcp://example.org:443", "example.org:443"},
            {"wss://example.org:443/socket?x=1", "example.org:443"},
            {"tcp://example.org", "example.org:0"},                     // no port: 0
            {"ssl://user:s3cr3t@example.org:8443", "example.org:8443"}, // credentials never travel
            {"tcp://[2001:db8::1]:8080", "[2001:db8::1]:8080"},
        };
        for (const auto& c : cases)
        {
            const std::string expected = std::string("CONNECT ") + c.connectTarget + " HTTP/1.1\r\n" +
                                         "Host: " + c.connectTarget + "\r\n" + "Proxy-Connection: Keep-Alive\r\n" +
                                         "User-Agent: " + StandardProxyAuthenticator::userAgent() + "\r\n\r\n";
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.target, expected, authenticatorFor(c.target).getRequest().raw());
        }
    }

    void testVerdictOnTheFirstResponse()
    {
        const struct
        {
            const char* response;
            ProxyAuthenticateResult verdict;
            const char* errorLine; // every ERROR line has this text; null: none is written
            size_t errorLines;
        } cases[] = {
            {"HTTP/1.1 200 Connection established\r\n\r\n", ProxyAuthenticateResult::Connected, nullptr, 0},
            {"HTTP/1.1 200 OK\r\nProxy-Authenticate: Negotiate\r\n\r\n", ProxyAuthenticateResult::Connected, nullptr,
             0},
            {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Negotiate\r\n\r\n",
             ProxyAuthenticateResult::Failed, "authenticate method  'Negotiate' is not supported", 1},
            {"HTTP/1.1 407 Proxy Authentication Required\r\nproxy-authenticate: Negotiate NTLM\r\n\r\n",
             ProxyAuthenticateResult::Failed, "authenticate method  'Negotiate NTLM' is not supported", 2},
            {"HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n", ProxyAuthenticateResult::Failed,
             nullptr, 0},
            {"HTTP/1.1 403 Forbidden\r\n\r\n", ProxyAuthenticateResult::Failed,
             "Unable to open connection with proxy server", 1},
            {"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n", ProxyAuthenticateResult::Failed,
             "Unable to open connection with proxy server", 1},
        };
        for (const auto& c : cases)
        {
            selftest::LogCapture capture(kAuthenticatorLogger);
            StandardProxyAuthenticator authenticator = authenticatorFor("tcp://example.org:443");
            CPPUNIT_ASSERT_MESSAGE(c.response, c.verdict == authenticator.handleResponse(parsed(c.response)));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.response, c.errorLines, capture.count(log4cxx::Level::getError()));
            if (c.errorLine)
                CPPUNIT_ASSERT_EQUAL_MESSAGE(c.response, c.errorLines,
                                             capture.count(log4cxx::Level::getError(), c.errorLine));
        }
    }

    void testIncompleteResponseIsRefused()
    {
        selftest::LogCapture capture("trellon.socketio.InternalException");
        StandardProxyAuthenticator authenticator = authenticatorFor("tcp://example.org:443");
        try
        {
            authenticator.handleResponse(parsed("HTTP/1.1 200 OK\r\nVia: proxy\r\n"));
            CPPUNIT_FAIL("an incomplete header was judged");
        }
        catch (const socketio::InternalException& e)
        {
            CPPUNIT_ASSERT_EQUAL(std::string("response-headers are not ready"), what(e));
        }
        CPPUNIT_ASSERT_EQUAL(size_t(1), capture.count(log4cxx::Level::getWarn(), "response-headers are not ready"));
        // Still unanswered: a complete 200 afterwards connects.
        CPPUNIT_ASSERT(ProxyAuthenticateResult::Connected ==
                       authenticator.handleResponse(parsed("HTTP/1.1 200 OK\r\n\r\n")));
    }

    void testNoMethodIsLeftAfterTheProxyRefused()
    {
        StandardProxyAuthenticator authenticator = authenticatorFor("tcp://example.org:443");
        CPPUNIT_ASSERT(ProxyAuthenticateResult::Failed ==
                       authenticator.handleResponse(parsed("HTTP/1.1 502 Bad Gateway\r\n\r\n")));
        try
        {
            authenticator.getRequest();
            CPPUNIT_FAIL("a request after the refusal");
        }
        catch (const socketio::InternalException& e)
        {
            CPPUNIT_ASSERT_EQUAL(std::string("no more authentication methods left to obtain request from"), what(e));
        }
        try
        {
            authenticator.handleResponse(parsed("HTTP/1.1 200 OK\r\n\r\n"));
            CPPUNIT_FAIL("a verdict after the refusal");
        }
        catch (const socketio::InternalException& e)
        {
            CPPUNIT_ASSERT_EQUAL(std::string("no more authentication methods left to handle response"), what(e));
        }
    }
};

SELFTEST_SUITE(ProxyAuthenticationTest);
