/*
 * Drives one blocking loopback socket that starts as plain TCP; after the handshake the same calls
 * go through an SSL object instead, and whether that object exists decides the path in write and
 * both reads. Sending and reading end separately, so a test can end its sending and still read the
 * server's answer. The socket's timeouts bound the reads and writes, and a failed step fails the
 * test through a CppUnit assertion.
 */
#include "HalfClosingClient.h"

#include "TestCertificates.h"
#include "TestSupport.h"

#include "ssl/SocketBIO.h"

#include <cppunit/extensions/HelperMacros.h>
#include <openssl/ssl.h>

#include <sys/socket.h>
#include <sys/time.h>

namespace channeltest {

void HalfClosingClient::SSLFree::operator()(SSL* ssl) const
{
    SSL_free(ssl);
}

HalfClosingClient::HalfClosingClient(uint16_t port)
    : m_socket(connectLoopback(port)), m_context(contextFrom("CAFile=" + TestCertificates::get().rootFile))
{
    CPPUNIT_ASSERT(m_socket.get() >= 0);
    const struct timeval bound = {10, 0};
    ::setsockopt(m_socket.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound));
    ::setsockopt(m_socket.get(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof(bound));
}

HalfClosingClient::~HalfClosingClient() = default;

void HalfClosingClient::handshake(int version)
{
    // The cap must be on the context before SSL_new, which copies its settings. It is only an
    // upper bound, so the version reached is checked after the handshake.
    CPPUNIT_ASSERT_EQUAL(1L, SSL_CTX_set_max_proto_version(m_context.getHandle(), version));
    m_ssl.reset(SSL_new(m_context.getHandle()));
    CPPUNIT_ASSERT(m_ssl);
    ssl::SocketBIO::attach(m_ssl.get(), m_socket.get());
    CPPUNIT_ASSERT_EQUAL(1, SSL_connect(m_ssl.get()));
    CPPUNIT_ASSERT_EQUAL(version, SSL_version(m_ssl.get()));
}

void HalfClosingClient::write(const std::string& bytes)
{
    if (m_ssl)
        CPPUNIT_ASSERT_EQUAL(int(bytes.size()), SSL_write(m_ssl.get(), bytes.data(), int(bytes.size())));
    else
        CPPUNIT_ASSERT(sendAll(m_socket.get(), bytes));
}

void HalfClosingClient::endSending(Ending ending)
{
    // 0: the notification is sent, the peer's not yet received.
    if (ending != Ending::Fin)
        CPPUNIT_ASSERT_EQUAL(0, SSL_shutdown(m_ssl.get()));
    if (ending != Ending::CloseNotify)
        CPPUNIT_ASSERT_EQUAL(0, ::shutdown(m_socket.get(), SHUT_WR));
}

void HalfClosingClient::reset()
{
    // Lingering for zero seconds makes close drop unsent data and send RST instead of FIN.
    const linger now{1, 0};
    ::setsockopt(m_socket.get(), SOL_SOCKET, SO_LINGER, &now, sizeof(now));
    m_socket.close();
}

std::string HalfClosingClient::read(size_t count)
{
    std::string received;
    char buffer[4096];
    while (received.size() < count)
    {
        // Never asks for more than is missing, so later bytes stay for the next read: a count of
        // 5000 asks for at most 4096, then the rest.
        const int wanted = int(std::min(sizeof(buffer), count - received.size()));
        const int got =
            m_ssl ? SSL_read(m_ssl.get(), buffer, wanted) : int(::recv(m_socket.get(), buffer, size_t(wanted), 0));
        if (got <= 0)
            break;
        received.append(buffer, size_t(got));
    }
    return received;
}

std::string HalfClosingClient::readToEnd()
{
    std::string received;
    char buffer[4096];
    for (;;)
    {
        const int got = m_ssl ? SSL_read(m_ssl.get(), buffer, sizeof(buffer))
                              : int(::recv(m_socket.get(), buffer, sizeof(buffer), 0));
        if (got > 0)
        {
            received.append(buffer, size_t(got));
            continue;
        }
        // Plain TCP has no such mark: its end, a reset and a timeout all return just the bytes
        // received.
        if (m_ssl && SSL_get_error(m_ssl.get(), got) != SSL_ERROR_ZERO_RETURN)
            received += " (no close notification)";
        return received;
    }
}

} // namespace channeltest
