/*
 * Checks how the exception classes keep one message in narrow and wide form, which logger a throw
 * writes to, and how a socket exception puts errno into its text. The conversion tests build
 * exceptions directly with the log flag off. The logging test runs a table of throwing functions
 * and reads back, through a capture, the lines that each one wrote.
 */
#include "net/Exception.h"
#include "net/InternalException.h"
#include "net/RuntimeException.h"
#include "selftest/CapturingAppender.h"
#include "selftest/SuiteRegistry.h"
#include "socketio/InternalException.h"
#include "socketio/SocketException.h"

#include <cppunit/extensions/HelperMacros.h>

#include <cerrno>
#include <cwchar>
#include <functional>

namespace {

// wcscmp rather than std::wstring comparison: valgrind knows it, and not the vectorised wmemcmp.
bool sameText(const wchar_t* expected, const wchar_t* actual)
{
    return std::wcscmp(expected, actual) == 0;
}

// One row of testOnlyMostDerivedClassLogs; name appears in the assertion messages to tell which
// row failed.
struct LoggingCase
{
    const char* name;
    std::function<void()> raise; // throws the exception with its log flag on
    const char* logger;          // the one logger that gets the line; "" for none
};

} // namespace

class NetExceptionTest : public CppUnit::TestFixture
{
    // CppUnit runs just the methods listed here, so a new test needs its own line.
    CPPUNIT_TEST_SUITE(NetExceptionTest);
    CPPUNIT_TEST(testNarrowMessageConvertsToWideOnce);
    CPPUNIT_TEST(testWideMessageConvertsToNarrow);
    CPPUNIT_TEST(testEmptyMessageStaysEmpty);
    CPPUNIT_TEST(testUnconvertibleTextIsUnknown);
    CPPUNIT_TEST(testCopyAndAssignmentKeepBothMessages);
    CPPUNIT_TEST(testOnlyMostDerivedClassLogs);
    CPPUNIT_TEST(testSocketExceptionNamesTheSystemError);
    CPPUNIT_TEST_SUITE_END();

public:
    void testNarrowMessageConvertsToWideOnce()
    {
        const net::Exception e("plain text 42", false);
        CPPUNIT_ASSERT_EQUAL(std::string("plain text 42"), std::string(e.what()));
        const wchar_t* first = e.whatW();
        CPPUNIT_ASSERT(sameText(L"plain text 42", first));
        CPPUNIT_ASSERT(first == e.whatW()); // cached, not converted again
    }

    void testWideMessageConvertsToNarrow()
    {
        const net::RuntimeException e(L"wide text", false);
        CPPUNIT_ASSERT(sameText(L"wide text", e.whatW()));
        CPPUNIT_ASSERT_EQUAL(std::string("wide text"), std::string(e.what()));
        // Compares pointers, not text: both calls have to return the same buffer, so a pointer got
        // earlier stays usable.
        CPPUNIT_ASSERT(e.what() == e.what());
    }

    void testEmptyMessageStaysEmpty()
    {
        const net::Exception narrow("", false);
        CPPUNIT_ASSERT_EQUAL(std::string(), std::string(narrow.what()));
        const net::Exception wide(L"", false);
        CPPUNIT_ASSERT(sameText(L"", wide.whatW()));
    }

    void testUnconvertibleTextIsUnknown()
    {
        // The runner keeps the "C" locale, whose character set has no e with acute accent.
        const net::Exception wide(L"caf\u00e9", false);
        // One letter without a counterpart replaces the whole message, the convertible "caf"
        // included.
        CPPUNIT_ASSERT_EQUAL(std::string("<unknown>"), std::string(wide.what()));
        // The same letter as its two UTF-8 bytes, for the way from narrow to wide.
        const net::Exception narrow("caf\xc3\xa9", false);
        CPPUNIT_ASSERT(sameText(L"<unknown>", narrow.whatW()));
    }

    void testCopyAndAssignmentKeepBothMessages()
    {
        const net::Exception original(L"first", false);
        // Makes the narrow form exist before the copy is taken, so the copy is made from an object
        // that holds both forms.
        CPPUNIT_ASSERT_EQUAL(std::string("first"), std::string(original.what()));
        net::Exception copy(original);
        CPPUNIT_ASSERT_EQUAL(std::string("first"), std::string(copy.what()));
        CPPUNIT_ASSERT(sameText(L"first", copy.whatW()));

        net::Exception target("before", false);
        // Makes the wide form of the old message exist first. An assignment that replaced the text
        // but kept this converted form would still answer "before" below.
        CPPUNIT_ASSERT(sameText(L"before", target.whatW()));
        target = net::Exception(L"after", false);
        CPPUNIT_ASSERT_EQUAL(std::string("after"), std::string(target.what()));
        CPPUNIT_ASSERT(sameText(L"after", target.whatW()));
    }

    void testOnlyMostDerivedClassLogs()
    {
        const LoggingCase cases[] = {
            {"net::Exception", [] { throw net::Exception("m1", true); }, "trellon.net.Exception"},
            {"net::Exception wide", [] { throw net::Exception(L"m1", true); }, "trellon.net.Exception"},
            {"net::RuntimeException", [] { throw net::RuntimeException("m2", true); }, "trellon.net.RuntimeException"},
            {"net::InternalException", [] { throw net::InternalException("m3", true); },
             "trellon.net.InternalException"},
            {"socketio::InternalException", [] { throw socketio::InternalException("m4", true); },
             "trellon.socketio.InternalException"},
            {"socketio::SocketException", [] { throw socketio::SocketException("m5", true); }, ""},
            {"log flag off", [] { throw net::RuntimeException("m6", false); }, ""},
        };
        for (const LoggingCase& c : cases)
        {
            // Made anew for each row, so that lines of an earlier row do not count. The loggers in
            // the table lie below "trellon" in the dotted hierarchy, so a line from a base class's
            // logger would be seen as well.
            selftest::LogCapture capture("trellon");
            try
            {
                c.raise();
                CPPUNIT_FAIL("no exception");
            }
            catch (const std::exception&)
            {
            }
            const std::vector<selftest::CapturedLine> lines = capture.lines();
            // An empty logger name begins with the terminating zero and gives 0 expected lines,
            // any other gives 1. A base class that logged along with the derived one would make it
            // 2.
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, size_t(*c.logger ? 1 : 0), lines.size());
            if (*c.logger)
            {
                CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, std::string(c.logger), lines[0].logger);
                CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, log4cxx::Level::getWarn()->toInt(), lines[0].level);
            }
        }
    }

    void testSocketExceptionNamesTheSystemError()
    {
        // Set directly before the construction, since the exception takes the code from errno and
        // a call in between could change it. EBADF is 9 on Linux, which gives the '9' and the
        // system's text below.
        errno = EBADF;
        const socketio::SocketException e("setsockopt[SO_LINGER]", true);
        CPPUNIT_ASSERT_EQUAL(std::string("setsockopt[SO_LINGER] failed with error code '9' : Bad file descriptor"),
                             std::string(e.what()));
        // Callers often catch by the base class, so the text with the system error must show
        // through a base reference too.
        const net::Exception& asBase = e;
        CPPUNIT_ASSERT_EQUAL(std::string(e.what()), std::string(asBase.what()));
    }
};

SELFTEST_SUITE(NetExceptionTest);
