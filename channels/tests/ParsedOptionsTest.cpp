#include "tools/ParsedOptions.h"
#include "net/Redaction.h"
#include "selftest/SuiteRegistry.h"

#include <cppunit/extensions/HelperMacros.h>

#include <map>

namespace {

using Entries = std::map<std::string, std::string>;

struct OptionParseCase
{
    const char* text;
    Entries entries;
};

const OptionParseCase kOptionParseCases[] = {
    {nullptr, {}},
    {"", {}},
    {"NoCertify=true;", {{"NoCertify", "true"}}},
    {"a=1;a=2", {{"a", "2"}}},
    {"a=b=c", {{"a", "b=c"}}},
    {"a;;b=1", {{"a", ""}, {"", ""}, {"b", "1"}}},
    {" a = 1 ;B=2", {{" a ", " 1 "}, {"B", "2"}}},
    {"EnableProxy", {{"EnableProxy", ""}}},
    {";", {{"", ""}}},
};

struct FlagCase
{
    const char* text;
    const char* defaultText;
    bool on;
};

const FlagCase kFlagCases[] = {
    {"EnableProxy=true", "false", true},
    {"EnableProxy=True", "false", false},
    {"EnableProxy= true", "false", false},
    {"EnableProxy=true ", "false", false},
    {"EnableProxy=", "false", false},
    {"EnableProxy", "false", false},
    {" EnableProxy=true", "false", false},
    {"Other=true", "false", false},
    {nullptr, "false", false},
    {"Other=1", "true", true},
    {"EnableProxy=false;EnableProxy=true", "false", true},
};

struct OptionMaskCase
{
    const char* text;
    const char* masked;
};

const OptionMaskCase kOptionMaskCases[] = {
    {"CertificateFile=a.pem;PrivatePassword=hunter2;NoCertify=true",
     "CertificateFile=a.pem;PrivatePassword=***;NoCertify=true"},
    {"PrivatePassword=x;", "PrivatePassword=***;"},
    {"Password=x=y", "Password=***"},
    {"Password=", "Password=***"},
    {"PasswordHint=x", "PasswordHint=x"},
    {"PrivatePassword", "PrivatePassword"},
    {"a=b=Password;;", "a=b=Password;;"},
    {"", ""},
    {nullptr, ""},
};

} // namespace

class ParsedOptionsTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(ParsedOptionsTest);
    CPPUNIT_TEST(testParse);
    CPPUNIT_TEST(testParseAddsToTheMap);
    CPPUNIT_TEST(testFlags);
    CPPUNIT_TEST(testMaskedOptionText);
    CPPUNIT_TEST(testMaskedArgument);
    CPPUNIT_TEST_SUITE_END();

public:
    void testParse()
    {
        for (const OptionParseCase& c : kOptionParseCases)
        {
            tools::ParsedOptions options;
            options.parse(c.text);
            CPPUNIT_ASSERT_MESSAGE(c.text ? c.text : "(null)", options.entries() == c.entries);
        }
    }

    void testParseAddsToTheMap()
    {
        tools::ParsedOptions options;
        options.parse("a=1;b=2");
        options.parse("b=3");
        std::string value;
        CPPUNIT_ASSERT(options.get("a", value));
        CPPUNIT_ASSERT_EQUAL(std::string("1"), value);
        CPPUNIT_ASSERT(options.get("b", value));
        CPPUNIT_ASSERT_EQUAL(std::string("3"), value);
        CPPUNIT_ASSERT(!options.get("A", value));
    }

    void testFlags()
    {
        for (const FlagCase& c : kFlagCases)
        {
            tools::ParsedOptions options;
            options.parse(c.text);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.text ? c.text : "(null)", c.on,
                                         options.isFlagSet("EnableProxy", c.defaultText));
        }
    }

    void testMaskedOptionText()
    {
        for (const OptionMaskCase& c : kOptionMaskCases)
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.text ? c.text : "(null)", std::string(c.masked),
                                         net::maskOptionSecrets(c.text));
    }

    void testMaskedArgument()
    {
        const char* const cases[][2] = {
            {"PrivatePassword=s;KeyFile=k", "PrivatePassword=***;KeyFile=k"},
            {"tcp://u:s@127.0.0.1:1/", "tcp://u:***@127.0.0.1:1/"},
            {"--listen-uri=ssl://u:s@h:1", "--listen-uri=ssl://u:***@h:1"},
            {"--options=KeyFile=k;PrivatePassword=s", "--options=KeyFile=k;PrivatePassword=***"},
            {"--PASSWORD=s=t", "--PASSWORD=***"},
            {"--password", "--password"},
            {"-c", "-c"},
            {"", ""},
            {"a=b", "a=b"},
            {"user@host:1", "user@host:1"},
        };
        for (const auto& c : cases)
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c[0], std::string(c[1]), net::maskArgumentSecrets(c[0]));
    }
};

SELFTEST_SUITE(ParsedOptionsTest);
