/*
 * Pins down how option strings such as "CAFile=/ca.pem;NoCertify=true" are read and how they and
 * program arguments are masked before they are shown. Most tests walk a table of inputs with
 * expected results and name the row in the assertion message, so a new case is usually a new row.
 * The first part covers tools::ParsedOptions: splitting, merging and flags. The rest covers the
 * net functions that decide which keys and values may show, which key a misspelt one means, and
 * which keys a listening transport reads. The masking tables follow one principle: what is not
 * known to be public is hidden.
 */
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

// Text to parse, possibly null, and the whole map expected from it, so that an entry too many
// fails as well.
struct OptionParseCase
{
    const char* text;
    Entries entries;
};

// An item ends at ";", so "NoCertify=true;" is one item and ";" is one empty item, stored under
// the empty key. The first "=" splits an item, which leaves "b=c" as the value in "a=b=c". Blanks
// belong to the key or value they touch, and of two equal keys the later one wins.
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

// defaultText is what isFlagSet gets as its second argument and judges when the key is absent.
struct FlagCase
{
    const char* text;
    const char* defaultText;
    bool on;
};

// A flag is on just for the exact text "true": another case or a blank beside it turns it off. A
// blank before the key makes it a different key, so the default decides, as it does for "Other=1",
// which is on because its default is "true".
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

// Option text, possibly null, and the form in which it may be shown.
struct OptionMaskCase
{
    const char* text;
    const char* masked;
};

// A value that may be secret can itself contain ";", so the items after it count as its rest until
// a recognised key comes. In "PrivatePassword=a;b;c=d;;NoCertify=true" the items "b", "c=d" and
// the empty one each become "***", and NoCertify ends the run and shows its value. Without a
// secret before it, the empty item in "a;;b=1" stays as it is. The number of separators is kept
// throughout.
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
    // A test method that is missing from this list compiles but does not run.
    CPPUNIT_TEST_SUITE(ParsedOptionsTest);
    CPPUNIT_TEST(testParse);
    CPPUNIT_TEST(testParseAddsToTheMap);
    CPPUNIT_TEST(testFlags);
    CPPUNIT_TEST(testMaskedOptionText);
    CPPUNIT_TEST(testMaskedArgumentsShowOnlyTheKindsKnownToBePublic);
    CPPUNIT_TEST(testKitOptionsShowTheirValuesOnlyOnTheKitsProgramsAndByKind);
    CPPUNIT_TEST(testMisspeltKeys);
    CPPUNIT_TEST(testShownItemsNameOnlyWhatIsShown);
    CPPUNIT_TEST(testListenOptionKeys);
    CPPUNIT_TEST_SUITE_END();

