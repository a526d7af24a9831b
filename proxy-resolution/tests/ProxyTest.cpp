#include "Pathwick/Proxy.h"

#include "selftest/CapturingAppender.h"
#include "selftest/SuiteRegistry.h"

#include <cppunit/extensions/HelperMacros.h>
#include <log4cxx/logger.h>

#include <string>

namespace Pathwick {

class ProxyTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(ProxyTest);
    CPPUNIT_TEST(testIt);
    CPPUNIT_TEST(testUnusualShapes);
    CPPUNIT_TEST(testSetAgainReplacesEveryPart);
    CPPUNIT_TEST(testSetLogsMaskedDescription);
    CPPUNIT_TEST_SUITE_END();

public:
    void testIt()
    {
        LOG4CXX_INFO(logger(), "testIt");
        const char* const s = "ssl";
        const char* const u = "proxyuser";
        const char* const p = "secret";
        const char* const h = "proxy.example.com";
        testCorrect(s, u, p, h, 8080);
        testCorrect(nullptr, u, p, h, 8080);
        testCorrect(s, u, nullptr, h, 8080);
        testCorrect(s, nullptr, nullptr, h, 8080);
        testCorrect(s, u, p, h, 0);
        testCorrect(nullptr, u, nullptr, h, 8080);
        testCorrect(nullptr, nullptr, nullptr, h, 8080);
        testCorrect(nullptr, u, p, h, 0);
        testCorrect(s, u, nullptr, h, 0);
        testCorrect(s, nullptr, nullptr, h, 0);
        testCorrect(nullptr, nullptr, nullptr, h, 0);
    }

    void testUnusualShapes()
    {
        LOG4CXX_INFO(logger(), "testUnusualShapes");
        struct Case
        {
            const char* description;
            const char* scheme;
            const char* user;
            const char* password;
            const char* host;
            unsigned short port;
        };
        const Case cases[] = {
            {"", nullptr, nullptr, nullptr, "", 0},
            {"H:8080/", nullptr, nullptr, nullptr, "H", 8080},
            {"S://H:8080/any/path", "S", nullptr, nullptr, "H", 8080},
            {"S://H/path", "S", nullptr, nullptr, "H/path", 0},
            {"U:P1:P2@H", nullptr, "U", "P1:P2", "H", 0},
            {":P@H", nullptr, nullptr, "P", "H", 0},
            {"U:@H", nullptr, "U", nullptr, "H", 0},
            {"H:70000", nullptr, nullptr, nullptr, "H", 4464},
            {"H:-1", nullptr, nullptr, nullptr, "H", 65535},
            {"H:80x", nullptr, nullptr, nullptr, "H", 80},
            {"H:x", nullptr, nullptr, nullptr, "H", 0},
            {"[::1]:8080", nullptr, nullptr, nullptr, "[", 0},
        };
        for (const Case& c : cases)
        {
            Proxy proxy;
            proxy.set(c.description);
            assertParts(proxy, c.description, c.scheme, c.user, c.password, c.host, c.port);
        }
    }

    void testSetAgainReplacesEveryPart()
    {
        LOG4CXX_INFO(logger(), "testSetAgainReplacesEveryPart");
        Proxy proxy;
        CPPUNIT_ASSERT_EQUAL(std::string(), std::string(proxy.desc()));
        proxy.set("S://U:P@H:8080");
        const Proxy copy = proxy;
        proxy.set("H");
        assertParts(proxy, "H", nullptr, nullptr, nullptr, "H", 0);
        assertParts(copy, "S://U:P@H:8080", "S", "U", "P", "H", 8080);
    }

    void testSetLogsMaskedDescription()
    {
        LOG4CXX_INFO(logger(), "testSetLogsMaskedDescription");
        selftest::LogCapture capture("Pathwick.Proxy");
        Proxy proxy;
        proxy.set("ssl://user:secret@host:8080");
        proxy.set("user:p@ss/wo?rd@host:8080");
        CPPUNIT_ASSERT_EQUAL(size_t(1), capture.count(log4cxx::Level::getTrace(), "set('ssl://user:***@host:8080')"));
        CPPUNIT_ASSERT_EQUAL(size_t(1), capture.count(log4cxx::Level::getTrace(), "set('user:***@host:8080')"));
        CPPUNIT_ASSERT_EQUAL(size_t(0), capture.count("secret"));
        CPPUNIT_ASSERT_EQUAL(size_t(0), capture.count("ss/wo"));
        CPPUNIT_ASSERT_EQUAL(std::string("user:p@ss/wo?rd@host:8080"), std::string(proxy.desc()));
    }

private:
    static log4cxx::LoggerPtr logger() { return log4cxx::Logger::getLogger("Pathwick.ProxyTest"); }

    // Builds the description from its parts (null = absent, port 0 = none) and checks that parsing
    // gives every part back.
    static void testCorrect(const char* scheme, const char* user, const char* password, const char* host,
                            unsigned short port)
    {
        std::string description;
        if (scheme)
            description += std::string(scheme) + "://";
        if (user)
        {
            description += user;
            if (password)
                description += std::string(":") + password;
            description += "@";
        }
        description += host;
        if (port != 0)
            description += ":" + std::to_string(port);

        Proxy proxy;
        proxy.set(description);
        assertParts(proxy, description, scheme, user, password, host, port);
    }

    static void assertParts(const Proxy& proxy, const std::string& description, const char* scheme, const char* user,
                            const char* password, const char* host, unsigned short port)
    {
        const std::string message = "description '" + description + "'";
        CPPUNIT_ASSERT_EQUAL_MESSAGE(message, description, std::string(proxy.desc()));
        assertPart(message + " scheme", scheme, proxy.scheme());
        assertPart(message + " user", user, proxy.username());
        assertPart(message + " password", password, proxy.password());
        CPPUNIT_ASSERT_MESSAGE(message, proxy.hostname() != nullptr);
        CPPUNIT_ASSERT_EQUAL_MESSAGE(message, std::string(host), std::string(proxy.hostname()));
        CPPUNIT_ASSERT_EQUAL_MESSAGE(message, port, proxy.port());
    }

    static void assertPart(const std::string& message, const char* expected, const char* actual)
    {
        if (expected == nullptr)
        {
            CPPUNIT_ASSERT_MESSAGE(message + " must be null", actual == nullptr);
            return;
        }
        CPPUNIT_ASSERT_MESSAGE(message + " must not be null", actual != nullptr);
        CPPUNIT_ASSERT_EQUAL_MESSAGE(message, std::string(expected), std::string(actual));
    }
};

SELFTEST_SUITE(ProxyTest);

} // namespace Pathwick
