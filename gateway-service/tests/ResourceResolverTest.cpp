/*
 * Exercises ResourceResolver from rule files to answers: a test writes rules into a RuleFolder,
 * starts a resolver on it, asks for resources and compares the answers and the captured log lines.
 * The rules mostly reject with differing codes, so the code in an answer tells which rule served
 * the request. Most tests ask through the resolve helper, which turns the single recorded answer
 * into one string. A log capture has to exist before the call whose lines it counts, and tests
 * that count failures also write out the lines the shared throttle holds back.
 */
#include "RecordingResolveResult.h"
#include "RuleFolder.h"

#include "zerbsvc/ResourceResolver.h"
#include "zerbsvc/VariableMap.h"

#include "Common/OwnedThread.h"
#include "Common/SmartPtr.h"
#include "net/LogThrottle.h"

#include "selftest/CapturingAppender.h"
#include "selftest/SuiteRegistry.h"

#include <cppunit/extensions/HelperMacros.h>

#include "Common/PlatformThread.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>

namespace zerbsvc {

namespace {

const std::vector<std::string> encodings = {"binary", "json"};

// "<operation> <code> <text>" of the one answer to resource; "(n answers)" otherwise.
std::string resolve(ResourceResolver& resolver, const char* resource)
{
    const Common::SmartPtr<RecordingResolveResult> result(new RecordingResolveResult());
    // The answers are read as soon as onResolve returns, so an answer has to be given within the
    // call; one that came later would show up as "(0 answers)". Core and channel are null, which
    // suits the reject rules used with this helper.
    resolver.onResolve(nullptr, nullptr, resource, encodings, result.get());
    const std::vector<RecordingResolveResult::Answer> answers = result->answers();
    if (answers.size() != 1)
        return "(" + std::to_string(answers.size()) + " answers)";
    return answers[0].operation + " " + std::to_string(answers[0].code) + " " + answers[0].text;
}

// The answer when no rule matches. The tests also expect it from a resolver that was stopped, that
// failed to start or that found no rules.
const std::string notFound = "reject 404 resource not found";

} // namespace

class ResourceResolverTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(ResourceResolverTest);
    CPPUNIT_TEST(testScanTakesRuleFilesOnly);
    CPPUNIT_TEST(testFirstFileByNameDecides);
    CPPUNIT_TEST(testNoRulesRejectAll);
    CPPUNIT_TEST(testFolderThatIsAFile);
    CPPUNIT_TEST(testNamesStartingWithADotAreSkipped);
    CPPUNIT_TEST(testTwoRulesOfOneNameAreNamed);
    CPPUNIT_TEST(testBadFileEndsTheScan);
    CPPUNIT_TEST(testRuleNamesThatAreNoRegularFilesAreSkippedAndNamed);
    CPPUNIT_TEST(testClientTextIsEscapedInTheLog);
    CPPUNIT_TEST(testRuleVariablesReachTheRules);
    CPPUNIT_TEST(testMatchBeyondLimitsIsAnswered);
    CPPUNIT_TEST(testReactorWalkIsBoundedAndEachRuleMatchesOnce);
    CPPUNIT_TEST(testFailedMatchesAreAnsweredEachAndLoggedWithTheirCount);
    CPPUNIT_TEST(testStopWhileResolving);
    CPPUNIT_TEST_SUITE_END();

public:
    void testScanTakesRuleFilesOnly()
    {
        const RuleFolder folder;
        // One near miss per file: "b.RULE" shows that the extension is compared with its case,
        // "c.rule.bak" that it has to come last, and "e.rule" that a folder does not count however
        // it is named.
        folder.writeReject("a.rule", "/a", 401);
        folder.writeReject("b.RULE", "/b", 402);
        folder.writeReject("c.rule.bak", "/c", 403);
        folder.writeReject("d.txt", "/d", 404);
        folder.makeFolder("e.rule");
        const Common::SmartPtr<ResourceResolver> resolver(new ResourceResolver());
        resolver->startMonitoring(folder.path().c_str(), nullptr);

        CPPUNIT_ASSERT_EQUAL(std::string("reject 401 rejected"), resolve(*resolver, "/a"));
        for (const char* other : {"/b", "/c", "/d", "/e", ""})
            CPPUNIT_ASSERT_EQUAL(notFound, resolve(*resolver, other));

        // A second scan appends.
        folder.writeReject("f.rule", "/f", 405);
        resolver->startMonitoring(folder.path().c_str(), nullptr);
        CPPUNIT_ASSERT_EQUAL(std::string("reject 405 rejected"), resolve(*resolver, "/f"));

        resolver->stopMonitoring();
        // The same resource was answered with 401 above, so this shows that stopping takes the
        // rules out of use while the resolver still answers.
        CPPUNIT_ASSERT_EQUAL(notFound, resolve(*resolver, "/a"));
    }

