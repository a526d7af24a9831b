#include "Common/Redaction.h"
#include "selftest/SuiteRegistry.h"

#include <cppunit/extensions/HelperMacros.h>

#include <string>

namespace {

class RedactionTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(RedactionTest);
    CPPUNIT_TEST(testMaskPassword);
    CPPUNIT_TEST(testMaskProxyPasswordAsTheProxyParserReadsIt);
    CPPUNIT_TEST(testEscapeForLogKeepsAPeersTextOnOneLine);
    CPPUNIT_TEST_SUITE_END();

public:
    void testMaskPassword()
    {
        const char* const cases[][2] = {
            // Passwords holding the characters that end a user info or an authority elsewhere.
            {"user:pa/ss@proxy:8080", "user:***@proxy:8080"},
            {"user:p@ss@proxy:8080", "user:***@proxy:8080"},
            {"user:pa?ss@proxy:8080", "user:***@proxy:8080"},
            {"user:pa:ss@proxy:8080", "user:***@proxy:8080"},
            {"user:p#ss@proxy:8080", "user:***@proxy:8080"},
            {"http://user:a/b?c@d:e@proxy:8080/x", "http://user:***@proxy:8080/x"},
            {"tcp://user:secret@h:1/p?q", "tcp://user:***@h:1/p?q"},
            {"tcp://:secret@h", "tcp://:***@h"},
            {"u:p1:p2@h:1/x", "u:***@h:1/x"},
            {"user:@host", "user:***@host"},
            // A "#" does not end a URI's authority, so it belongs to the user name here.
            {"tcp://#user:secret@h", "tcp://#user:***@h"},
            // Nothing to hide.
            {"ssl://user@host:8080", "ssl://user@host:8080"},
            {"user@host/p:q", "user@host/p:q"},
            {"tcp://h/p@x:y", "tcp://h/p@x:y"},
            {"tcp://h?x@y:z", "tcp://h?x@y:z"},
            {"ssl://host:8080/a:b", "ssl://host:8080/a:b"},
            {"host:8080", "host:8080"},
            {"u:p://x", "u:p://x"},
            {"", ""},
            // An "@" after a port cannot be told from one inside a password: hidden too.
            {"tcp://u:secret@h?x@y:z", "tcp://u:***@y:z"},
        };
        for (const auto& c : cases)
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c[0], std::string(c[1]), Common::Redaction::maskPassword(c[0]));
    }

    void testMaskProxyPasswordAsTheProxyParserReadsIt()
    {
        // The proxy parser takes everything before the "@" for the user info, a "/" included.
        const char* const cases[][2] = {
            {"DOMAIN/user:secret@proxy:8080", "DOMAIN/user:***@proxy:8080"},
            {"http://a/b:secret@proxy:8080/", "http://a/b:***@proxy:8080/"},
            {"http://user:p@ss@proxy:8080", "http://user:***@proxy:8080"},
            {"user@host/p:q", "user@host/p:q"},
            {"proxy.example:3128", "proxy.example:3128"},
            {"", ""},
        };
        for (const auto& c : cases)
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c[0], std::string(c[1]), Common::Redaction::maskProxyPassword(c[0]));
    }

    void testEscapeForLogKeepsAPeersTextOnOneLine()
    {
        const std::string cases[][2] = {
            {"/capa/a\nb", "/capa/a\\x0ab"},
            {"1.0\r\nFAKE ERROR line", "1.0\\x0d\\x0aFAKE ERROR line"},
            {std::string("model\0/../x", 11), "model\\x00/../x"},
            {"tab\there\x7f", "tab\\x09here\\x7f"},
            // A backslash is doubled, so "\\x0a" sent as text cannot pass for an escaped line end.
            {"a\\x0ab", "a\\\\x0ab"},
            {"caf\xc3\xa9 / ok", "caf\xc3\xa9 / ok"},
            {"", ""},
        };
        for (const auto& c : cases)
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c[1], c[1], Common::Redaction::escapeForLog(c[0]));
        CPPUNIT_ASSERT(Common::Redaction::escapeForLog(std::wstring(L"a\nb\\\u00e9")) == L"a\\x0ab\\\\\u00e9");
    }
};

} // namespace

SELFTEST_SUITE(RedactionTest);
