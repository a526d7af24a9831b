// A failed OpenSSL call, and the one place that turns OpenSSL's error queue and SSL_get_error
// results into text.
#pragma once

#include "net/RuntimeException.h"

#include <ostream>
#include <string>

namespace tools {

// The message is the text of the calling thread's OpenSSL error queue, one entry per error (see
// print_ssl_error). Constructing one empties that queue. With log set it writes its message once at
// WARN on "trellon.tools.SSLException".
//
// The static functions never throw. Each reads (and all but describeIOError's plain codes empty)
// only the calling thread's error queue, so they must run on the thread whose OpenSSL call failed.
// A null context is written as the empty text.
class SSLException : public net::RuntimeException
{
public:
    // errorCode 0 takes every error off the queue; any other code is written first, unchanged (the
    // caller took it off the queue), followed by what the queue still holds.
    SSLException(long errorCode, const char* context, bool log);

    // Writes one entry per error: context ":" code (signed decimal) ":" library text ":" function
    // text ":" reason text, entries joined by "; ", then a flush; a text OpenSSL lacks is empty.
    // No line break: the text becomes part of one log line (a log record is one line). Nothing
    // when errorCode is 0 and the queue is empty.
    static void print_ssl_error(std::ostream& out, long errorCode, const char* context);
    // Exactly what print_ssl_error writes, as a string.
    static std::string describeLastError(long errorCode, const char* context);
    // context ":" and the words for one SSL_get_error result: the code's name for the plain codes,
    // the queue's entries for SSL_ERROR_SSL, "<unknown:ret=N>" for codes it does not know. For
    // SSL_ERROR_SYSCALL with an empty queue it names errno (read once, when the call starts) and
    // stores it through systemError when that is not null; every other case leaves *systemError as
    // it was.
    static std::string describeIOError(int sslError, const char* context, int* systemError);
    // The name of an SSL_get_error result ("SSL_ERROR_WANT_READ"), "<unknown>" for codes it does
    // not know, negative ones included.
    static const char* describeSSLGetError(int sslError);
    // describeLastError at ERROR (WARN) on "trellon.tools.SSLException" when that level is enabled;
    // otherwise nothing at all, the queue included, is touched.
    static void log_ssl_error(long errorCode, const char* context);
    static void log_ssl_warn(long errorCode, const char* context);
};

} // namespace tools
