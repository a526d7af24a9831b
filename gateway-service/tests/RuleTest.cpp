/*
 * Checks how rules are loaded from files, matched against a resource and executed, and which texts
 * they report when something is wrong. Most tests are tables: a loop writes a rule file into a
 * temporary folder or builds a Rule around a mock action, then compares one string per case. Two
 * helpers make that possible: loadError() turns a load into its error text, and answer() turns a
 * match into operation, code and text. The expected messages are compared literally, so rewording
 * a message in the gateway means changing the tables here.
 */
#include "RecordingResolveResult.h"
#include "RuleFolder.h"

#include "zerbsvc/IAction.h"
#include "zerbsvc/RejectAction.h"
#include "zerbsvc/Rule.h"
#include "zerbsvc/VariableMap.h"

#include "Common/SmartPtr.h"

#include "selftest/CapturingAppender.h"
#include "selftest/SuiteRegistry.h"

#include <cppunit/extensions/HelperMacros.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <iterator>
#include <stdexcept>
#include <string>

namespace zerbsvc {

namespace {

const std::vector<std::string> noEncodings;

// Loads the file and drops the rule at once, as just the outcome matters. A std::runtime_error
// becomes its text; an exception of another kind passes through and fails the test. The
// parentheses in the success value keep it apart from the error texts, which the tests expect to
// begin with "while loading" or "no such file".
std::string loadError(const std::string& path)
{
    try
    {
        const Common::SmartPtr<Rule> rule(Rule::loadFromFile(path.c_str(), nullptr));
    }
    catch (const std::runtime_error& e)
    {
        return e.what();
    }
    return "(loaded)";
}

// The one answer a rule gives to resource, or "no match".
std::string answer(Rule& rule, const char* resource)
{
    // A fresh recorder for each call, so answers from an earlier match cannot be counted here.
    const Common::SmartPtr<RecordingResolveResult> result(new RecordingResolveResult());
    if (!rule.matchAndExecute(nullptr, nullptr, resource, noEncodings, result.get()))
    {
        // A rule that does not match must leave the result untouched, so that another rule could
        // still answer.
        CPPUNIT_ASSERT(result->answers().empty());
        return "no match";
    }
    // Operation, code and text are joined with single spaces, as in "reject 403 access denied". An
    // empty text therefore leaves a trailing space, which the expected strings have to include.
    const RecordingResolveResult::Answer only = result->only();
    return only.operation + " " + std::to_string(only.code) + " " + only.text;
}

} // namespace

// The fixture has no fields: each test makes its own folder, rules and log captures, so the tests
// do not depend on their order. A new test method has to be entered in the list below as well, or
// it compiles but does not run.
class RuleTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(RuleTest);
    CPPUNIT_TEST(testActionKinds);
    CPPUNIT_TEST(testLoadErrors);
    CPPUNIT_TEST(testKeysTheGatewayDoesNotReadAreNamed);
    CPPUNIT_TEST(testRejectOptions);
    CPPUNIT_TEST(testWholeNameMatch);
    CPPUNIT_TEST(testNamedGroups);
    CPPUNIT_TEST(testCaptureFreeTexts);
    CPPUNIT_TEST_SUITE_END();

public:
    // The casts from plain numbers pin the value of each action kind as well as its name, so
    // reordering the enumeration fails here. Number 3 lies past the last named kind and must yield
    // a printable text. Both sides are std::string so that characters are compared, not pointers.
    void testActionKinds()
    {
        CPPUNIT_ASSERT_EQUAL(std::string("Reject"), std::string(IAction::getTypeName(ActionType(0))));
        CPPUNIT_ASSERT_EQUAL(std::string("CreateProcess"), std::string(IAction::getTypeName(ActionType(1))));
        CPPUNIT_ASSERT_EQUAL(std::string("<Mock>"), std::string(IAction::getTypeName(ActionType(2))));
        CPPUNIT_ASSERT_EQUAL(std::string("<error>"), std::string(IAction::getTypeName(ActionType(3))));
        const Common::SmartPtr<IAction> reject(new RejectAction(403, "access denied"));
        CPPUNIT_ASSERT_EQUAL(ActionTypeReject, reject->getType());
    }

