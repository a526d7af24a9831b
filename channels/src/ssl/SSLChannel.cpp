#include "ssl/SSLChannel.h"

#include "Common/Logging.h"
#include "net/LogThrottle.h"
#include "socketio/SelectReactor.h"
#include "socketio/Socket.h"
#include "socketio/SocketException.h"
#include "ssl/SocketBIO.h"
#include "tools/SSLException.h"

#include <log4cxx/logger.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <optional>

namespace ssl {

namespace {

COMMON_DEFINE_LOGGER(logger, "trellon.ssl.SSLChannel")

bool isFatal(int code)
{
    return code == SSL_ERROR_SSL || code == SSL_ERROR_SYSCALL;
}

// A socket call that would block or was interrupted: nothing happened to the connection.
bool isTransient(int systemError)
{
    return systemError == EAGAIN || systemError == EWOULDBLOCK || systemError == EINTR;
}

// Once the handshake is done, the end of the TCP stream without a close notification ends the
// peer's sending as a close notification does, instead of breaking the connection: OpenSSL then
// hands out no byte of a record cut short and goes on writing, so a peer that shut its sending down
// without a word of TLS (a truncation, in TLS's terms) still reads what it is sent. Whether what it
// sent before was complete is for the handler to judge (a handshake object and every packet carry
// their own ends), and the channel tells the two ends apart (peerNotifiedEnd).
void readEndsAsHalfClose(SSL* ssl)
{
    SSL_set_options(ssl, SSL_OP_IGNORE_UNEXPECTED_EOF);
}

} // namespace

void SSLChannel::SSLFree::operator()(SSL* ssl) const
{
    SSL_free(ssl);
}

SSLChannel::SSLChannel(socketio::socket_t socket, SSL* ssl, bool handshakeDone, int handshakeTimeoutMs,
                       const socketio::AcceptedSocket* accepted)
    : SSLChannel(SSLPtr(ssl), socket, handshakeDone, handshakeTimeoutMs, accepted)
{
}

SSLChannel::SSLChannel(SSLPtr ssl, socketio::socket_t socket, bool handshakeDone, int handshakeTimeoutMs,
                       const socketio::AcceptedSocket* accepted)
    : socketio::SelectChannelBase(socket, "ssl", logger(), accepted),
      m_ssl(std::move(ssl)),
      m_fatal(false),
      m_handshakeDone(handshakeDone),
      // The client speaks first: OpenSSL's handshake state is made when its greeting arrives, so a
      // connection that never sends one costs no more than its SSL object.
      m_handshakeInterest(socketio::EventRead),
      m_handshakeTimeoutMs(handshakeTimeoutMs),
      m_handshakeDeadline(
          handshakeDone || handshakeTimeoutMs <= 0
              ? 0
              : socketio::SelectReactor::deadlineAfter(static_cast<socketio::EventTimeStamp>(handshakeTimeoutMs))),
      m_bytesDelivered(0)
{
    if (!m_ssl)
        throw tools::SSLException(0, "openssl", true);
    // A caller whose send returned 0 offers the same bytes again later, possibly after its buffer
    // moved. The record buffers (some 33 KiB) are held only while a record is in flight: an idle
    // connection keeps none.
    SSL_set_mode(m_ssl.get(),
                 SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
    SocketBIO::attach(m_ssl.get(), socket);
    if (handshakeDone)
        readEndsAsHalfClose(m_ssl.get());
}

socketio::EventMask SSLChannel::interestingEvents()
{
    // An overdue handshake is ended at once: a writable socket wakes the reactor for it.
    if (!m_handshakeDone)
        return handshakeOverdue() ? socketio::EventRead | socketio::EventWrite : m_handshakeInterest;
    socketio::EventMask events = handlerEvents();
    // Bytes OpenSSL has decrypted already, or read for peerEndedSending, never make the socket
    // readable: a writable socket wakes the reactor for them at once.
    if ((events & socketio::EventRead) && !failed() && (m_inputPeeked || hasPendingPlaintext()))
        events |= socketio::EventWrite;
    return events;
}

bool SSLChannel::onEvents(const socketio::EventMask& events, const socketio::EventTimeStamp& now)
{
    stampEvent(now);
    if (!failed())
    {
        // Nothing a handler throws may reach the reactor: the channel ends here instead, and the
        // handler learns it through onError unless it was being told already.
        try
        {
            return m_handshakeDone ? handleData(events) : handleHandshake();
        }
        catch (...)
        {
            Common::logCaughtException(logger(), "event handling[" + description() + "]");
        }
    }
    terminateConnection();
    tellHandlerOfError();
    return false;
}

bool SSLChannel::handshakeOverdue() const
{
    return m_handshakeDeadline != 0 && socketio::SelectReactor::now() >= m_handshakeDeadline;
}

socketio::EventTimeStamp SSLChannel::nextDeadline()
{
    return m_handshakeDone ? 0 : m_handshakeDeadline;
}

bool SSLChannel::handleHandshake()
{
    if (handshakeOverdue())
    {
        // A peer's own doing, recorded in its access line.
        LOG4CXX_DEBUG(logger(), "TLS/SSL handshake with '" << getRemoteURI() << "' not complete after "
                                                           << m_handshakeTimeoutMs << " ms, terminating");
        {
            Common::AutoLock guard(m_sslLock);
            m_handshakeFailure = "not complete in " + std::to_string(m_handshakeTimeoutMs) + " ms";
        }
        terminateConnection();
        tellHandler(Ending::Failed);
        return false;
    }
    char byte;
    const Step step = ::recv(getSocket(), &byte, 1, MSG_PEEK) == 0 ? Step::PeerClosed : handleAccept();
    if (step == Step::Continue)
        return true;
    if (step == Step::PeerClosed)
        LOG4CXX_DEBUG(logger(), "TLS/SSL handshake with '"
                                    << getRemoteURI()
                                    << "' failed because the socket was closed before the handshake could complete");
    terminateConnection();
    tellHandler(step == Step::PeerClosed ? Ending::PeerClosed : Ending::Failed);
    return false;
}

SSLChannel::Step SSLChannel::handleAccept()
{
    LOG4CXX_DEBUG(logger(), "initiating/continueing TLS/SSL handshake with '" << getRemoteURI() << "'");
    int result = 0;
    int code = SSL_ERROR_NONE;
    int systemError = 0;
    bool peerClosed = false;
    std::string errorText;
    char cipher[128] = "<null>";
    {
        Common::AutoLock guard(m_sslLock);
        if (!m_ssl)
            return Step::Failed;
        ERR_clear_error();
        result = SSL_accept(m_ssl.get());
        m_handshakeBytes = BIO_number_read(SSL_get_rbio(m_ssl.get()));
        if (result == 1)
        {
            m_handshakeDone = true;
            readEndsAsHalfClose(m_ssl.get());
            if (const SSL_CIPHER* current = SSL_get_current_cipher(m_ssl.get()))
                SSL_CIPHER_description(current, cipher, sizeof(cipher));
        }
        else
        {
            code = SSL_get_error(m_ssl.get(), result);
            // OpenSSL's own words for what the peer sent, before the error queue is read out.
            const char* reason = code == SSL_ERROR_SSL ? ERR_reason_error_string(ERR_peek_error()) : nullptr;
            // Read at once: errno and the error queue belong to this call.
            errorText = tools::SSLException::describeIOError(code, "SSL_accept", result == 0 ? nullptr : &systemError);
            // The peer may close between the look at the socket and this step, or in the middle of
            // its greeting: that is the same end as a close before the first byte. So is a reset
            // before its first byte (a balancer's health check): no handshake failed.
            BIO* input = SSL_get_rbio(m_ssl.get());
            peerClosed = BIO_test_flags(input, BIO_FLAGS_IN_EOF) != 0 ||
                         (code == SSL_ERROR_SYSCALL && BIO_number_read(input) == 0);
            if (code == SSL_ERROR_SSL && !peerClosed)
                m_handshakeFailure = reason ? reason : "unknown";
        }
    }
    if (result == 1)
    {
        LOG4CXX_DEBUG(logger(), "accepted with encryption: '" << cipher << "'");
        return Step::Continue;
    }
    if (peerClosed)
    {
        LOG4CXX_DEBUG(logger(), "handleAccept: " << errorText);
        return Step::PeerClosed;
    }
    if (result == 0)
    {
        // A peer's own doing, recorded in its access line.
        LOG4CXX_DEBUG(logger(), "TLS/SSL handshake with '" << getRemoteURI()
                                                           << "' resulted in not accepting due to:" << errorText);
        return Step::Failed;
    }
    LOG4CXX_DEBUG(logger(), "handleAccept: SSL_get_error( ssl, ret_code = "
                                << result << ") --> " << tools::SSLException::describeSSLGetError(code));
    if (code == SSL_ERROR_WANT_READ)
    {
        LOG4CXX_DEBUG(logger(), "SSL_accept with '" << getRemoteURI() << "': ==> SSL_ERROR_WANT_READ-> r = " << result);
        m_handshakeInterest = socketio::EventRead;
        return Step::Continue;
    }
    if (code == SSL_ERROR_WANT_WRITE)
    {
        LOG4CXX_DEBUG(logger(),
                      "SSL_accept with '" << getRemoteURI() << "': ==> SSL_ERROR_WANT_WRITE-> r = " << result);
        m_handshakeInterest = socketio::EventWrite;
        return Step::Continue;
    }
    if (isTransient(systemError))
    {
        LOG4CXX_DEBUG(logger(), "SSL_accept with '" << getRemoteURI() << "': ==> EWOULDBLOCK -> r = " << result);
        m_handshakeInterest = socketio::EventRead | socketio::EventWrite;
        return Step::Continue;
    }
    TRELLON_LOG_THROTTLED(logger(), log4cxx::Level::getWarn(),
                          "TLS/SSL handshake with '" << getRemoteURI() << "' error:" << errorText);
    return Step::Failed;
}

bool SSLChannel::handleData(const socketio::EventMask& events)
{
    // Held for the whole call: a handler replaced meanwhile stays alive until it returns.
    const Common::SmartPtr<net::IChannelHandler> handler = currentHandler();
    if (inputEnded())
        return handleHalfClosed(events, handler);
    const bool readable = (events & socketio::EventRead) != 0 ||
                          (handler && handler->wantsToRead() && (m_inputPeeked || hasPendingPlaintext()));
    if (readable)
    {
        m_inputPeeked = false;
        int code = SSL_ERROR_NONE;
        int systemError = 0;
        std::string errorText;
        {
            Common::AutoLock guard(m_sslLock);
            if (!m_ssl)
                return false;
            char byte;
            int count = 0;
            if (m_peekFailure.empty())
                code = peekLocked(&byte, 1, count, errorText, systemError);
            else
            {
                code = SSL_ERROR_SSL;
                errorText.swap(m_peekFailure);
            }
        }
        if (code == SSL_ERROR_ZERO_RETURN)
            return handleInputEnd(events, handler);
        if (!errorText.empty() && !isTransient(systemError))
        {
            TRELLON_LOG_THROTTLED(logger(), log4cxx::Level::getWarn(),
                                  "onEvents[" << description() << "]: " << errorText);
            terminateConnection();
            tellHandler(Ending::Failed);
            return false;
        }
        // Data, or a record that carried none (a TLS 1.3 ticket, a key update) or a read that
        // would block: the handler is asked all the same and its recv returns 0.
        m_endRead = false;
        if (handler)
            deliverReads(*handler);
        // The handler's own reads may have met the end, which the socket shows no more.
        if (m_endRead && !isTerminated())
            return handleInputEnd(events, handler);
    }
    callOnWrite(events, handler);
    return true;
}

bool SSLChannel::handleInputEnd(const socketio::EventMask& events,
                                const Common::SmartPtr<net::IChannelHandler>& handler)
{
    const bool notified = peerNotifiedEnd();
    if (keptHalfClosed())
    {
        LOG4CXX_DEBUG(logger(), "half-closed[" << description() << "]: the peer ended its sending"
                                               << (notified ? "" : " without a close notification")
                                               << "; what the handler writes still goes to it");
        callOnWrite(events, handler);
        return handlersKeepHalfClosedOrEnd();
    }
    // The peer ended in order and may still read what it was sent: no reset cuts that off.
    closeWithoutReset();
    terminateConnection();
    // An end that TLS did not announce may be a cut: the handler hears it as a failure. It is the
    // peer's choice, such as a client's that has its answer, and no fault here: no warning.
    if (!notified)
        LOG4CXX_DEBUG(logger(),
                      "onEvents[" << description() << "]: the peer ended the connection without a close notification");
    tellHandler(notified ? Ending::PeerClosed : Ending::Failed);
    return false;
}

bool SSLChannel::handleHalfClosed(const socketio::EventMask& events,
                                  const Common::SmartPtr<net::IChannelHandler>& handler)
{
    if (const std::optional<Ending> ending = halfClosedEnding(events))
    {
        terminateConnection();
        tellHandler(*ending);
        return false;
    }
    callOnWrite(events, handler);
    return handlersKeepHalfClosedOrEnd();
}

bool SSLChannel::handlersKeepHalfClosedOrEnd()
{
    if (handlersKeepHalfClosed())
        return true;
    closeWithoutReset();
    terminateConnection();
    tellHandler(Ending::PeerClosed);
    return false;
}

void SSLChannel::callOnWrite(const socketio::EventMask& events, const Common::SmartPtr<net::IChannelHandler>& handler)
{
    if ((events & socketio::EventWrite) && handler && !isTerminated())
    {
        writableSeen();
        handler->onWrite(this);
    }
}

int SSLChannel::peekLocked(void* buffer, int size, int& count, std::string& errorText, int& systemError)
{
    ERR_clear_error();
    const int result = SSL_peek(m_ssl.get(), buffer, size);
    count = std::max(result, 0);
    if (result > 0)
        return SSL_ERROR_NONE;
    const int code = SSL_get_error(m_ssl.get(), result);
    if (code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE && code != SSL_ERROR_WANT_CONNECT &&
        code != SSL_ERROR_WANT_ACCEPT && code != SSL_ERROR_ZERO_RETURN)
    {
        errorText = tools::SSLException::describeIOError(code, "SSL_peek", &systemError);
        m_fatal = m_fatal || (isFatal(code) && !isTransient(systemError));
    }
    return code;
}

int SSLChannel::peekArrived(int size, void* buffer, bool& ended)
{
    ended = false;
    int count = 0;
    bool readMore = false;
    {
        Common::AutoLock guard(m_sslLock);
        if (!m_ssl || getSocket() == -1 || !m_handshakeDone || !m_peekFailure.empty())
            return 0;
        BIO* const input = SSL_get_rbio(m_ssl.get());
        const uint64_t before = BIO_number_read(input);
        std::string errorText;
        int systemError = 0;
        const int code = peekLocked(buffer, size, count, errorText, systemError);
        ended = code == SSL_ERROR_ZERO_RETURN;
        // A broken record is the reactor's to report, as if it had read it itself.
        if (!errorText.empty() && !isTransient(systemError))
            m_peekFailure = errorText;
        readMore = BIO_number_read(input) != before;
    }
    // What was read left the socket, which no longer wakes the reactor for it.
    if (readMore)
    {
        m_inputPeeked = true;
        interestChanged();
    }
    return count;
}

bool SSLChannel::peerEndedSending()
{
    if (readEnded())
        return true;
    char byte;
    bool ended = false;
    peekArrived(1, &byte, ended);
    return ended;
}

int SSLChannel::peekReceived(int size, void* buffer)
{
    bool ended = false;
    return size > 0 && buffer ? peekArrived(size, buffer, ended) : 0;
}

bool SSLChannel::peerNotifiedEnd()
{
    Common::AutoLock guard(m_sslLock);
    // OpenSSL reads a close notification alone, up to its record's end: only an end that came
    // without one has reached the end of the TCP stream.
    return m_ssl && !BIO_test_flags(SSL_get_rbio(m_ssl.get()), BIO_FLAGS_IN_EOF);
}

void SSLChannel::deliverReads(net::IChannelHandler& handler)
{
    for (;;)
    {
        const uint64_t before = m_bytesDelivered;
        handler.onRead(this);
        // A handler that took nothing would be called for ever.
        if (m_bytesDelivered == before || !hasPendingPlaintext())
            return;
    }
}

bool SSLChannel::hasPendingPlaintext()
{
    Common::AutoLock guard(m_sslLock);
    return m_ssl && getSocket() != -1 && SSL_pending(m_ssl.get()) > 0;
}

bool SSLChannel::isTerminated()
{
    Common::AutoLock guard(m_sslLock);
    return !m_ssl || getSocket() == -1;
}

int SSLChannel::recv(int size, void* buffer)
{
    if (size <= 0 || !buffer)
        return size == 0 ? 0 : -1;
    Common::AutoLock guard(m_sslLock);
    if (!m_ssl || getSocket() == -1)
        return -1;
    if (!m_handshakeDone)
        return 0;
    SSL* const ssl = m_ssl.get();
    char* position = static_cast<char*>(buffer);
    int wanted = size;
    int received = 0;
    for (;;)
    {
        ERR_clear_error();
        const int result = SSL_read(ssl, position, wanted);
        LOG4CXX_TRACE(logger(), "SSL_read( ssl, buf = " << static_cast<void*>(position) << ", num = " << wanted
                                                        << ") --> " << result);
        const int code = SSL_get_error(ssl, result);
        LOG4CXX_TRACE(logger(), "SSL_get_error( ssl, ret_code = " << result << ") --> "
                                                                  << tools::SSLException::describeSSLGetError(code));
        if (code == SSL_ERROR_NONE)
        {
            if (result < 1)
                break;
            position += result;
            wanted -= result;
            received += result;
            m_bytesDelivered += static_cast<uint64_t>(result);
            if (wanted > 0 && SSL_pending(ssl) > 0)
                continue;
            break;
        }
        if (code == SSL_ERROR_WANT_READ)
        {
            LOG4CXX_TRACE(logger(), "recv: ==> SSL_ERROR_WANT_READ-> r = " << result);
            break;
        }
        // OpenSSL wants to write first (a key update): nothing can be read now.
        if (code == SSL_ERROR_WANT_WRITE)
        {
            LOG4CXX_DEBUG(logger(), "recv: ==> SSL_ERROR_WANT_WRITE-> r = " << result);
            break;
        }
        int systemError = 0;
        const std::string errorText = tools::SSLException::describeIOError(code, "SSL_read", &systemError);
        if (isTransient(systemError))
        {
            if (received == 0)
                TRELLON_LOG_THROTTLED(
                    logger(), log4cxx::Level::getWarn(),
                    "recv: unable to read from ssl socket, EWOULDBLOCK, while NO bytes read through SSL");
            else
                LOG4CXX_DEBUG(logger(), "recv: unable to read from ssl socket, EWOULDBLOCK, returning "
                                            << received << " bytes read");
            break;
        }
        m_fatal = m_fatal || isFatal(code);
        // The channel acts on the end once the handler's onRead is over.
        m_endRead = m_endRead || code == SSL_ERROR_ZERO_RETURN;
        // The bytes read before the failure are handed out; the failure shows again on the next call.
        if (received > 0)
            break;
        if (code == SSL_ERROR_ZERO_RETURN)
            LOG4CXX_DEBUG(logger(), "recv: the peer ended its sending");
        else
            TRELLON_LOG_THROTTLED(logger(), log4cxx::Level::getError(),
                                  "recv: unable to read from ssl socket: " << errorText);
        return -1;
    }
    return received;
}

int SSLChannel::send(int size, const void* data)
{
    if (size <= 0 || !data)
        return size == 0 ? 0 : -1;
    Common::AutoLock guard(m_sslLock);
    if (!m_ssl || getSocket() == -1 || m_sendFailed)
        return -1;
    if (!m_handshakeDone)
        return 0; // the handler writes once the handshake is done
    SSL* const ssl = m_ssl.get();
    ERR_clear_error();
    const int result = SSL_write(ssl, data, size);
    LOG4CXX_TRACE(logger(), "SSL_write( ssl, buf = " << data << ", num = " << size << ") --> " << result);
    const int code = SSL_get_error(ssl, result);
    LOG4CXX_TRACE(logger(), "SSL_get_error( ssl, ret_code = " << result << ") --> "
                                                              << tools::SSLException::describeSSLGetError(code));
    switch (code)
    {
    case SSL_ERROR_NONE:
        if (result < size)
            awaitWritable();
        return result;
    case SSL_ERROR_WANT_READ:
        TRELLON_LOG_THROTTLED(logger(), log4cxx::Level::getWarn(), "send: ==> SSL_ERROR_WANT_READ-> r = " << result);
        return 0;
    case SSL_ERROR_WANT_WRITE:
        LOG4CXX_TRACE(logger(), "send: ==> SSL_ERROR_WANT_WRITE-> r = " << result);
        awaitWritable();
        return 0;
    default:
        break;
    }
    int systemError = 0;
    const std::string errorText = tools::SSLException::describeIOError(code, "SSL_write", &systemError);
    if (isTransient(systemError))
    {
        if (result == 0)
            TRELLON_LOG_THROTTLED(
                logger(), log4cxx::Level::getWarn(),
                "send: unable to send through ssl socket, EWOULDBLOCK, while NO bytes sent through SSL");
        awaitWritable();
        return 0;
    }
    m_fatal = m_fatal || isFatal(code);
    // Other bytes offered after these (a WebSocket close frame behind a lost answer) would fail as a
    // "bad length": nothing more can go out.
    m_sendFailed = true;
    // As over "tcp": a peer that has gone, or has closed its TLS connection (a client that closes right
    // after its request), is no error of ours.
    if (code == SSL_ERROR_ZERO_RETURN ||
        (code == SSL_ERROR_SYSCALL && socketio::SocketException::peerHasGone(systemError)))
        LOG4CXX_DEBUG(logger(), "send[" << description() << "]: the peer has gone: " << errorText);
    else
        TRELLON_LOG_THROTTLED(logger(), log4cxx::Level::getError(),
                              "send: unable to send through ssl socket: " << errorText);
    return -1;
}

net::ChannelOpening SSLChannel::opening() const
{
    Common::AutoLock guard(m_sslLock);
    net::ChannelOpening opening;
    if (m_handshakeBytes == 0)
        return opening;
    opening.name = "TLS handshake";
    opening.bytes = m_handshakeBytes;
    opening.complete = m_handshakeDone;
    opening.failure = m_handshakeFailure;
    return opening;
}

void SSLChannel::terminateConnection()
{
    LOG4CXX_DEBUG(logger(), "terminateConnection[" << description() << "]()");
    Common::AutoLock guard(m_sslLock);
    if (m_ssl)
    {
        // Never after a fatal error (OpenSSL forbids it), and never once the socket is gone: its
        // number may belong to another connection by now.
        if (m_handshakeDone && !m_fatal && getSocket() != -1)
        {
            ERR_clear_error();
            SSL_shutdown(m_ssl.get());
            ERR_clear_error();
        }
        m_ssl.reset();
    }
    SelectEventSubscriberBase::closeSocket();
}

void SSLChannel::onReactorStopped()
{
    socketio::SelectChannelBase::onReactorStopped();
    terminateConnection();
}

void SSLChannel::closeSocket()
{
    Common::AutoLock guard(m_sslLock);
    SelectEventSubscriberBase::closeSocket();
}

void SSLChannel::releaseConnection()
{
    terminateConnection();
}

} // namespace ssl