    void testFirstFileByNameDecides()
    {
        const RuleFolder folder;
        // The files are written out of name order, so the order of creation cannot produce the
        // expected result. "/same" matches both z.rule and a.rule and must get a.rule's 401; "/z"
        // does not match a.rule and goes on to z.rule's 402.
        folder.writeReject("z.rule", "/same|/z", 402, "z");
        folder.writeReject("a.rule", "/same", 401, "a");
        folder.writeReject("B.rule", "/B", 403, "B");
        const Common::SmartPtr<ResourceResolver> resolver(new ResourceResolver());
        resolver->startMonitoring(folder.path().c_str(), nullptr);
        CPPUNIT_ASSERT_EQUAL(std::string("reject 401 a"), resolve(*resolver, "/same"));
        CPPUNIT_ASSERT_EQUAL(std::string("reject 402 z"), resolve(*resolver, "/z"));
        CPPUNIT_ASSERT_EQUAL(std::string("reject 403 B"), resolve(*resolver, "/B"));
    }

    void testNoRulesRejectAll()
    {
        const RuleFolder folder;
        // Three ways to have no rules: a folder that does not exist, an empty name and a folder
        // without files. None of them may make startMonitoring throw, since nothing here catches
        // it.
        for (const std::string& name : {folder.path() + "/missing", std::string(), folder.path()})
        {
            selftest::LogCapture capture("zerbsvc.ResourceResolver");
            const Common::SmartPtr<ResourceResolver> resolver(new ResourceResolver());
            resolver->startMonitoring(name.c_str(), nullptr);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(name, notFound, resolve(*resolver, "/model"));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(name, notFound, resolve(*resolver, ""));
            // The second request, for the empty resource, does not add to these counts because the
            // searched text includes '/model'.
            CPPUNIT_ASSERT_EQUAL(std::size_t(1), capture.count(log4cxx::Level::getDebug(), "request for '/model'"));
            CPPUNIT_ASSERT_EQUAL(std::size_t(1),
                                 capture.count(log4cxx::Level::getDebug(), "no match found for '/model'"));
        }
    }

    void testFolderThatIsAFile()
    {
        const RuleFolder folder;
        // The quote and the ampersand in the name check that the error message repeats the path
        // unchanged.
        const std::string file = folder.writeReject("say\"&.rule", "/a", 401);
        const Common::SmartPtr<ResourceResolver> resolver(new ResourceResolver());
        std::string error;
        try
        {
            resolver->startMonitoring(file.c_str(), nullptr);
        }
        catch (const std::runtime_error& e)
        {
            error = e.what();
        }
        // If startMonitoring did not throw, error is still empty and this comparison fails, so no
        // separate check for the exception is needed.
        CPPUNIT_ASSERT_EQUAL("the rule folder '" + file + "' is no folder", error);
        CPPUNIT_ASSERT_EQUAL(notFound, resolve(*resolver, "/a"));
    }