    // Goes through the ways a load can fail: first faults in the content, from the table, then
    // faults of the path itself (missing, a folder, too large, a FIFO), and last a bad regular
    // expression. The full message is compared, prefix and path included, except where the tail
    // comes from the regular-expression library.
    void testLoadErrors()
    {
        const RuleFolder folder;
        // The smallest valid action, shared by the rules built after the table, which are about
        // something other than the action.
        const std::string reject = "\"Action\": {\"Type\": \"Reject\"}";
        struct Case
        {
            // Written out as a C string, so a case ends at its first zero byte. The UTF-16 cases
            // therefore hold little more than the byte-order mark.
            const char* content;
            // Behind "while loading '<path>': ", or behind "no such file: '<path>': " when it starts
            // with '!'.
            std::string expected;
        };
        // Columns count from 1. In {"Name": "n",} the comma is column 13 and the brace that should
        // have been a member name is 14. With the UTF-8 mark in front of {"Name" 1}, the stray 1
        // is still column 9, not 12. A JSON null is treated as an empty object: a whole file of
        // null lacks 'Name', and a null "Match" passes, so the complaint is about 'Action.Type'.
        // 2147483648 is one more than a 32-bit int holds, and 401.0 is refused although its value
        // is whole.
        const Case cases[] = {
            {"", "!the file is empty"},
            {"{", "json parse error at line 1, column 2: Missing '}' or object member name"},
            {"{\"Name\": \"n\",}", "json parse error at line 1, column 14: Missing '}' or object member name"},
            // Whatever follows the object is an error: a second object, or half a rule pasted after it.
            {"{\"Name\": \"n\", \"Match\": {}, \"Action\": {\"Type\": \"Reject\"}}\n\n  {\"Name\": \"m\"}",
             "json parse error at line 3, column 3: Syntax error: text after the value."},
            {"{\"Name\": \"n\", \"Match\": {}, \"Action\": {\"Type\": \"Reject\"}}}",
             "json parse error at line 1, column 57: Syntax error: text after the value."},
            // A byte-order mark is no part of the text, so a fault's column is what an editor shows.
            {"\xEF\xBB\xBF{\"Name\" 1}", "json parse error at line 1, column 9: Missing ':' after object member name"},
            // A file saved as UTF-16 is named so, rather than as a syntax error at its first byte.
            {"\xFF\xFE{",
             "the file is written in UTF-16 (it begins with a byte-order mark of UTF-16): save it as UTF-8"},
            {"\xFE\xFF",
             "the file is written in UTF-16 (it begins with a byte-order mark of UTF-16): save it as UTF-8"},
            {"[1]", "rule file should hold a JSON object"},
            {"\"text\"", "rule file should hold a JSON object"},
            {"null", "Field 'Name' is required"},
            {"{}", "Field 'Name' is required"},
            {"{\"Name\": 1}", "Field 'Name' should be a string"},
            {"{\"Name\": \"n\"}", "Field 'Match' is required"},
            {"{\"Name\": \"n\", \"Match\": \"x\"}", "Field 'Match' should be an object"},
            {"{\"Name\": \"n\", \"Match\": {\"Resource\": 1}}", "Field 'Match.Resource' should be a string"},
            {"{\"Name\": \"n\", \"Match\": {}}", "Field 'Action' is required"},
            {"{\"Name\": \"n\", \"Match\": {}, \"Action\": []}", "Field 'Action' should be an object"},
            {"{\"Name\": \"n\", \"Match\": {}, \"Action\": {}}", "Field 'Action.Type' is required"},
            {"{\"Name\": \"n\", \"Match\": null, \"Action\": null}", "Field 'Action.Type' is required"},
            {"{\"Name\": \"n\", \"Match\": {}, \"Action\": {\"Type\": 0}}", "Field 'Action.Type' should be a string"},
            {"{\"Name\": \"n\", \"Match\": {}, \"Action\": {\"Type\": \"reject\"}}", "unknown action type 'reject'"},
            // A wrong action type and bad options come before a bad expression.
            {"{\"Name\": \"n\", \"Match\": {\"Resource\": \"(\"}, \"Action\": {\"Type\": \"Nope\"}}",
             "unknown action type 'Nope'"},
            {"{\"Name\": \"n\", \"Match\": {\"Resource\": \"(\"}, "
             "\"Action\": {\"Type\": \"Reject\", \"Options\": [1]}}",
             "'Options' : should be an object"},
            {"{\"Name\": \"n\", \"Match\": {\"Resource\": \"(\"}, "
             "\"Action\": {\"Type\": \"Reject\", \"Options\": {\"ErrorCode\": 2147483648}}}",
             "long out of integer range"},
            // A refusal the author wrote is never replaced by the default one.
            {"{\"Name\": \"n\", \"Match\": {}, \"Action\": {\"Type\": \"Reject\", \"Options\": {\"ErrorCode\": "
             "\"forbidden\"}}}",
             "Field 'Action.Options.ErrorCode' should be an integer"},
            {"{\"Name\": \"n\", \"Match\": {}, \"Action\": {\"Type\": \"Reject\", \"Options\": {\"ErrorCode\": "
             "401.0}}}",
             "Field 'Action.Options.ErrorCode' should be an integer"},
            {"{\"Name\": \"n\", \"Match\": {}, \"Action\": {\"Type\": \"Reject\", \"Options\": {\"ErrorDesc\": 7}}}",
             "Field 'Action.Options.ErrorDesc' should be a string"},
            // Members are checked in their order, whatever the file's order.
            {"{\"Action\": {}, \"Match\": 1, \"Name\": \"n\"}", "Field 'Match' should be an object"},
        };
        int index = 0;
        for (const Case& c : cases)
        {
            const std::string path = folder.write("case" + std::to_string(index++) + ".rule", c.content);
            // The leading '!' selects the prefix and is cut off by substr(1): "!the file is empty"
            // for the first case becomes "no such file: '<folder>/case0.rule': the file is empty".
            // An expected text that really began with '!' could not be written in this table.
            const std::string expected = c.expected[0] == '!' ? "no such file: '" + path + "': " + c.expected.substr(1)
                                                              : "while loading '" + path + "': " + c.expected;
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.content, expected, loadError(path));
        }

