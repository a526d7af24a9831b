/*
 * Carries the channel's bytes through OpenSSL instead of plain socket calls, by overriding the
 * read, flush, pending-input and release steps of WebSocketChannel. Incoming bytes are decrypted
 * into the caller's buffer, and outgoing frames are encrypted straight from the output ring. These
 * overrides work on one SSL object and on a remembered write piece, all under the channel lock. A
 * write that TLS could not finish must be repeated with the same bytes, so that piece outlives the
 * flush call. Once releaseTransport has run, the SSL pointer is null and no read or flush may
 * follow.
 */
#include "websocket/WebSocketSSLChannel.h"

#include "Common/Logging.h"
#include "net/LogThrottle.h"
#include "tools/SSLException.h"

#include <log4cxx/logger.h>
#include <openssl/ssl.h>

#include <cerrno>

namespace websocket {

namespace {

COMMON_DEFINE_LOGGER(logger, "trellon.websocket.WebSocketSSLChannel")

// The record-level lines of TLS reads and writes, switched on their own.
COMMON_DEFINE_LOGGER(traceLogger, "trellon.websocket.WebSocketSSLChannel.io")

bool wouldBlock(int systemError)
{
    return systemError == EAGAIN || systemError == EWOULDBLOCK || systemError == EINTR;
}

} // namespace

// Takes over one reference each to ssl and context, which releaseTransport or the destructor gives
// back. A null m_wantWritePos means that no write is waiting to be repeated.
WebSocketSSLChannel::WebSocketSSLChannel(socketio::socket_t socket, SSL* ssl, SSL_CTX* context,
                                         const socketio::socket_options& options)
    : WebSocketChannel(socket, options, logger()),
      m_ssl(ssl),
      m_sslContext(context),
      m_wantWritePos(nullptr),
      m_wantWriteCount(0)
{
    // Partial writes, and the same piece offered again from the ring after a wanted write.
    SSL_set_mode(m_ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
}

// After releaseTransport both pointers are null, and OpenSSL's free functions ignore null, so
// nothing is freed twice.
WebSocketSSLChannel::~WebSocketSSLChannel()
{
    // A channel released without close gives back what it still holds.
    SSL_free(m_ssl);
    SSL_CTX_free(m_sslContext);
}

bool WebSocketSSLChannel::transportHoldsInput() const
{
    // With a 4096-byte read of a record holding 10000 bytes, 5904 stay inside OpenSSL and this
    // returns true.
    return m_ssl && SSL_pending(m_ssl) > 0;
}

// Returning 0 with outcome untouched means nothing can be read now; an end or failure is reported
// only when this call has no bytes to hand out.
size_t WebSocketSSLChannel::readFromSocket(char* buffer, size_t capacity, Outcome& outcome)
{
    size_t total = 0;
    // Decrypted bytes that OpenSSL still holds are taken too: the socket would not show them.
    while (total < capacity)
    {
        const int result = SSL_read(m_ssl, buffer + total, static_cast<int>(capacity - total));
        const int error = SSL_get_error(m_ssl, result);
        LOG4CXX_TRACE(traceLogger(), "SSL_read( ssl, buf = " << static_cast<const void*>(buffer + total) << ", num = "
                                                             << (capacity - total) << ") --> " << result << ", "
                                                             << tools::SSLException::describeSSLGetError(error));
        if (result > 0)
        {
            total += static_cast<size_t>(result);
            if (SSL_pending(m_ssl) > 0)
                continue;
            // With nothing pending, another SSL_read would have to go to the socket, so the loop
            // stops here.
            break;
        }
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
            break;
        if (error == SSL_ERROR_ZERO_RETURN)
        {
            // The peer's TLS close is held back while bytes are in hand; the next SSL_read reports
            // it again.
            if (total == 0)
                outcome = Outcome::PeerClosed;
            break;
        }
        int systemError = 0;
        const std::string text = tools::SSLException::describeIOError(error, "SSL_read", &systemError);
        // An interrupted or blocking system call is no failure, so the connection stays up and the
        // read is tried later.
        if (error == SSL_ERROR_SYSCALL && wouldBlock(systemError))
            break;
        // What was read before the failure is handed out; the failure shows again on the next read.
        if (total == 0)
        {
            TRELLON_LOG_THROTTLED(logger(), log4cxx::Level::getError(),
                                  "ssl_recv: unable to read from ssl socket: " << text);
            outcome = Outcome::Failed;
        }
        break;
    }
    LOG4CXX_TRACE(logger(), "readDataFromSocketToWebSocket["
                                << description() << "]: ssl_recv( ssl = " << static_cast<const void*>(m_ssl)
                                << ", len = " << capacity << " ) -> " << total << " bytes");
    return total;
}

bool WebSocketSSLChannel::flushWriteToSocket()
{
    tools::ringbuf& ring = outputBuffer();
    if (ring.readAvailable() == 0)
        return true;
    LOG4CXX_TRACE(logger(), "ssl_send( ssl, buffer = " << ring.toString() << ", wantWritePos = "
                                                       << static_cast<const void*>(m_wantWritePos)
                                                       << ", wantWriteCount = " << m_wantWriteCount << ")");
    int64_t total = 0;
    while (ring.readAvailable() > 0)
    {
        // A new piece is chosen only when none is waiting. Frames added to the ring meanwhile do
        // not enlarge a waiting piece; they go out in a later one.
        if (!m_wantWritePos || m_wantWriteCount == 0)
        {
            m_wantWritePos = ring.readPosition();
            m_wantWriteCount = static_cast<size_t>(ring.readContiguous());
        }
        const int result = SSL_write(m_ssl, m_wantWritePos, static_cast<int>(m_wantWriteCount));
        const int error = SSL_get_error(m_ssl, result);
        LOG4CXX_TRACE(traceLogger(), "SSL_write( ssl, buf = " << static_cast<const void*>(m_wantWritePos) << ", num = "
                                                              << m_wantWriteCount << ") --> " << result << ", "
                                                              << tools::SSLException::describeSSLGetError(error));
        if (result > 0)
        {
            // The piece is forgotten even after a partial write: if 16384 of 20000 bytes were
            // taken, the next pass starts at the remaining 3616.
            m_wantWritePos = nullptr;
            m_wantWriteCount = 0;
            ring.consume(result);
            total += result;
            continue;
        }
        // Offered again, unchanged, at the next chance; a key update may make TLS read first.
        if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ)
        {
            LOG4CXX_TRACE(logger(),
                          "ssl_send: ==> " << tools::SSLException::describeSSLGetError(error) << "-> r = " << result);
            // Total stays at 0 or above, so a blocked write returns true and the unsent bytes
            // remain in the ring.
            break;
        }
        TRELLON_LOG_THROTTLED(logger(), log4cxx::Level::getError(),
                              "ssl_send: unable to write to ssl socket: "
                                  << tools::SSLException::describeIOError(error, "SSL_write", nullptr));
        total = -1;
        break;
    }
    // Needed on the failure path too, since earlier passes may already have consumed bytes.
    outputChanged();
    LOG4CXX_TRACE(logger(), "flushWriteToSocket[" << description() << "]: ssl_send() -> " << total << " bytes");
    if (total < 0)
    {
        TRELLON_LOG_THROTTLED(logger(), log4cxx::Level::getError(),
                              "flushWriteToSocket[" << description() << "]: nSend = " << total);
        return false;
    }
    return true;
}

void WebSocketSSLChannel::releaseTransport()
{
    if (m_ssl)
    {
        // Never into a descriptor the reactor has closed: its number may belong to another
        // connection by now.
        if (getSocket() != -1)
            SSL_shutdown(m_ssl);
        // Comes after SSL_shutdown, which needs the live object to send the TLS close alert.
        SSL_free(m_ssl);
        m_ssl = nullptr;
    }
    SSL_CTX_free(m_sslContext);
    m_sslContext = nullptr;
}

} // namespace websocket