    // An editor's lock file (a link to nothing, which would stop the start), its backup copies and
    // any other name that starts with '.' are passed over, all named on one line.
    void testNamesStartingWithADotAreSkipped()
    {
        const RuleFolder folder;
        folder.writeReject("model.rule", "/model", 401);
        CPPUNIT_ASSERT_EQUAL(0, ::symlink("user@host.1234:1700000000", (folder.path() + "/.#model.rule").c_str()));
        // This file would sort before model.rule, as '.' comes before 'm', and would answer
        // "/model" with 402 if it were loaded. The 401 expected below therefore proves that it was
        // passed over.
        folder.writeReject(".model.rule", "/model", 402);
        folder.writeReject(".rule", "/dot", 403);
        folder.write(".model.rule.swp", "not read");
        selftest::LogCapture capture("zerbsvc.ResourceResolver");
        const Common::SmartPtr<ResourceResolver> resolver(new ResourceResolver());
        resolver->startMonitoring(folder.path().c_str(), nullptr);
        CPPUNIT_ASSERT_EQUAL(std::string("reject 401 rejected"), resolve(*resolver, "/model"));
        CPPUNIT_ASSERT_EQUAL(notFound, resolve(*resolver, "/dot"));
        // The names are expected in sorted order: '#' comes before 'm', and 'm' before 'r'.
        // ".model.rule.swp" is missing from the line because it does not end in ".rule" and would
        // not be taken for a rule file anyway.
        CPPUNIT_ASSERT_EQUAL(std::size_t(1),
                             capture.count(log4cxx::Level::getInfo(),
                                           "skipping '.#model.rule', '.model.rule', '.rule' in the rule folder '" +
                                               folder.path() +
                                               "': a name that starts with '.' is an editor's lock or backup file"));
        CPPUNIT_ASSERT_EQUAL(std::size_t(0), capture.count(log4cxx::Level::getWarn()));
        // The name check that keeps the gateway's own files out of the rule folder says the same.
        for (const char* name : {".#model.rule", ".model.rule", ".rule", ".model.rule.swp"})
            CPPUNIT_ASSERT_MESSAGE(name, !ResourceResolver::isRuleFileName(name));
        CPPUNIT_ASSERT(ResourceResolver::isRuleFileName("model.rule"));
    }