        // The first text is the system's own wording for a missing file; the second shows that a
        // folder is told apart from it although the prefix is the same.
        const std::string missing = folder.path() + "/missing.rule";
        CPPUNIT_ASSERT_EQUAL("no such file: '" + missing + "': No such file or directory", loadError(missing));
        CPPUNIT_ASSERT_EQUAL("no such file: '" + folder.path() + "': it is a folder", loadError(folder.path()));

        // What a start reads is bounded: a file beyond 1 MiB is refused, one at the bound is read,
        // and a FIFO is refused at once instead of waiting for a writer.
        const std::string rule = "{\"Name\": \"n\", \"Match\": {\"Resource\": \"/a\"}, " + reject + "}";
        // Trailing spaces are legal after a JSON value, so padding changes the size and nothing
        // else. This file is exactly 1048576 bytes and the next one 1048577, which pins the bound
        // from both sides.
        const std::string atBound = folder.write("at-bound.rule", rule + std::string(1024 * 1024 - rule.size(), ' '));
        CPPUNIT_ASSERT_EQUAL(std::string("(loaded)"), loadError(atBound));
        const std::string beyond = folder.write("beyond.rule", rule + std::string(1024 * 1024 + 1 - rule.size(), ' '));
        CPPUNIT_ASSERT_EQUAL("while loading '" + beyond + "': larger than 1048576 bytes", loadError(beyond));
        const std::string fifo = folder.path() + "/fifo.rule";
        CPPUNIT_ASSERT_EQUAL(0, ::mkfifo(fifo.c_str(), 0600));
        // Opening a FIFO for reading normally blocks until a writer comes, so the load runs on a
        // thread of its own, where a hang can be noticed. The lambda refers to fifo, which
        // outlives the future because it is declared earlier.
        auto loading = std::async(std::launch::async, [&] { return loadError(fifo); });
        // On a timeout the FIFO is opened for writing first, which releases the blocked reader.
        // Without that, the failure below would leave the scope, and the destructor of a future
        // from std::async waits for its thread: the test would hang instead of failing.
        if (loading.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
        {
            // Let the waiting open go before failing.
            ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
            CPPUNIT_FAIL("loading a FIFO waits for a writer");
        }
        CPPUNIT_ASSERT_EQUAL("while loading '" + fifo + "': not a regular file", loading.get());

        // A bad expression alone: the regular-expression library's own text, behind the prefix.
        const std::string bad =
            folder.write("bad.rule", "{\"Name\": \"n\", \"Match\": {\"Resource\": \"(\"}, " + reject + "}");
        // The library's wording may differ between its versions, so just two things are required:
        // the message starts with the prefix (found at position 0), and some text follows it.
        const std::string badExpression = loadError(bad);
        const std::string prefix = "while loading '" + bad + "': ";
        CPPUNIT_ASSERT_EQUAL_MESSAGE(badExpression, std::string::size_type(0), badExpression.find(prefix));
        CPPUNIT_ASSERT(badExpression.size() > prefix.size());

        // Comments are part of the format.
        CPPUNIT_ASSERT_EQUAL(
            std::string("(loaded)"),
            loadError(folder.write("commented.rule", "// denies everything\n{\"Name\": \"n\", /* no Match.Resource */ "
                                                     "\"Match\": {}, " +
                                                         reject + "}")));
    }

