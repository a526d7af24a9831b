/*
 * Checks how tools::SSLException turns TLS result codes and the OpenSSL error queue into text, and
 * when it and two related exceptions write to their loggers. The tests share one piece of hidden
 * state, the calling thread's error queue: queueError puts a known entry in, lineFor builds the
 * text expected for it, and the call under test is compared with that. Describing the queue also
 * empties it, so the order of raising, peeking and describing inside a test matters. The queue is
 * cleared before and after each test so that entries can't pass from one to the next.
 */
#include "tools/SSLException.h"
#include "net/Exception.h"
#include "selftest/CapturingAppender.h"
#include "selftest/SuiteRegistry.h"
#include "socketio/SocketException.h"
#include "ssl/InternalException.h"
#include "tools/InternalException.h"
#include "tools/OpenSSLLibrary.h"

#include <cppunit/extensions/HelperMacros.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <functional>
#include <sstream>

namespace {

// Returns the packed code of the entry just raised and leaves it queued. Peeking at the last
// entry, not the first, gives the right code even when older entries are waiting.
unsigned long queueError(int library, int reason)
{
    ERR_raise(library, reason);
    return ERR_peek_last_error();
}

// The line the error queue gives for one code.
std::string lineFor(const std::string& context, unsigned long code)
{
    // Either lookup can return null when OpenSSL has no text for the code. The null becomes an
    // empty field, because a std::string can't be built from a null pointer.
    const char* library = ERR_lib_error_string(code);
    const char* reason = ERR_reason_error_string(code);
    // The layout is context:code:library::reason, with the code in decimal and nothing between the
    // last two colons.
    return context + ":" + std::to_string(long(code)) + ":" + (library ? library : "") + "::" + (reason ? reason : "");
}

} // namespace

class SSLExceptionTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(SSLExceptionTest);
    CPPUNIT_TEST(testDescribesEveryResultCode);
    CPPUNIT_TEST(testSystemCallFailureNamesErrnoOrTheQueue);
    CPPUNIT_TEST(testQueueLinesComeOldestFirstAndEmptyTheQueue);
    CPPUNIT_TEST(testDisabledLevelLeavesTheQueueAlone);
    CPPUNIT_TEST(testExceptionsLogOnceOnTheirOwnLogger);
    CPPUNIT_TEST_SUITE_END();

