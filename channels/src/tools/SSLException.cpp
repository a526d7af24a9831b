/*
 * Turns OpenSSL error codes, the calling thread's error queue and errno into one line of text for
 * exceptions and logs. Formatting takes the queued errors off, so the text has to be made once, on
 * the failing thread, before other OpenSSL calls; a second attempt finds the queue empty.
 */
#include "tools/SSLException.h"

#include "Common/Logging.h"
#include "socketio/SocketException.h"

#include <log4cxx/logger.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstring>
#include <sstream>

namespace tools {

namespace {

COMMON_DEFINE_LOGGER(logger, "trellon.tools.SSLException")

const char* orEmpty(const char* text)
{
    // OpenSSL returns null for a code it has no text for, and streaming a null char pointer is
    // undefined.
    return text ? text : "";
}

} // namespace

// The queue is emptied into the message whether or not log is set.
SSLException::SSLException(long errorCode, const char* context, bool log)
    : net::RuntimeException(describeLastError(errorCode, context).c_str(), false)
{
    if (log)
        LOG4CXX_WARN(logger(), what());
}

void SSLException::print_ssl_error(std::ostream& out, long errorCode, const char* context)
{
    // A nonzero errorCode is printed first and the queue follows; with 0 the oldest queued error
    // comes first. Two queued errors give two entries joined by "; ", while 0 with an empty queue
    // writes nothing.
    unsigned long code = errorCode != 0 ? static_cast<unsigned long>(errorCode) : ERR_get_error();
    for (const char* separator = ""; code != 0; code = ERR_get_error(), separator = "; ")
    {
        // OpenSSL 3 no longer records the function, so its field stays empty.
        const char* const functionText = "";
        out << separator << orEmpty(context) << ':' << static_cast<long>(code) << ':'
            << orEmpty(ERR_lib_error_string(code)) << ':' << functionText << ':'
            << orEmpty(ERR_reason_error_string(code));
    }
    out.flush();
}

std::string SSLException::describeLastError(long errorCode, const char* context)
{
    std::ostringstream text;
    print_ssl_error(text, errorCode, context);
    return text.str();
}

std::string SSLException::describeIOError(int sslError, const char* context, int* systemError)
{
    // Saved first, because the calls below may change errno.
    const int error = errno;
    std::ostringstream text;
    text << orEmpty(context) << ':';
    if (sslError == SSL_ERROR_SSL)
        print_ssl_error(text, 0, "SSL_ERROR_SSL");
    else if (sslError == SSL_ERROR_SYSCALL)
    {
        // This takes the code off the queue, so it is passed on explicitly to be printed ahead of
        // the rest. Only an empty queue leaves errno as the cause, and only then is systemError
        // written: callers must initialise it.
        const unsigned long code = ERR_get_error();
        if (code != 0)
            print_ssl_error(text, static_cast<long>(code), "SSL_ERROR_SYSCALL");
        else
        {
            text << socketio::SocketException::describe("SSL_ERROR_SYSCALL", error);
            if (systemError)
                *systemError = error;
        }
    }
    else if (std::strcmp(describeSSLGetError(sslError), "<unknown>") != 0)
        text << describeSSLGetError(sslError);
    else
        text << "<unknown:ret=" << sslError << '>';
    return text.str();
}

const char* SSLException::describeSSLGetError(int sslError)
{
    switch (sslError)
    {
    case SSL_ERROR_NONE:
        return "SSL_ERROR_NONE";
    case SSL_ERROR_SSL:
        return "SSL_ERROR_SSL";
    case SSL_ERROR_WANT_READ:
        return "SSL_ERROR_WANT_READ";
    case SSL_ERROR_WANT_WRITE:
        return "SSL_ERROR_WANT_WRITE";
    case SSL_ERROR_WANT_X509_LOOKUP:
        return "SSL_ERROR_WANT_X509_LOOKUP";
    case SSL_ERROR_SYSCALL:
        return "SSL_ERROR_SYSCALL";
    case SSL_ERROR_ZERO_RETURN:
        return "SSL_ERROR_ZERO_RETURN";
    case SSL_ERROR_WANT_CONNECT:
        return "SSL_ERROR_WANT_CONNECT";
    case SSL_ERROR_WANT_ACCEPT:
        return "SSL_ERROR_WANT_ACCEPT";
    default:
        // describeIOError compares against this exact text to print the number instead: 99 becomes
        // "<unknown:ret=99>".
        return "<unknown>";
    }
}

void SSLException::log_ssl_error(long errorCode, const char* context)
{
    // With the level off nothing is formatted, so the error queue keeps its entries.
    if (logger()->isErrorEnabled())
        LOG4CXX_ERROR(logger(), describeLastError(errorCode, context));
}

void SSLException::log_ssl_warn(long errorCode, const char* context)
{
    if (logger()->isWarnEnabled())
        LOG4CXX_WARN(logger(), describeLastError(errorCode, context));
}

} // namespace tools