    // A key that no part of the gateway reads does nothing at all: each is one warning naming the
    // file and the key, with the key it is a slip of (letter case, one letter), at every level of
    // the file and in each action's options; a rule whose "Resource" is misspelt matches only the
    // empty resource.
    void testKeysTheGatewayDoesNotReadAreNamed()
    {
        const RuleFolder folder;
        // Made before the load, because the warnings are written while the file is being read.
        const selftest::LogCapture warnings("zerbsvc", log4cxx::Level::getWarn());
        // The line break inside the last key is a real newline within the raw string, so it is
        // part of the key; indenting the continuation line would change the key too. The warning
        // must show it as the four characters \x0a, which keeps the message on one line.
        const std::string path = folder.write("r.rule", R"({"Name": "r", "Comment": "mine", "Match": {"resource": "/r"},
                          "Action": {"Type": "Reject", "Option": {}, "Options": {"ErrorCod": 401, "Text
": "x"}}})");
        const Common::SmartPtr<Rule> rule(Rule::loadFromFile(path.c_str(), nullptr));
        // "/r" is the value given under the misspelt key, so a match here would mean that letter
        // case had been ignored.
        CPPUNIT_ASSERT_EQUAL(std::string("no match"), answer(*rule, "/r"));
        const std::string label = "rule 'r' in '" + path + "': the key ";
        // The parenthesis stays open on purpose: each expected line closes it, either at once or
        // after a suggestion.
        const std::string unread = " is not read by the gateway: it has no effect (keys are written exactly, letter "
                                   "case included";
        // 'Match.resource' differs from a known key in case alone, 'Option' and 'ErrorCod' lack
        // one letter, and these three get a suggestion. 'Comment' and the key with the newline are
        // not near enough to a known key and get none.
        const std::string expected[] = {
            label + "'Comment'" + unread + ")",
            label + "'Match.resource'" + unread + "; did you mean 'Match.Resource'?)",
            label + "'Action.Option'" + unread + "; did you mean 'Action.Options'?)",
            label + "'Action.Options.ErrorCod'" + unread + "; did you mean 'Action.Options.ErrorCode'?)",
            label + "'Action.Options.Text\\x0a'" + unread + ")",
        };
        // Each expected line must occur exactly once. The total checked after the loop then rules
        // out further warnings, which this loop alone would not notice.
        for (const std::string& line : expected)
            CPPUNIT_ASSERT_EQUAL_MESSAGE(warnings.lastLines(10), size_t(1),
                                         warnings.count(log4cxx::Level::getWarn(), line));
        CPPUNIT_ASSERT_EQUAL_MESSAGE(warnings.lastLines(10), std::size(expected),
                                     warnings.count(log4cxx::Level::getWarn()));

        // The keys of each action are its own.
        const selftest::LogCapture none("zerbsvc", log4cxx::Level::getWarn());
        const Common::SmartPtr<Rule> known(Rule::loadFromFile(
            folder
                .write("k.rule", R"({"Name": "k", "Match": {"Resource": "/k"}, "Action": {"Type": "Reject",
                                       "Options": {"ErrorCode": 401, "ErrorDesc": "no"}}})")
                .c_str(),
            nullptr));
        // Zero although five warnings were logged earlier in this test: a capture counts what is
        // logged after it was made. That is why each load here has a new one.
        CPPUNIT_ASSERT_EQUAL_MESSAGE(none.lastLines(10), size_t(0), none.count(log4cxx::Level::getWarn()));
        const selftest::LogCapture other("zerbsvc", log4cxx::Level::getWarn());
        const Common::SmartPtr<Rule> misplaced(
            Rule::loadFromFile(folder
                                   .write("m.rule", R"({"Name": "m", "Match": {}, "Action": {"Type": "Reject",
                                       "Options": {"Arguments": ["/bin/true"]}}})")
                                   .c_str(),
                               nullptr));
        // "Arguments" is no option of a Reject action, so it is reported like a key nobody knows,
        // and without a suggestion. The rule still loads.
        CPPUNIT_ASSERT_EQUAL_MESSAGE(
            other.lastLines(10), size_t(1),
            other.count(log4cxx::Level::getWarn(), "'Action.Options.Arguments'" + unread + ")"));
    }

    // Shows how the options of a Reject action become its answer. Code and text are filled in
    // separately: whichever is absent or null keeps its default, 403 or "access denied", while the
    // other is taken from the file.
    void testRejectOptions()
    {
        const RuleFolder folder;
        struct Case
        {
            // A null pointer leaves the member out, whereas the string "null" writes a JSON null;
            // both must end in the defaults.
            const char* options; // null: no "Options" member
            const char* expected;
        };
        // A boolean is accepted as a number, so true gives code 1. The code is not limited to HTTP
        // values: 70000 and the smallest 32-bit int pass through. An empty ErrorDesc is a value of
        // its own and does not bring the default back, hence the trailing space in the last row.
        // References such as ${ListenPort} stay as written in the text, and the unread key "Other"
        // does not stop the load.
        const Case cases[] = {
            {nullptr, "reject 403 access denied"},
            {"null", "reject 403 access denied"},
            {"{}", "reject 403 access denied"},
            {"{\"ErrorCode\": 401, \"ErrorDesc\": \"go away\"}", "reject 401 go away"},
            {"{\"ErrorCode\": true}", "reject 1 access denied"},
            {"{\"ErrorCode\": null, \"ErrorDesc\": null}", "reject 403 access denied"},
            {"{\"ErrorCode\": -2147483648}", "reject -2147483648 access denied"},
            {"{\"ErrorCode\": 70000, \"Other\": 1}", "reject 70000 access denied"},
            {"{\"ErrorDesc\": \"${ListenPort} ${env.HOME}\"}", "reject 403 ${ListenPort} ${env.HOME}"},
            {"{\"ErrorDesc\": \"\"}", "reject 403 "},
        };
        int index = 0;
        for (const Case& c : cases)
        {
            std::string action = "{\"Type\": \"Reject\"";
            if (c.options)
                action += std::string(", \"Options\": ") + c.options;
            action += "}";
            const std::string path = folder.write("case" + std::to_string(index++) + ".rule",
                                                  "{\"Name\": \"r\", \"Match\": {\"Resource\": \"/x\"}, "
                                                  "\"Action\": " +
                                                      action + "}");
            const Common::SmartPtr<Rule> rule(Rule::loadFromFile(path.c_str(), nullptr));
            // The name comes from the "Name" member; the file is called case0.rule, case1.rule and
            // so on.
            CPPUNIT_ASSERT_EQUAL(std::string("r"), std::string(rule->getName()));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(action, std::string(c.expected), answer(*rule, "/x"));
        }
    }

    // The expression has to cover the whole resource, not just be found in it: "abc" does not
    // match "xabcx". The alternation row checks that this holds for the expression as a unit. If
    // "abc|x" were merely put between ^ and $, it would read as "starts with abc, or ends with x"
    // and would match "abcx".
    void testWholeNameMatch()
    {
        const RuleFolder folder;
        struct Case
        {
            const char* resource; // the rule file's "Match"/"Resource"; null: absent
            const char* requested;
            bool matches;
        };
        const Case cases[] = {
            {"/[a-z]+", "", false}, {"/[a-z]+", "/model", true}, {"abc", "xabcx", false},
            {"abc", "abc", true},   {"^abc$", "abc", true},      {"abc|x", "abcx", false},
            {nullptr, "", true},    {nullptr, "/", false},       {"/Model", "/model", false},
        };
        for (const Case& c : cases)
        {
            // Without a "Resource" member the rule matches the empty resource and nothing longer,
            // as the two rows with a null pointer show.
            const std::string match = c.resource ? std::string("{\"Resource\": \"") + c.resource + "\"}" : "{}";
            // Every pass overwrites the same file. That works because the rule is loaded and
            // checked before the next write.
            const std::string path = folder.write("r.rule", "{\"Name\": \"r\", \"Match\": " + match +
                                                                ", \"Action\": {\"Type\": \"Reject\"}}");
            const Common::SmartPtr<Rule> rule(Rule::loadFromFile(path.c_str(), nullptr));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(match + " " + c.requested,
                                         std::string(c.matches ? "reject 403 access denied" : "no match"),
                                         answer(*rule, c.requested));
        }
    }

    // Follows the lookup of a variable while an action runs: the captures of the match come first,
    // then the rule's variables, then the environment. The mock action is given the names to look
    // up, and the test reads back what it found.
    void testNamedGroups()
    {
        const Common::SmartPtr<VariableMap> variables(new VariableMap());
        variables->set("ServerPath", "/opt/velmo");
        // Has the same name as the group in the first case, which proves that a capture with text
        // wins over the configured value.
        variables->set("subject", "from the configuration");
        struct Case
        {
            const char* expression;
            const char* resource;
            const char* name;
            const char* expected; // null: no map knows the name
        };
        // In the first row the greedy (Re: |Fw: )* takes "Re: " before the named group starts, so
        // the capture holds just the rest. In "aab" both groups called n take part, with "aa" and
        // "b", and the left one counts; in "bbb" the left one took no part, so the right one
        // supplies the value.
        const Case cases[] = {
            {"^Subject: (Re: |Fw: )*(?<subject>.*)", "Subject: Re: TestingStuff with fots", "subject",
             "TestingStuff with fots"},
            // An empty capture falls through to the rule's variable of the same name.
            {"/(?<ServerPath>[a-z]*)/x", "//x", "ServerPath", "/opt/velmo"},
            {"/(?<ServerPath>[a-z]*)/x", "/abc/x", "ServerPath", "abc"},
            // A group that took no part in the match falls through too.
            {"/(?<ServerPath>a)?x", "/x", "ServerPath", "/opt/velmo"},
            // Of two groups with one name, the leftmost that took part.
            {"(?<n>a+)|(?<n>b+)", "bbb", "n", "bbb"},
            {"(?<n>a+)(?<n>b+)", "aab", "n", "aa"},
            {"(?<n>a+)", "a", "none", nullptr},
            {"(?<n>a+)", "a", "", nullptr},
        };
        for (const Case& c : cases)
        {
            // A new action for each case, so its execution count starts from zero and must be
            // exactly 1 after the single match.
            const Common::SmartPtr<MockAction> action(new MockAction(299, {c.name}));
            const Common::SmartPtr<Rule> rule(new Rule("test", c.expression, action.get(), variables.get()));
            CPPUNIT_ASSERT_EQUAL(std::string("reject 299 mock"), answer(*rule, c.resource));
            CPPUNIT_ASSERT_EQUAL(1, action->executions());
            const std::map<std::string, std::string> seen = action->lastVariables();
            const auto found = seen.find(c.name);
            // An unknown name must be absent from the recorded map, which is not the same as
            // present with an empty value. The value is compared only when one is expected, so
            // found is not dereferenced at the end of the map.
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.expression, c.expected != nullptr, found != seen.end());
            if (c.expected)
                CPPUNIT_ASSERT_EQUAL_MESSAGE(c.expression, std::string(c.expected), found->second);
        }

        // Without rule variables the chain goes from the captures to the environment.
        const Common::SmartPtr<MockAction> action(new MockAction(299, {"env.PATH", "subject"}));
        // The expression matches the empty resource with an empty capture. With no rule variables
        // to fall back on, "subject" must stay unknown, while "env.PATH" is found as long as the
        // test process has PATH set.
        const Common::SmartPtr<Rule> rule(new Rule("bare", "(?<subject>x*)", action.get(), nullptr));
        CPPUNIT_ASSERT_EQUAL(std::string("reject 299 mock"), answer(*rule, ""));
        const std::map<std::string, std::string> seen = action->lastVariables();
        CPPUNIT_ASSERT(seen.count("env.PATH") == 1);
        CPPUNIT_ASSERT(seen.count("subject") == 0);
        // "y" does not fit x*, so the action must not run: the count stays at 1 from the match
        // before.
        CPPUNIT_ASSERT_EQUAL(std::string("no match"), answer(*rule, "y"));
        CPPUNIT_ASSERT_EQUAL(1, action->executions());
    }

    // Some texts of an action must not depend on what a request captured. checkCaptureFreeTexts()
    // compares them with the named groups of the rule's expression and throws, naming the text and
    // the group, when one is referred to. No resource is matched here: the check needs the
    // expression alone.
    void testCaptureFreeTexts()
    {
        struct Case
        {
            const char* expression;
            // Pairs of a description and the text itself; the description opens the refusal, as in
            // "argument 0 refers to the named group 'Model'".
            std::vector<std::pair<std::string, std::string>> texts;
            const char* refusal; // null: accepted
        };
        // ${ServerPath} is accepted because the expression has no group of that name. Names are
        // compared with their case, so ${model} is not 'Model', and "${Model " without its closing
        // brace is no reference. Numbered groups do not count either, so ${1} passes. A group in
        // one branch of an alternation is enough for a refusal, whether or not that branch would
        // take part in a match.
        const Case cases[] = {
            {"/(?<Model>[a-z]+)", {{"argument 0", "${ServerPath}/bin/host"}, {"name", "MODEL"}}, nullptr},
            {"/(?<Model>[a-z]+)", {{"argument 0", "${Model}"}}, "argument 0 refers to the named group 'Model'"},
            {"/(?<Model>[a-z]+)",
             {{"argument 0", "/bin/host"}, {"the name of environment variable 1", "X_${Model}_${Y}"}},
             "the name of environment variable 1 refers to the named group 'Model'"},
            {"/(?<Model>[a-z]+)", {{"argument 0", "${model}${Model "}}, nullptr},
            {"/([a-z]+)", {{"argument 0", "${1}${0}"}}, nullptr},
            {"/(?<a>x)|(?<b>y)", {{"argument 0", "${b}"}}, "argument 0 refers to the named group 'b'"},
        };
        for (const Case& c : cases)
        {
            const Common::SmartPtr<IAction> action(new GuardedMockAction(c.texts));
            const Common::SmartPtr<Rule> rule(new Rule("r", c.expression, action.get(), nullptr));
            // Stays empty when nothing is thrown, and a null refusal in the table is turned into
            // an empty string too, so one comparison serves both outcomes.
            std::string refusal;
            try
            {
                rule->checkCaptureFreeTexts();
            }
            catch (const std::runtime_error& e)
            {
                refusal = e.what();
            }
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.expression, std::string(c.refusal ? c.refusal : ""), refusal);
        }
    }
};

SELFTEST_SUITE(RuleTest);

} // namespace zerbsvc
