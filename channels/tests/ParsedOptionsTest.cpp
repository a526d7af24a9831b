#include "tools/ParsedOptions.h"
#include "net/OptionKeys.h"
#include "net/Redaction.h"
#include "selftest/SuiteRegistry.h"

#include <cppunit/extensions/HelperMacros.h>

#include <iterator>
#include <map>
#include <string>
#include <vector>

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
    {"EnableProxy=true;ValidateServerName=false;CAPath=/c;CipherList=HIGH:!aNULL",
     "EnableProxy=true;ValidateServerName=false;CAPath=/c;CipherList=HIGH:!aNULL"},
    {"PrivatePassword=x;", "PrivatePassword=***;"},
    // A pass phrase holding ";": its rest is no key a transport reads, so nothing of it shows.
    {"PrivatePassword=Top;Secret=Value;CertificateFile=c.pem", "PrivatePassword=***;***;CertificateFile=c.pem"},
    {"PrivatePassword=a;b;c=d;;NoCertify=true", "PrivatePassword=***;***;***;***;NoCertify=true"},
    {"PrivatePassword=x;;", "PrivatePassword=***;***;"},
    // Only what is known to be public shows: an unknown key's value, a misspelt key's included, is
    // hidden, and so is an unknown item right after a value that may be secret; a slip of a key
    // stands for itself, and after a slip of a public key's value nothing is hidden.
    {"NoCertfy=true;CAFile=/ca.pem", "NoCertfy=***;CAFile=/ca.pem"},
    {"CertficateFile=/a.pem;Other=1", "CertficateFile=***;Other=***"},
    {"certificatefile=/a.pem;privatekeyfile=/k.pem", "certificatefile=***;privatekeyfile=***"},
    {"PrivatePassword=change-me;NoCertfy=true", "PrivatePassword=***;NoCertfy=***"},
    {"privatepassword=a;b;CAFile=/ca.pem", "privatepassword=***;***;CAFile=/ca.pem"},
    {"Other=1;rest", "Other=***;***"},
    // A key a transport reads is taken as that key wherever it stands.
    {"Other=1;PrivatePassword=x;EnableProxy=true", "Other=***;PrivatePassword=***;EnableProxy=true"},
    {"nocertify=true", "nocertify=***"},
    {" CAFile=/ca.pem", " CAFile=***"},
    {"Password=x=y", "Password=***"},
    {"Password=", "Password=***"},
    // An item without "=" holds no value.
    {"PrivatePassword;Other=1", "PrivatePassword;Other=***"},
    {"a;;b=1", "a;;b=***"},
    {";", ";"},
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
    CPPUNIT_TEST(testMaskedArguments);
    CPPUNIT_TEST(testValuesTheGatewayFilledInAreShown);
    CPPUNIT_TEST(testMisspeltKeys);
    CPPUNIT_TEST(testShownItemsNameOnlyWhatIsShown);
    CPPUNIT_TEST(testListenOptionKeys);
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

    // Each argument quoted, so that the arguments' bounds show.
    static std::string quoted(const std::vector<std::string>& arguments)
    {
        std::string written;
        for (const std::string& argument : arguments)
            written += " '" + argument + "'";
        return written;
    }

    // A program's arguments show what is known to be public, written "key=value", "--key=value",
    // "--key value", "-kvalue", "key: value" or "/key:value", one word or several in one argument.
    void testMaskedArguments()
    {
        using Arguments = std::vector<std::string>;
        const struct
        {
            Arguments arguments;
            Arguments shown;
        } cases[] = {
            {{"--dbpass=hunter2", "password=hunter2", "--dbpass", "hunter2"},
             {"--dbpass=***", "password=***", "--dbpass", "***"}},
            // The model host's options, as the example rule gives them.
            {{"--listenuri", "tcp://127.0.0.1:7400", "--closetimeout", "30", "--zerbconfig=/etc/z.json"},
             {"--listenuri", "tcp://127.0.0.1:7400", "--closetimeout", "30", "--zerbconfig=/etc/z.json"}},
            // A token may stand where the user name does: the user info goes whole.
            {{"--listenuri", "tcp://u:s@127.0.0.1:1/", "--listen-uri=ssl://u:s@h:1"},
             {"--listenuri", "tcp://***@127.0.0.1:1/", "--listen-uri=ssl://***@h:1"}},
            {{"--listenoptions", "CAFile=k;PrivatePassword=s;rest", "--listen-options=PrivatePassword=s"},
             {"--listenoptions", "CAFile=k;PrivatePassword=***;***", "--listen-options=PrivatePassword=***"}},
            // A switch takes no value; an unknown option may, and one that starts with '-' may be that
            // value as well as an option, so what follows it is hidden too.
            {{"--service", "plain", "--verbose", "--quiet", "--dbpass", "-secret", "secret"},
             {"--service", "plain", "--verbose", "--quiet", "***", "***", "***"}},
            {{"-p", "hunter2", "--closetimeout", "-1", "-1"}, {"-p", "***", "--closetimeout", "-1", "-1"}},
            {{"--verbose", "--listenuri", "tcp://127.0.0.1:1"}, {"--verbose", "--listenuri", "tcp://127.0.0.1:1"}},
            // Options are matched as written.
            {{"--ListenUri=tcp://h:1", "--PASSWORD=s=t", "--options=CAFile=k"},
             {"--ListenUri=***", "--PASSWORD=***", "--options=***"}},
            {{"PrivatePassword=s;KeyFile=k", "tcp://u:s@127.0.0.1:1/", "a=b", "user@host:1", "", "-", "--service=x"},
             {"PrivatePassword=***;***", "tcp://***@127.0.0.1:1/", "a=***", "user@host:1", "", "-", "--service=***"}},
            {{"--dbpass"}, {"--dbpass"}},
            {{}, {}},
            // A value glued to a one-letter option; a number is no option.
            {{"-pS2attached", "-Xmx512m", "-u=root", "-5", "-q"}, {"-p***", "-X***", "-u=***", "-5", "-q"}},
            // An argument holding blanks, word by word: a word after a hidden value may be its rest,
            // unless it is an option's name or a key.
            {{"--password S9 quoted-space", "-p S8 --closetimeout 30", "user=bob pass=S7 rest", "a plain text"},
             {"--password *** ***", "-p *** --closetimeout 30", "user=*** pass=*** ***", "a plain text"}},
            // "key: value" and "/key:value" count as "key=value", within an argument or across two.
            {{"password: T10-colon", "/password:S11-win", "token:", "S12", "/user:", "S13", "/help"},
             {"password: ***", "/password:***", "token:", "***", "/user:", "***", "/help"}},
            {{"CertificateFile: /etc/gw.crt", "/CAFile:/etc/ca.pem", "/usr/bin:/bin"},
             {"CertificateFile: /etc/gw.crt", "/CAFile:/etc/ca.pem", "/usr/bin:/bin"}},
            // Every query value, and a user info without a password.
            {{"https://S7TOKEN@git.example/repo.git", "https://git.example/x?password=S14&user=bob#frag",
              "--listenuri=tcp://127.0.0.1:1/?key=S15", "url=https://git.example/?a=b", "https://git.example/a/b"},
             {"https://***@git.example/repo.git", "https://git.example/x?password=***&user=***#***",
              "--listenuri=tcp://127.0.0.1:1/?key=***", "url=***", "https://git.example/a/b"}},
        };
        for (const auto& c : cases)
            CPPUNIT_ASSERT_EQUAL_MESSAGE(quoted(c.arguments), quoted(c.shown), quoted(net::maskArguments(c.arguments)));
        CPPUNIT_ASSERT_EQUAL(std::string("--dbpass=***"), net::maskArgumentSecrets("--dbpass=hunter2"));
    }

    // What the gateway filled in itself (the port and address it picked for the program) is
    // public wherever it stands, also as an unknown option's value or in a URI of its own.
    void testValuesTheGatewayFilledInAreShown()
    {
        using Arguments = std::vector<std::string>;
        const Arguments filled = {"127.0.0.1", "40123", "127.0.0.1:40123"};
        const struct
        {
            Arguments arguments;
            Arguments shown;
        } cases[] = {
            {{"--port", "40123", "--host", "127.0.0.1"}, {"--port", "40123", "--host", "127.0.0.1"}},
            {{"--url", "tcp://127.0.0.1:40123/x", "--url", "tcp://u:S@127.0.0.1:40123"},
             {"--url", "tcp://127.0.0.1:40123/x", "--url", "tcp://***@127.0.0.1:40123"}},
            // Another number is no port of the gateway's; what follows a filled value may be its rest.
            {{"--dbpass", "40124", "password: 40123 S17"}, {"--dbpass", "***", "password: 40123 ***"}},
        };
        for (const auto& c : cases)
            CPPUNIT_ASSERT_EQUAL_MESSAGE(quoted(c.arguments), quoted(c.shown),
                                         quoted(net::maskArguments(c.arguments, filled)));
        CPPUNIT_ASSERT_EQUAL(std::string(" '--port' '***'"), quoted(net::maskArguments({"--port", "40123"})));
    }

    void testMisspeltKeys()
    {
        const char* const cases[][2] = {
            {"certificatefile", "CertificateFile"},
            {"NoCertfy", "NoCertify"},
            {"NoCetrify", "NoCertify"},
            {"CertficateFile", "CertificateFile"},
            {"CAFiles", "CAFile"},
            {"PrivatePasword", "PrivatePassword"},
            {"enableproxy", "EnableProxy"},
            {"CertificateFile", ""},
            {"NoCert", ""},
            {"CertFile", ""},
            {"Secret", ""},
            {"", ""},
        };
        for (const auto& c : cases)
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c[0], std::string(c[1]), net::misspeltOptionKey(c[0]));
    }

    void testShownItemsNameOnlyWhatIsShown()
    {
        const std::vector<net::ShownOptionItem> items =
            net::showOptionItems("NoCertfy=true;PrivatePassword=Top;Secret=Value;More;CAFile=/ca.pem;"
                                 "PrivatePassword=x;NoCertfy=true;certificatefile=c;Other=1");
        const struct
        {
            const char* key;
            const char* meant;
            bool hidden;
        } expected[] = {
            {"NoCertfy", "NoCertify", false},
            {"PrivatePassword", "", false},
            {"", "", true},
            {"", "", true},
            {"CAFile", "", false},
            {"PrivatePassword", "", false},
            // Right after a secret, but a slip of a key, not a pass phrase's rest.
            {"NoCertfy", "NoCertify", false},
            {"certificatefile", "CertificateFile", false},
            // After a slip of a public key's value: no secret before it.
            {"Other", "", false},
        };
        CPPUNIT_ASSERT_EQUAL(std::size(expected), items.size());
        for (size_t i = 0; i < items.size(); ++i)
        {
            CPPUNIT_ASSERT_EQUAL(std::string(expected[i].key), items[i].key);
            CPPUNIT_ASSERT_EQUAL(std::string(expected[i].meant), items[i].meant);
            CPPUNIT_ASSERT_EQUAL(expected[i].hidden, items[i].hidden);
        }
    }

    void testListenOptionKeys()
    {
        const struct
        {
            const char* scheme;
            const char* key;
            bool read;
        } cases[] = {
            {"ssl", "CertificateFile", true},   {"https", "NoCertify", true},         {"wss", "PrivatePassword", true},
            {"wss", "EnableWeakMethods", true}, {"tcp", "CertificateFile", false},    {"ws", "CAFile", false},
            {"ssl", "EnableProxy", false},      {"wss", "ValidateServerName", false}, {"ssl", "certificatefile", false},
            {"SSL", "CertificateFile", false},
        };
        for (const auto& c : cases)
            CPPUNIT_ASSERT_EQUAL_MESSAGE(std::string(c.scheme) + " " + c.key, c.read,
                                         net::isListenOptionKey(c.scheme, c.key));
    }
};

SELFTEST_SUITE(ParsedOptionsTest);