    // The log names a rule by its name alone: two of one name are one warning, and the first by
    // file name serves what both match, as with any two rules.
    void testTwoRulesOfOneNameAreNamed()
    {
        const RuleFolder folder;
        // The file that sorts second is written first, so the warning and the 401 must both follow
        // the order of the names and not that of creation.
        const std::string second = folder.write("b.rule", R"({"Name": "model", "Match": {"Resource": "/?model"},
                "Action": {"Type": "Reject", "Options": {"ErrorCode": 402, "ErrorDesc": "b"}}})");
        const std::string first = folder.write("a.rule", R"({"Name": "model", "Match": {"Resource": "/?model"},
                "Action": {"Type": "Reject", "Options": {"ErrorCode": 401, "ErrorDesc": "a"}}})");
        folder.writeReject("c.rule", "/c", 403);
        selftest::LogCapture capture("zerbsvc.ResourceResolver", log4cxx::Level::getWarn());
        const Common::SmartPtr<ResourceResolver> resolver(new ResourceResolver());
        resolver->startMonitoring(folder.path().c_str(), nullptr);
        CPPUNIT_ASSERT_EQUAL(std::string("reject 401 a"), resolve(*resolver, "/model"));
        // Counting the warnings without a text as well shows that c.rule, whose name differs,
        // causes none.
        CPPUNIT_ASSERT_EQUAL(std::size_t(1), capture.count(log4cxx::Level::getWarn()));
        CPPUNIT_ASSERT_EQUAL(std::size_t(1),
                             capture.count(log4cxx::Level::getWarn(),
                                           "the rules in '" + first + "' and '" + second +
                                               "' are both named 'model': a request that both match is served by '" +
                                               first + "', whose name sorts first; the log names both alike"));
    }

    void testBadFileEndsTheScan()
    {
        const RuleFolder folder;
        folder.writeReject("a.rule", "/a", 401);
        const std::string bad = folder.write("b.rule", "{ not json");
        folder.writeReject("c.rule", "/c", 403);
        const Common::SmartPtr<ResourceResolver> resolver(new ResourceResolver());
        std::string error;
        try
        {
            resolver->startMonitoring(folder.path().c_str(), nullptr);
        }
        catch (const std::runtime_error& e)
        {
            error = e.what();
        }
        // The position is that of the 'n' in "{ not json": the brace is column 1, the blank column
        // 2. The message has to name the file too, as the parser's text alone would not tell which
        // rule is broken.
        CPPUNIT_ASSERT_EQUAL("while loading '" + bad +
                                 "': json parse error at line 1, column 3: Missing '}' or object member name",
                             error);
        // Rules loaded before the bad file stay in force although startMonitoring threw: a.rule
        // sorts before b.rule and answers, while c.rule sorts after it and was not reached.
        CPPUNIT_ASSERT_EQUAL(std::string("reject 401 rejected"), resolve(*resolver, "/a"));
        CPPUNIT_ASSERT_EQUAL(notFound, resolve(*resolver, "/c"));
    }

    void testRuleNamesThatAreNoRegularFilesAreSkippedAndNamed()
    {
        const RuleFolder folder;
        // Named to sort last, so that its answer further down proves the scan got past all the
        // entries that are no regular files.
        folder.writeReject("z.rule", "/z", 401);
        const std::string fifo = folder.path() + "/a-fifo.rule";
        // Opening a FIFO for reading blocks until some process opens it for writing, so a scan
        // that simply opened each name would hang here.
        CPPUNIT_ASSERT_EQUAL(0, ::mkfifo(fifo.c_str(), 0600));
        const std::string fifoLink = folder.path() + "/b-fifo-link.rule";
        // The links check that the kind of file is judged by what a link leads to, not by the link
        // itself.
        CPPUNIT_ASSERT_EQUAL(0, ::symlink(fifo.c_str(), fifoLink.c_str()));
        const std::string device = folder.path() + "/c-device.rule";
        CPPUNIT_ASSERT_EQUAL(0, ::symlink("/dev/null", device.c_str()));
        const std::string socketPath = folder.path() + "/d-socket.rule";
        const int unixSocket = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // sun_path is a small fixed array. The strict comparison leaves room for the terminating
        // zero, which copy does not write but the zero-initialised address supplies.
        CPPUNIT_ASSERT(socketPath.size() < sizeof(address.sun_path));
        socketPath.copy(address.sun_path, socketPath.size());
        // Binding creates the entry in the folder, and closing the descriptor does not remove it,
        // so the scan still finds the socket's name.
        CPPUNIT_ASSERT_EQUAL(0, ::bind(unixSocket, reinterpret_cast<sockaddr*>(&address), sizeof address));
        ::close(unixSocket);
        folder.makeFolder("e-folder.rule");
        const std::string folderLink = folder.path() + "/f-folder-link.rule";
        CPPUNIT_ASSERT_EQUAL(0, ::symlink((folder.path() + "/e-folder.rule").c_str(), folderLink.c_str()));

        selftest::LogCapture capture("zerbsvc.ResourceResolver", log4cxx::Level::getWarn());
        const Common::SmartPtr<ResourceResolver> resolver(new ResourceResolver());
        // The scan runs on its own thread so that a blocked open becomes a failed test after ten
        // seconds instead of a test run that hangs.
        auto scanning =
            std::async(std::launch::async, [&] { resolver->startMonitoring(folder.path().c_str(), nullptr); });
        // The destructor of a future from std::async waits for its thread, so failing while the
        // scan is still blocked would hang as well. Opening the write end releases the reader, and
        // closing it at once gives that reader an end of file. O_NONBLOCK keeps this open from
        // waiting itself when nobody reads.
        if (scanning.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
        {
            // Let the waiting open go before failing.
            ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
            CPPUNIT_FAIL("the scan waits for a FIFO's writer");
        }
        // get rethrows whatever startMonitoring threw, which would otherwise be lost with the
        // future.
        scanning.get();
        CPPUNIT_ASSERT_EQUAL(std::string("reject 401 rejected"), resolve(*resolver, "/z"));
        for (const std::string& skipped : {fifo, fifoLink, device, socketPath})
            CPPUNIT_ASSERT_EQUAL_MESSAGE(
                skipped, std::size_t(1),
                capture.count(log4cxx::Level::getWarn(), "skipping '" + skipped + "': not a regular file"));
        for (const std::string& skipped : {folder.path() + "/e-folder.rule", folderLink})
            CPPUNIT_ASSERT_EQUAL_MESSAGE(
                skipped, std::size_t(1),
                capture.count(log4cxx::Level::getWarn(), "skipping '" + skipped +
                                                             "': it is a folder (rule files are read from the rule "
                                                             "folder itself, not from folders within it)"));
        // Four entries that are no regular files plus the folder and the link to it: the total
        // shows that nothing else was skipped and nothing was named twice.
        CPPUNIT_ASSERT_EQUAL(std::size_t(6), capture.count(log4cxx::Level::getWarn(), "skipping '"));
    }

    void testClientTextIsEscapedInTheLog()
    {
        const RuleFolder folder;
        folder.writeReject("a.rule", "/capa/.*", 401);
        const Common::SmartPtr<ResourceResolver> resolver(new ResourceResolver());
        resolver->startMonitoring(folder.path().c_str(), nullptr);
        // Captured from here on, after the start, so that the loop at the end sees the lines of
        // the two requests and not those of the scan.
        selftest::LogCapture capture("zerbsvc.ResourceResolver", log4cxx::Level::getDebug());
        // The client's text reaches the rules as it was sent; only its log lines are escaped.
        CPPUNIT_ASSERT_EQUAL(std::string("reject 401 rejected"), resolve(*resolver, "/capa/a\nINFO forged\\"));
        CPPUNIT_ASSERT_EQUAL(notFound, resolve(*resolver, "/b\r\x7f"));
        // A line feed becomes \x0a and a backslash is doubled. The doubling keeps the two apart: a
        // client that really sent the four characters \x0a would be logged with two backslashes.
        CPPUNIT_ASSERT_EQUAL(std::size_t(1),
                             capture.count(log4cxx::Level::getDebug(), "request for '/capa/a\\x0aINFO forged\\\\'"));
        CPPUNIT_ASSERT_EQUAL(std::size_t(1),
                             capture.count(log4cxx::Level::getDebug(), "no match found for '/b\\x0d\\x7f'"));
        // A raw line break in a message would let the client's text begin a line of its own in the
        // log, so no captured line may hold one, whatever its level.
        for (const selftest::CapturedLine& line : capture.lines())
            CPPUNIT_ASSERT_EQUAL(std::string::npos, line.message.find_first_of("\r\n"));
    }

    void testRuleVariablesReachTheRules()
    {
        // A reject rule sends its text as written, whatever variables there are.
        const RuleFolder folder;
        // Name exists twice, as a group that captures "abc" and as a configured variable. The
        // expected text contains neither value, so no substitution from either source took place.
        folder.writeReject("a.rule", "/(?<Name>[a-z]+)", 401, "${Name}");
        const Common::SmartPtr<VariableMap> variables(new VariableMap());
        variables->set("Name", "configured");
        const Common::SmartPtr<ResourceResolver> resolver(new ResourceResolver());
        resolver->startMonitoring(folder.path().c_str(), variables.get());
        CPPUNIT_ASSERT_EQUAL(std::string("reject 401 ${Name}"), resolve(*resolver, "/abc"));
    }

    void testMatchBeyondLimitsIsAnswered()
    {
        const RuleFolder folder;
        folder.writeReject("a.rule", "(x+x+)+y", 401);
        folder.writeReject("b.rule", "/ok", 402);
        const Common::SmartPtr<ResourceResolver> resolver(new ResourceResolver());
        resolver->startMonitoring(folder.path().c_str(), nullptr);

        selftest::LogCapture capture("zerbsvc");
        // Thirty x can be split among the nested repetitions in exponentially many ways, and the z
        // before the y rules out a match, so the library gives up with an exception. The y at the
        // end is needed: it is the text the expression requires, and without it the rule could be
        // passed over unrun. The request ends with this 400 and does not go on to b.rule.
        CPPUNIT_ASSERT_EQUAL(std::string("reject 400 internal error while resolving resource"),
                             resolve(*resolver, (std::string(30, 'x') + "zy").c_str()));
        CPPUNIT_ASSERT_EQUAL(std::size_t(1), capture.count(log4cxx::Level::getError(), "match[a.rule] failed"));
        // The failure concerns one request, not the resolver or the rule: the next rule still
        // serves, and the same expression matches "xxy" within the limits.
        CPPUNIT_ASSERT_EQUAL(std::string("reject 402 rejected"), resolve(*resolver, "/ok"));
        CPPUNIT_ASSERT_EQUAL(std::string("reject 401 rejected"), resolve(*resolver, "xxy"));
    }

    // The walk on the thread that read the request runs no expression whose match can backtrack,
    // and looks at no more than its share of the rules; the request then goes on from where that
    // stopped, so that each rule's expression runs at most once for it, whichever thread runs it.
    // A match beyond the library's limits is answered once.
    void testReactorWalkIsBoundedAndEachRuleMatchesOnce()
    {
        // With an empty argument list the action answers that it cannot create a process, so the
        // rule can be served here without anything being started.
        const char* const start = R"({"Name": "start", "Match": {"Resource": "/?start"},
                                      "Action": {"Type": "CreateProcess", "Options": {"Arguments": []}}})";
        const RuleFolder few;
        // The three rules cover the cases of the walk: an expression that can backtrack, a cheap
        // one with an immediate answer, and a cheap one whose action may not run at once.
        few.writeReject("a.rule", "/?(a+)+b", 401);
        few.writeReject("b.rule", "/?deny", 402);
        few.write("c.rule", start);
        // Rules that match nothing, which no text they require passes over, before the others.
        const RuleFolder many;
        // More than twice the share of one walk, so the walk stops among the fillers, well before
        // b.rule. Adding 1000 to the index gives the names equal width, so they sort by number,
        // and the leading 0 puts them ahead of the letters.
        const std::size_t fillers = 2 * ResourceResolver::kAtOnceRules + 3;
        for (std::size_t i = 0; i < fillers; ++i)
            many.writeReject("0" + std::to_string(1000 + i) + ".rule", "/?[0-9]{3}", 410);
        many.writeReject("a.rule", "/?(a+)+b", 401);
        many.writeReject("b.rule", "/?deny", 402);
        const Common::SmartPtr<ResourceResolver> fewRules(new ResourceResolver());
        fewRules->startMonitoring(few.path().c_str(), nullptr);
        const Common::SmartPtr<ResourceResolver> manyRules(new ResourceResolver());
        manyRules->startMonitoring(many.path().c_str(), nullptr);

        using AtOnce = ZERB::IResourceResolver::AtOnce;
        // Contains the b that a.rule requires, so its expression has to run, but the c before it
        // prevents a match and drives the backtracking past the limit.
        const std::string pastLimit = std::string(30, 'a') + "cb";
        // One byte over the size matched at once. On its own it lacks "b", "deny" and "start", so
        // no expression needs to run and the length does not matter. With "start" appended,
        // c.rule's expression has to run, which is left to onResolve and then fails to match.
        const std::string longer(ResourceResolver::kAtOnceResourceBytes + 1, 'a');
        struct Case
        {
            ResourceResolver* resolver;
            std::string resource;
            AtOnce atOnce;
            // Counted from the "match[" trace lines, one for each expression that was run; a rule
            // passed over for lack of its required text writes none.
            std::size_t matchedAtOnce;
            std::string answer;
            // Runs over both steps together, not those of the second alone. For "/start" it stays
            // 1: the match found at once is kept and not repeated. For the many rules it is the
            // fillers plus b.rule, as "/deny" lacks the b that a.rule requires.
            std::size_t matchedInAll;
        };
        const Case cases[] = {
            {fewRules.get(), "/deny", AtOnce::Decided, 1, "reject 402 rejected", 1},
            {fewRules.get(), "/ab", AtOnce::NotAtOnce, 0, "reject 401 rejected", 1},
            {fewRules.get(), pastLimit, AtOnce::NotAtOnce, 0, "reject 400 internal error while resolving resource", 1},
            {fewRules.get(), "/start", AtOnce::WouldDefer, 1, "reject 400 Unable to create process", 1},
            {fewRules.get(), "/nothing", AtOnce::Decided, 0, notFound, 0},
            {fewRules.get(), longer, AtOnce::Decided, 0, notFound, 0},
            {fewRules.get(), longer + "start", AtOnce::NotAtOnce, 0, notFound, 1},
            {manyRules.get(), "/deny", AtOnce::NotAtOnce, ResourceResolver::kAtOnceRules, "reject 402 rejected",
             fillers + 1},
        };
        for (const Case& c : cases)
        {
            const std::string label = c.resource.substr(0, 40);
            // Failures are logged through a throttle that the whole process shares: what it holds
            // of earlier lines is written before, and what it holds of this case's after.
            net::LogThrottle::writeHeldLines();
            // Made anew for each case, so the counts start at zero, and kept over both steps, so
            // the second count includes the first.
            selftest::LogCapture capture("zerbsvc");
            const Common::SmartPtr<RecordingResolveResult> atOnce(new RecordingResolveResult());
            CPPUNIT_ASSERT_MESSAGE(label, c.atOnce == c.resolver->resolveAtOnce(nullptr, nullptr, c.resource.c_str(),
                                                                                encodings, atOnce.get()));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(label, c.matchedAtOnce, capture.count(log4cxx::Level::getTrace(), "match["));
            Common::SmartPtr<RecordingResolveResult> result = atOnce;
            if (c.atOnce != AtOnce::Decided)
            {
                result = new RecordingResolveResult();
                // A walk that could not decide must leave the request unanswered, or the client
                // would get two answers, and must leave its progress for the next step.
                CPPUNIT_ASSERT_MESSAGE(label, atOnce->answers().empty() && atOnce->progress());
                // The second step answers into a result of its own, so the progress has to be
                // carried over by hand. It tells onResolve which rules are done; matchedInAll
                // would show rules that ran twice.
                result->keepProgress(atOnce->progress().get());
                c.resolver->onResolve(nullptr, nullptr, c.resource.c_str(), encodings, result.get());
            }
            const RecordingResolveResult::Answer answer = result->only();
            CPPUNIT_ASSERT_EQUAL_MESSAGE(label, c.answer,
                                         answer.operation + " " + std::to_string(answer.code) + " " + answer.text);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(label, c.matchedInAll, capture.count(log4cxx::Level::getTrace(), "match["));
            net::LogThrottle::writeHeldLines();
            // A failed match is the one case that logs an error. The refusal to create a process
            // for "/start" must not.
            CPPUNIT_ASSERT_EQUAL_MESSAGE(label, std::size_t(c.resource == pastLimit ? 1 : 0),
                                         capture.count(log4cxx::Level::getError()));
        }
    }

    // A client that asks again and again for what fails has each request answered, and the log
    // tells of every failure in fewer lines, each counting those it stands for.
    void testFailedMatchesAreAnsweredEachAndLoggedWithTheirCount()
    {
        const RuleFolder folder;
        folder.writeReject("a.rule", "/?(a+)+b", 401);
        const Common::SmartPtr<ResourceResolver> resolver(new ResourceResolver());
        resolver->startMonitoring(folder.path().c_str(), nullptr);
        const std::string pastLimit = std::string(30, 'a') + "cb";
        const std::size_t asked = 4;

        // Lines held back from earlier tests would otherwise be written during the capture and add
        // to the count.
        net::LogThrottle::writeHeldLines();
        selftest::LogCapture capture("zerbsvc");
        const uint64_t began = net::LogThrottle::now();
        for (std::size_t i = 0; i < asked; ++i)
            CPPUNIT_ASSERT_EQUAL(std::string("reject 400 internal error while resolving resource"),
                                 resolve(*resolver, pastLimit.c_str()));
        // Taken before the held lines are written, so it tells whether the four requests
        // themselves fell into one interval. On a slow machine they may not, and then the number
        // of lines is left unchecked.
        const bool withinInterval = net::LogThrottle::now() - began < net::LogThrottle::kIntervalMilliseconds;
        net::LogThrottle::writeHeldLines();

        std::size_t lines = 0;
        std::size_t counted = 0;
        for (const selftest::CapturedLine& line : capture.lines())
        {
            if (line.level != log4cxx::Level::ERROR_INT)
                continue;
            CPPUNIT_ASSERT_MESSAGE(line.message, line.message.find("failed due to exception") != std::string::npos);
            ++lines;
            // A line that stands for several failures ends in a bracket with their number. The
            // search starts at the last " (", and stoul reads the digits two characters further on
            // and stops at the first other character. Without such a bracket the line counts as
            // one failure.
            const std::size_t count = line.message.rfind(" (");
            counted += line.message.find(" since the last line)", count) == std::string::npos
                           ? 1
                           : std::stoul(line.message.substr(count + 2));
        }
        // The sum must be 4 however the lines were split: one written at once and one counting 3,
        // or a single one counting 4.
        CPPUNIT_ASSERT_EQUAL(asked, counted);
        // Within one interval of the throttle: a line at once (unless one was written just before)
        // and one with the count of those held back.
        if (withinInterval)
            CPPUNIT_ASSERT_MESSAGE(std::to_string(lines) + " lines", lines <= 2);
    }

    void testStopWhileResolving()
    {
        const RuleFolder folder;
        folder.writeReject("a.rule", "/a", 401);
        folder.writeReject("b.rule", "/b", 402);
        const Common::SmartPtr<ResourceResolver> resolver(new ResourceResolver());
        resolver->startMonitoring(folder.path().c_str(), nullptr);

        std::atomic<int> resolved{0};
        std::atomic<int> wrong{0};
        std::atomic<int> notFoundAfterStop{0};
        std::atomic<bool> stopped{false};
        const auto body = [&] {
            for (int i = 0; i < 4000; ++i)
            {
                // Read before the request is made. If it is true, stopMonitoring had already
                // returned, and an answer from a rule is wrong. A request that overlaps the stop
                // may get either answer, and reading the flag afterwards would wrongly blame it.
                const bool stoppedBefore = stopped;
                const std::string answer = resolve(*resolver, "/b");
                if (answer == notFound)
                    ++notFoundAfterStop;
                else if (answer != "reject 402 rejected" || stoppedBefore)
                    ++wrong;
                ++resolved;
            }
        };
        // Declared after the counters and body, which the threads use by reference, so the thread
        // objects are destroyed before them.
        Common::OwnedThread first;
        Common::OwnedThread second;
        first.start("resolve-1", body);
        second.start("resolve-2", body);
        // Lets about a thousand of the 8000 requests through first, so that the stop falls among
        // running ones. The bound on the loop keeps the test from waiting forever if the threads
        // make no headway.
        for (int i = 0; i < 10000 && resolved < 1000; ++i)
            Common::PlatformThread::Sleep(1);
        resolver->stopMonitoring();
        // Set after stopMonitoring has returned; set earlier, it would count answers as wrong that
        // were still allowed.
        stopped = true;
        first.join();
        second.join();

        CPPUNIT_ASSERT_EQUAL(8000, resolved.load());
        CPPUNIT_ASSERT_EQUAL(0, wrong.load());
        // Without this check the test would also pass if both threads had finished before the stop
        // and nothing had overlapped it.
        CPPUNIT_ASSERT(notFoundAfterStop > 0);
    }
};

SELFTEST_SUITE(ResourceResolverTest);

} // namespace zerbsvc
