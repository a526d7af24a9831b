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
    CPPUNIT_TEST(testMaskUriCredentialsHidesTheUserInfoWholeAndEveryQueryValue);
    CPPUNIT_TEST(testClientUriShowsPathAndQueryNamesOnly);
    CPPUNIT_TEST(testEscapeForLogKeepsAPeersTextOnOneLine);
    CPPUNIT_TEST(testEscapeForLogCutsALongTextAndSaysItsLength);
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

    void testMaskUriCredentialsHidesTheUserInfoWholeAndEveryQueryValue()
    {
        const char* const cases[][2] = {
            {"https://S7TOKEN@git.example/repo.git", "https://***@git.example/repo.git"},
            {"tcp://user:secret@h:1/p", "tcp://***@h:1/p"},
            // A password holding "/", "?" or "@" is hidden whole, as maskPassword takes it.
            {"http://user:a/b?c@d:e@proxy:8080/x", "http://***@proxy:8080/x"},
            {"https://h/x?password=S1&user=bob;k=v", "https://h/x?password=***&user=***;k=***"},
            {"https://h/x?S2&=S3&", "https://h/x?***&=***&"},
            // A fragment is hidden whole, and of a path's parameters only their names show.
            {"https://h/cb#access_token=S4&state=x", "https://h/cb#***"},
            {"https://h/x;password=S5;user=u/y?a=b", "https://h/x;password=***;user=***?a=***"},
            {"https://h;password=S6", "https://h;password=***"},
            {"https://u@h/x?q=a@b", "https://***@b"},
            {"ssl://host:8080/a:b", "ssl://host:8080/a:b"},
            {"https://h/x?", "https://h/x?"},
            {"key=tcp://u:p@h?x=1", "key=tcp://***@h?x=***"},
            {"plain?password=x", "plain?password=x"},
            // A "://" in a query begins a value, not a URI.
            {"x?token=S8&u=https://h/x?y=z", "x?token=***&u=***?y=***"},
            {"x?t=S9://h", "x?t=***"},
            {"", ""},
        };
        for (const auto& c : cases)
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c[0], std::string(c[1]), Common::Redaction::maskUriCredentials(c[0]));
    }

    // What a client gave (a resource, an upgrade's target, a URI ending in one) shows its path and
    // its query's names, never a value, escaped and cut as any text a peer chose.
    void testClientUriShowsPathAndQueryNamesOnly()
    {
        const std::string cases[][2] = {
            {"/deny?access_token=S1", "/deny?access_token=***"},
            {"deny?a=S2&b=S3;c=S4", "deny?a=***&b=***;c=***"},
            {"/deny?S5&=S6&", "/deny?***&=***&"},
            {"/x#S7", "/x#***"},
            {"/x;jsessionid=S8/y", "/x;jsessionid=***"},
            {"/model", "/model"},
            {"/x?", "/x?"},
            {"/x#", "/x#"},
            // A "://" of a value begins no URI.
            {"/deny?access_token=S15&next=https://h/x", "/deny?access_token=***&next=***"},
            {"x?t=S16://h", "x?t=***"},
            {"ws://127.0.0.1:17642/deny?access_token=S9", "ws://127.0.0.1:17642/deny?access_token=***"},
            // The user info ends with the authority: an "@" of the path hides no address.
            {"tcp://127.0.0.1:5555/x@y?t=S10", "tcp://127.0.0.1:5555/x@y?t=***"},
            {"ws://u:S11@h/x@y", "ws://***@h/x@y"},
            // Masked first, then escaped: a peer's quote or line end cannot end its field.
            {"/a'b\nc?d=S12\ne", "/a\\'b\\x0ac?d=***"},
            {"/caf\xc3\xa9?t=S13", "/caf\\xc3\\xa9?t=***"},
            {"", ""},
        };
        for (const auto& c : cases)
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c[0], c[1], Common::Redaction::escapeClientUriForLog(c[0]));
        const std::string path(300, 'p');
        CPPUNIT_ASSERT_EQUAL(path.substr(0, Common::Redaction::kMaxShownBytes) + "... (306 bytes)",
                             Common::Redaction::escapeClientUriForLog(path + "?t=S14"));
    }

    void testEscapeForLogKeepsAPeersTextOnOneLine()
    {
        const std::string cases[][2] = {
            {"/capa/a\nb", "/capa/a\\x0ab"},
            {"1.0\r\nFAKE ERROR line", "1.0\\x0d\\x0aFAKE ERROR line"},
            {std::string("model\0/../x", 11), "model\\x00/../x"},
            {"tab\there\x7f", "tab\\x09here\\x7f"},
            // A backslash is doubled, so "\x0a" sent as text cannot pass for an escaped line end.
            {"a\\x0ab", "a\\\\x0ab"},
            // A quote cannot end the field it stands in.
            {"x' (rule 'model'): accepted", "x\\' (rule \\'model\\'): accepted"},
            {"say \"hi\"", "say \\\"hi\\\""},
            // Every byte outside printable ASCII shows as itself, whatever charset the log is written in.
            {"caf\xc3\xa9 / ok", "caf\\xc3\\xa9 / ok"},
            {"caf\xc3\xa8", "caf\\xc3\\xa8"},
            {"\xff\x80", "\\xff\\x80"},
            {"", ""},
        };
        for (const auto& c : cases)
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c[1], c[1], Common::Redaction::escapeForLog(c[0]));
        CPPUNIT_ASSERT(Common::Redaction::escapeForLog(std::wstring(L"a\nb\\\u00e9\u2026\U0001f600'")) ==
                       L"a\\x0ab\\\\\\xe9\\u2026\\U0001f600\\'");
    }

    // What a peer sends may be as long as it likes; what it shows in the log is not: 256 bytes of
    // escaped text at most, no escape cut in two, and the whole length said.
    void testEscapeForLogCutsALongTextAndSaysItsLength()
    {
        const std::string fits(Common::Redaction::kMaxShownBytes, 'a');
        CPPUNIT_ASSERT_EQUAL(fits, Common::Redaction::escapeForLog(fits));
        CPPUNIT_ASSERT_EQUAL(fits + "... (257 bytes)", Common::Redaction::escapeForLog(fits + "b"));

        std::string controls;
        for (int i = 0; i < 65400; ++i)
            controls += static_cast<char>(i % 32);
        const std::string shown = Common::Redaction::escapeForLog(controls);
        // 64 escapes of four bytes fill the 256.
        CPPUNIT_ASSERT_EQUAL(std::string("\\x00\\x01\\x02"), shown.substr(0, 12));
        CPPUNIT_ASSERT_EQUAL(std::string("\\x1f... (65,400 bytes)"), shown.substr(252));
        // An escape that would pass the bound is left out whole.
        const std::string shifted = Common::Redaction::escapeForLog("ab" + controls);
        CPPUNIT_ASSERT_EQUAL(std::string("\\x1e... (65,402 bytes)"), shifted.substr(250));

        const std::wstring wide(300, L'\u00e9');
        CPPUNIT_ASSERT(Common::Redaction::escapeForLog(wide).substr(252) == L"\\xe9... (300 characters)");
    }
};

} // namespace

SELFTEST_SUITE(RedactionTest);