public:
    void setUp() override
    {
        // The library is set up first, so that the clearing below also drops anything the set-up
        // may have queued.
        tools::OpenSSLLibrary::initialise();
        ERR_clear_error();
    }

    // Runs after a failed assertion too, when entries may still be queued.
    void tearDown() override { ERR_clear_error(); }

    void testDescribesEveryResultCode()
    {
        // Code 5 is missing because its text depends on errno and has its own test. Numbers
        // without a name here keep their value in the text, so -1 gives <unknown:ret=-1>, and a
        // null context becomes an empty prefix.
        const struct
        {
            int code;
            const char* context;
            const char* expected;
        } cases[] = {
            {0, "SSL_read", "SSL_read:SSL_ERROR_NONE"},
            {1, "SSL_accept", "SSL_accept:"}, // the queue is empty
            {2, "SSL_read", "SSL_read:SSL_ERROR_WANT_READ"},
            {3, "SSL_write", "SSL_write:SSL_ERROR_WANT_WRITE"},
            {4, "SSL_accept", "SSL_accept:SSL_ERROR_WANT_X509_LOOKUP"},
            {6, "SSL_read", "SSL_read:SSL_ERROR_ZERO_RETURN"},
            {7, "SSL_connect", "SSL_connect:SSL_ERROR_WANT_CONNECT"},
            {8, "SSL_accept", "SSL_accept:SSL_ERROR_WANT_ACCEPT"},
            {9, "SSL_peek", "SSL_peek:<unknown:ret=9>"},
            {-1, "SSL_write", "SSL_write:<unknown:ret=-1>"},
            {12345, nullptr, ":<unknown:ret=12345>"},
        };
        for (const auto& c : cases)
        {
            // A marker no case should overwrite: if it is still -7 after the call, no system error
            // was stored.
            int systemError = -7;
            CPPUNIT_ASSERT_EQUAL(std::string(c.expected),
                                 tools::SSLException::describeIOError(c.code, c.context, &systemError));
            CPPUNIT_ASSERT_EQUAL(-7, systemError);
            // The pointer for the system error is optional, and leaving it out must not change the
            // text.
            CPPUNIT_ASSERT_EQUAL(std::string(c.expected),
                                 tools::SSLException::describeIOError(c.code, c.context, nullptr));
        }
        // SSL_ERROR_SSL writes what the queue holds under its own name.
        const unsigned long code = queueError(ERR_LIB_SSL, SSL_R_WRONG_VERSION_NUMBER);
        // Two prefixes appear in a row: the caller's context, then SSL_ERROR_SSL as the context of
        // the queue line, as in SSL_accept:SSL_ERROR_SSL:code and so on.
        CPPUNIT_ASSERT_EQUAL("SSL_accept:" + lineFor("SSL_ERROR_SSL", code),
                             tools::SSLException::describeIOError(1, "SSL_accept", nullptr));
    }

    // Result code 5 has two sources of detail. With an empty queue the text and the stored value
    // come from errno; with a filled queue the queue wins and errno is ignored.
    void testSystemCallFailureNamesErrnoOrTheQueue()
    {
        int systemError = -7;
        errno = ECONNRESET;
        CPPUNIT_ASSERT_EQUAL("SSL_read:" + socketio::SocketException::describe("SSL_ERROR_SYSCALL", ECONNRESET),
                             tools::SSLException::describeIOError(5, "SSL_read", &systemError));
        CPPUNIT_ASSERT_EQUAL(int(ECONNRESET), systemError);

        systemError = -7;
        const unsigned long code = queueError(ERR_LIB_SYS, ECONNRESET);
        // Set after queueError, and to a different error than the queued one, so a result taken
        // from errno would show up as EAGAIN in the text or in systemError.
        errno = EAGAIN;
        CPPUNIT_ASSERT_EQUAL("SSL_read:" + lineFor("SSL_ERROR_SYSCALL", code),
                             tools::SSLException::describeIOError(5, "SSL_read", &systemError));
        CPPUNIT_ASSERT_EQUAL(-7, systemError); // only an empty queue stores the system error
        CPPUNIT_ASSERT_EQUAL(0UL, ERR_peek_error());
    }

    void testQueueLinesComeOldestFirstAndEmptyTheQueue()
    {
        const unsigned long older = queueError(ERR_LIB_SSL, SSL_R_WRONG_VERSION_NUMBER);
        const unsigned long newer = queueError(ERR_LIB_X509, X509_R_CERT_ALREADY_IN_HASH_TABLE);
        // A first argument of 0 means the caller has no code in hand, so the text comes from the
        // queue alone, with the context repeated in front of each entry.
        CPPUNIT_ASSERT_EQUAL(lineFor("openssl", older) + "; " + lineFor("openssl", newer),
                             tools::SSLException::describeLastError(0, "openssl"));
        CPPUNIT_ASSERT_EQUAL(std::string(), tools::SSLException::describeLastError(0, "openssl"));

        // A code the caller took off the queue already comes first, followed by the rest.
        const unsigned long taken = older;
        // The queue was emptied above, so the passed code is the only source and yields a single
        // line.
        CPPUNIT_ASSERT_EQUAL(lineFor("openssl", taken), tools::SSLException::describeLastError(long(taken), "openssl"));
        // The same library and reason pack into the same code, which is why the text can be
        // compared with the one built from newer.
        queueError(ERR_LIB_X509, X509_R_CERT_ALREADY_IN_HASH_TABLE);
        CPPUNIT_ASSERT_EQUAL(lineFor("ctx", taken) + "; " + lineFor("ctx", newer),
                             tools::SSLException::describeLastError(long(taken), "ctx"));

        std::ostringstream stream;
        // With nothing queued the stream stays empty; not even the context is written.
        tools::SSLException::print_ssl_error(stream, 0, "openssl");
        CPPUNIT_ASSERT_EQUAL(std::string(), stream.str());
    }

    void testDisabledLevelLeavesTheQueueAlone()
    {
        const struct
        {
            std::function<void()> log;
            log4cxx::LevelPtr level;
        } cases[] = {
            {[] { tools::SSLException::log_ssl_error(0, "openssl"); }, log4cxx::Level::getError()},
            {[] { tools::SSLException::log_ssl_warn(0, "openssl"); }, log4cxx::Level::getWarn()},
        };
        for (const auto& c : cases)
        {
            const unsigned long code = queueError(ERR_LIB_SSL, SSL_R_WRONG_VERSION_NUMBER);
            {
                // While the logger is off, the call must return without draining the queue. The
                // entry has to survive, because the second call below logs that same one.
                selftest::LogCapture silenced("trellon.tools.SSLException", log4cxx::Level::getOff());
                c.log();
                CPPUNIT_ASSERT_EQUAL(code, ERR_peek_error());
                CPPUNIT_ASSERT_EQUAL(size_t(0), silenced.lines().size());
            }
            selftest::LogCapture capture("trellon.tools.SSLException");
            c.log();
            CPPUNIT_ASSERT_EQUAL(0UL, ERR_peek_error());
            CPPUNIT_ASSERT_EQUAL(size_t(1), capture.count(c.level, lineFor("openssl", code)));
        }
    }

    void testExceptionsLogOnceOnTheirOwnLogger()
    {
        // The first case has an empty message, since the queue is empty at this point, yet it must
        // still produce one log line when logging is asked for.
        const struct
        {
            std::function<void(bool log)> raise;
            const char* logger;
            std::string message;
        } cases[] = {
            {[](bool log) { throw tools::SSLException(0, "openssl", log); }, "trellon.tools.SSLException", ""},
            {[](bool log) { throw tools::InternalException("validateCertificates: Certificate doesn't verify", log); },
             "trellon.tools.InternalException", "validateCertificates: Certificate doesn't verify"},
            {[](bool log) { throw ssl::InternalException("handshake failed", log); }, "trellon.ssl.InternalException",
             "handshake failed"},
        };
        for (const auto& c : cases)
        {
            for (bool log : {false, true})
            {
                // Captures on the parent logger, which child loggers pass their lines up to, so a
                // duplicate written on another logger below it would be counted too.
                selftest::LogCapture capture("trellon");
                try
                {
                    c.raise(log);
                    // Throws CppUnit's own exception type, which the handler below doesn't catch,
                    // so the failure reaches the test runner.
                    CPPUNIT_FAIL("nothing thrown");
                }
                catch (const net::Exception& e)
                {
                    CPPUNIT_ASSERT_EQUAL(c.message, std::string(e.what()));
                }
                const std::vector<selftest::CapturedLine> lines = capture.lines();
                // Must stay ahead of the lines[0] accesses: a failed assertion throws, so an empty
                // vector is never indexed.
                CPPUNIT_ASSERT_EQUAL(size_t(log ? 1 : 0), lines.size());
                if (log)
                {
                    CPPUNIT_ASSERT_EQUAL(std::string(c.logger), lines[0].logger);
                    CPPUNIT_ASSERT_EQUAL(int(log4cxx::Level::WARN_INT), lines[0].level);
                }
            }
        }
        // The message is the queue, which constructing the exception empties.
        const unsigned long code = queueError(ERR_LIB_SSL, SSL_R_WRONG_VERSION_NUMBER);
        // The temporary exception lives until the end of the full expression, so what() is copied
        // into the string before it goes away.
        CPPUNIT_ASSERT_EQUAL(lineFor("openssl", code), std::string(tools::SSLException(0, "openssl", false).what()));
        CPPUNIT_ASSERT_EQUAL(0UL, ERR_peek_error());
    }
};

SELFTEST_SUITE(SSLExceptionTest);