public:
    void testParse()
    {
        for (const OptionParseCase& c : kOptionParseCases)
        {
            // Made anew for each row, because parse adds to the entries already there.
            tools::ParsedOptions options;
            options.parse(c.text);
            // Null rows get a printable name, since a message string cannot be built from a null
            // pointer.
            CPPUNIT_ASSERT_MESSAGE(c.text ? c.text : "(null)", options.entries() == c.entries);
        }
    }

    // A second parse merges: b changes from 2 to 3, and a, which the second text does not mention,
    // keeps 1. Looking up "A" fails because keys are case-sensitive.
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
            // The default is passed on every row, also where the text holds the key, to show that
            // a present key overrides it.
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.text ? c.text : "(null)", c.on,
                                         options.isFlagSet("EnableProxy", c.defaultText));
        }
    }

    void testMaskedOptionText()
    {
        // A null text is allowed and gives an empty string, as the table's last row expects.
        for (const OptionMaskCase& c : kOptionMaskCases)
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.text ? c.text : "(null)", std::string(c.masked),
                                         net::maskOptionSecrets(c.text));
    }

    // Each argument quoted, so that the arguments' bounds show.
    static std::string quoted(const std::vector<std::string>& arguments)
    {
        // Two arguments give " '-p' '***'" and a single one with a blank gives " '-p ***'". Joined
        // without quotes the two would look alike, and a masking that merged or split arguments
        // would pass.
        std::string written;
        for (const std::string& argument : arguments)
            written += " '" + argument + "'";
        return written;
    }

    // A program's arguments show each kind of word that is known to be public, and nothing of any
    // other, whichever program they are given to: one row a kind, shown or hidden, each argument
    // quoted so that the arguments' bounds show.
    void testMaskedArgumentsShowOnlyTheKindsKnownToBePublic()
    {
        using Arguments = std::vector<std::string>;
        // The port and address the gateway picked for the program.
        const Arguments filled = {"127.0.0.1", "40123", "127.0.0.1:40123"};
        // The words S3 to S40 mark what must not show; none of them occurs in a shown column. A
        // row can depend on the order of its arguments: in "--dbpass", "-S10", "S11" the second
        // word is hidden as the option's value and the third as a bare word. Inside one argument a
        // hidden value may go on after a blank, so "user=S35 42 --verbose" loses the number too,
        // which would show if it stood alone, while the option name after it shows again.
        const struct
        {
            const char* kind;
            Arguments arguments;
            Arguments shown;
        } cases[] = {
            // Shown.
            {"what the gateway filled in, wherever it stands",
             {"--port", "40123", "--host=127.0.0.1", "tcp://u:S3@127.0.0.1:40123/x?t=S4"},
             {"--port", "40123", "--host=127.0.0.1", "tcp://***@127.0.0.1:40123/x?t=***"}},
            {"an option's name", {"--db.pass_2=S4", "-p"}, {"--db.pass_2=***", "-p"}},
            {"a key before '=' or ':'",
             {"password=S5", "password:S6", "admin:S7@db.example:5432", "--pass:S8"},
             {"password=***", "password:***", "admin:***", "--pass:***"}},
            {"a number", {"30", "-5", "+0.25", "1.5.2"}, {"30", "-5", "+0.25", "***"}},
            {"a path",
             {"/var/lib/velmo/m.db", "./m.db", "../m.db", "~/m.db", "/"},
             {"/var/lib/velmo/m.db", "./m.db", "../m.db", "~/m.db", "/"}},
            {"the ends of options", {"-", "--"}, {"-", "--"}},
            // Hidden.
            {"the value after an option that is no switch of the programs, also one starting with '-'",
             {"--dbpass", "S9", "-p", "1234", "--dbpass", "-S10", "S11", "--dbpass", "--S12"},
             {"--dbpass", "***", "-p", "***", "--dbpass", "***", "***", "--dbpass", "***"}},
            {"the value after 'key:', here or in the next argument, also when 'key:' may be an option's value",
             {"password:", "S13", "token: 42", "--dbpass", "password:", "S13:x"},
             {"password:", "***", "token: ***", "--dbpass", "***", "***"}},
            {"a bare word", {"plain", "S14", "S15=="}, {"***", "***", "***"}},
            {"a base64 value, whose '=' ends it", {"ZQ12aGVsbG8gd29ybGQgdG9rZW4=", "-pZQ12aGVsbG8="}, {"***", "-p***"}},
            {"a URI and its user info",
             {"https://S16@git.example/r.git", "https://h.example/x;password=S17;user=u"},
             {"https:***", "https:***"}},
            {"a path holding ':', '@', '?', '#', ';' or '='",
             {"/usr/bin:/bin", "/x@S18", "/x?t=S19", "/x#S20", "/x;p=S21", "/x=S22"},
             {"***", "***", "***", "***", "***", "***"}},
            {"JSON", {"{\"password\":\"S23\"}", "[\"S24\"]"}, {"***", "***"}},
            {"a word holding a byte beyond ASCII, a blank of another alphabet among them",
             {"--password\xc2\xa0S25", "/opt/m\xc2\xa0S26", "p\xc3\xa4ss=S27"},
             {"***", "***", "***"}},
            {"a value glued to a one-letter option, '=' in it included",
             {"-pS28", "-pS29=t", "-u=S30"},
             {"-p***", "-p***", "-u=***"}},
            {"an option's name holding what no name holds", {"--pa$$word=S31", "--S32/x"}, {"***", "***"}},
            {"a number or path after a value hidden in the same argument, which may be its rest",
             {"--password S33 1234 /S34", "user=S35 42 --verbose"},
             {"--password *** *** ***", "user=*** *** --verbose"}},
            {"another number, not filled in", {"--dbpass", "40124"}, {"--dbpass", "***"}},
            {"a URI made of what was filled in, of no transport of the kit",
             {"--dbpass", "S36+x://40123"},
             {"--dbpass", "***"}},
            {"options spelt like the kit's, each with a value of no public kind",
             {"-c", "exit 3", "--closetimeout", "S37", "--config", "Server=db;Uid=sa;Password=S38", "--zerbconfig",
              "ProxyPassword=S39;ProxyUser=u", "--logfile", "password:S40"},
             {"-c", "*** ***", "--closetimeout", "***", "--config", "***", "--zerbconfig", "***", "--logfile", "***"}},
            {"nothing", {"", "  "}, {"", "  "}},
        };
        // One of the kit's programs and a foreign one share the same expected column, so a rule
        // that treated these rows differently by program would fail for one of them.
        for (const char* program : {"/opt/velmo/bin/q7rapihost", "/bin/sh"})
        {
            for (const auto& c : cases)
                CPPUNIT_ASSERT_EQUAL_MESSAGE(std::string(program) + ": " + c.kind, quoted(c.shown),
                                             quoted(net::maskArguments(program, c.arguments, filled)));
        }
        // What the gateway did not fill in is no value of its own.
        CPPUNIT_ASSERT_EQUAL(std::string(" '--port' '***'"), quoted(net::maskArguments("/bin/x", {"--port", "40123"})));
        // The form that takes all arguments as one text keeps the option's name and hides what
        // follows "=".
        CPPUNIT_ASSERT_EQUAL(std::string("--dbpass=***"), net::maskArgumentSecrets("/bin/x", "--dbpass=hunter2"));
    }

    // The kit's option names make a value public only on the command line of one of the kit's
    // programs, known by its file name, and there only a value of a public kind; on any other
    // program's they are options like any other, whose values are hidden.
    void testKitOptionsShowTheirValuesOnlyOnTheKitsProgramsAndByKind()
    {
        using Arguments = std::vector<std::string>;
        // Each row is checked against two expectations. On a kit program "--service" is a switch,
        // so the 30 after it is a number of its own and shows. Elsewhere "--verbose" may take a
        // value, so "--service" is hidden as that value, although it looks like an option, and so
        // is 30. A value refused on a kit option is hidden whole: "/etc/z S6" becomes one "***"
        // there, but "*** ***" by the general rule, which goes word by word.
        const struct
        {
            const char* kind;
            Arguments arguments;
            Arguments onKitProgram;
            Arguments onOtherProgram;
        } cases[] = {
            {"a number, a path and a URI of the kit's transports, its user info and query values masked",
             {"--closetimeout", "30", "--config", "/etc/velmo/gw.cfg", "--listenuri", "tcp://u:s@h:1/x?key=S1#S2",
              "--zerbconfig=/etc/z.json"},
             {"--closetimeout", "30", "--config", "/etc/velmo/gw.cfg", "--listenuri", "tcp://***@h:1/x?key=***#***",
              "--zerbconfig=/etc/z.json"},
             {"--closetimeout", "***", "--config", "***", "--listenuri", "***", "--zerbconfig=***"}},
            {"a value of no public kind: JSON, a path holding '?', a bare word, blanks, another scheme's URI",
             {"--config", "{\"password\":\"S3\"}", "--logfile", "/tmp/x?token=S4", "--logcfg", "S5.xml", "--zerbconfig",
              "/etc/z S6", "--listenuri=http://h/S7", "--max-starts=S8"},
             {"--config", "***", "--logfile", "***", "--logcfg", "***", "--zerbconfig", "***", "--listenuri=***",
              "--max-starts=***"},
             {"--config", "***", "--logfile", "***", "--logcfg", "***", "--zerbconfig", "*** ***", "--listenuri=***",
              "--max-starts=***"}},
            {"an option string, by the rule of option strings",
             {"--listenoptions", "CAFile=k;PrivatePassword=s;rest", "--listen-options=PrivatePassword=s"},
             {"--listenoptions", "CAFile=k;PrivatePassword=***;***", "--listen-options=PrivatePassword=***"},
             {"--listenoptions", "***", "--listen-options=***"}},
            {"a switch takes no value",
             {"--verbose", "--service", "30"},
             {"--verbose", "--service", "30"},
             {"--verbose", "***", "***"}},
        };
        // The part after the last "/" decides, whatever the directory is.
        const char* const kitPrograms[] = {"/opt/velmo/bin/q7rapihost", "./q7rapihost", net::kGatewayProgram};
        // Near misses of that name: a suffix added, the name as a directory, another case, and no
        // name at all. All of them get the general rule, which hides more.
        const char* const otherPrograms[] = {"/bin/sh", "/opt/velmo/bin/q7rapihost.sh", "/opt/q7rapihost/bin/model",
                                             "Q7RAPIHOST", ""};
        for (const auto& c : cases)
        {
            for (const char* program : kitPrograms)
                CPPUNIT_ASSERT_EQUAL_MESSAGE(std::string(program) + ": " + c.kind, quoted(c.onKitProgram),
                                             quoted(net::maskArguments(program, c.arguments)));
            for (const char* program : otherPrograms)
                CPPUNIT_ASSERT_EQUAL_MESSAGE(std::string(program) + ": " + c.kind, quoted(c.onOtherProgram),
                                             quoted(net::maskArguments(program, c.arguments)));
        }
    }

    void testMisspeltKeys()
    {
        // A slip is a different case, or a letter left out, added or swapped with its neighbour:
        // "NoCetrify" has two letters swapped. The result is empty when there is nothing to
        // correct, as for "CertificateFile" itself, and when the text is too far from any key:
        // "NoCert" lacks three letters of "NoCertify".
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
        // "Secret=Value" and "More" follow the value of PrivatePassword, so they may be parts of a
        // pass phrase that holds ";". Their keys stay empty, which keeps such a part out of the
        // result, and CAFile ends the run.
        const std::vector<net::ShownOptionItem> items =
            net::showOptionItems("NoCertfy=true;PrivatePassword=Top;Secret=Value;More;CAFile=/ca.pem;"
                                 "PrivatePassword=x;NoCertfy=true;certificatefile=c;Other=1");
        // One entry for each item, in the order of the text. The hidden flag concerns the item as
        // a whole and not just its value: PrivatePassword has it false, because its key may be
        // named although maskOptionSecrets hides what it is set to.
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
        // Has to come before the loop, which takes its bound from items but indexes expected with
        // it; a longer result would read past the end of the table. A failed assertion throws and
        // so leaves the test here.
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
        // The certificate and key options count as read for ssl, https and wss, and not for the
        // plain tcp and ws. EnableProxy and ValidateServerName are known option keys, yet not read
        // when listening. Scheme and key must both match in case, so "SSL" and "certificatefile"
        // are refused.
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
        // The message joins scheme and key, because neither of them alone identifies a row: "ssl"
        // and "CertificateFile" both occur several times.
        for (const auto& c : cases)
            CPPUNIT_ASSERT_EQUAL_MESSAGE(std::string(c.scheme) + " " + c.key, c.read,
                                         net::isListenOptionKey(c.scheme, c.key));
    }
};

SELFTEST_SUITE(ParsedOptionsTest);
