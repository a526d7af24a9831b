/*
 * Gives OpenSSL a BIO whose reads and writes are recv and send on a plain descriptor. The
 * descriptor travels in the BIO's data pointer: createSocket stores -1, attach overwrites it, and
 * the callbacks get it back through socketOf. Every BIO shares one method table, built on the
 * first attach. The retry flags that the read and write callbacks leave behind are what
 * SSL_get_error turns into want-read or want-write.
 */
#include "ssl/SocketBIO.h"

#include "tools/SSLException.h"

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

namespace ssl {

namespace {

socketio::socket_t socketOf(BIO* bio)
{
    return static_cast<socketio::socket_t>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
}

bool isTransient(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == EINPROGRESS || error == EALREADY;
}

int readSocket(BIO* bio, char* buffer, int size)
{
    // A retry flag left from an earlier call would make a hard failure look like would-block.
    BIO_clear_retry_flags(bio);
    // Returns before recv, whose 0 for an empty read would be flagged below as the end of the
    // stream.
    if (size <= 0)
        return 0;
    const ssize_t received = ::recv(socketOf(bio), buffer, static_cast<size_t>(size), 0);
    if (received == 0)
        BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
    else if (received < 0 && isTransient(errno))
        BIO_set_retry_read(bio);
    return static_cast<int>(received);
}

int writeSocket(BIO* bio, const char* data, int size)
{
    BIO_clear_retry_flags(bio);
    if (size <= 0)
        return 0;
    const ssize_t sent = ::send(socketOf(bio), data, static_cast<size_t>(size), MSG_NOSIGNAL);
    if (sent < 0 && isTransient(errno))
        BIO_set_retry_write(bio);
    return static_cast<int>(sent);
}

long controlSocket(BIO* bio, int command, long, void* argument)
{
    switch (command)
    {
    case BIO_C_GET_FD: // SSL_get_fd
        if (argument)
            *static_cast<int*>(argument) = socketOf(bio);
        return socketOf(bio);
    case BIO_CTRL_EOF:
        return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0;
    // Nothing is buffered here, so a flush succeeds at once; OpenSSL flushes during the handshake
    // and takes 0 as a failure.
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DUP:
        return 1;
    default:
        return 0;
    }
}

int createSocket(BIO* bio)
{
    // Until attach sets the real descriptor, I/O fails on -1 instead of reaching descriptor 0.
    BIO_set_data(bio, reinterpret_cast<void*>(intptr_t(-1)));
    BIO_set_init(bio, 1);
    return 1;
}

// Made once and kept for the life of the process, as OpenSSL keeps its own methods.
const BIO_METHOD* socketMethod()
{
    static BIO_METHOD* const method = [] {
        BIO_METHOD* made =
            BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "socket without SIGPIPE");
        if (made)
        {
            BIO_meth_set_read(made, readSocket);
            BIO_meth_set_write(made, writeSocket);
            BIO_meth_set_ctrl(made, controlSocket);
            BIO_meth_set_create(made, createSocket);
        }
        return made;
    }();
    return method;
}

} // namespace

void SocketBIO::attach(SSL* ssl, socketio::socket_t socket)
{
    const BIO_METHOD* method = socketMethod();
    BIO* bio = method ? BIO_new(method) : nullptr;
    if (!bio)
        throw tools::SSLException(0, "openssl", true);
    BIO_set_data(bio, reinterpret_cast<void*>(intptr_t(socket)));
    // ssl takes the one reference for reading and writing.
    SSL_set_bio(ssl, bio, bio);
}

} // namespace ssl
