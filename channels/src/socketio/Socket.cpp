#include "socketio/Socket.h"

#include "socketio/InternalException.h"
#include "socketio/SocketException.h"

#include <cerrno>

#include <netdb.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <limits>
#include <vector>

namespace socketio {

namespace {

void throwFor(const char* what, const net::URI& uri)
{
    const std::string message = what + uri.ToMaskedString();
    throw InternalException(message.c_str(), true);
}

// A listening socket's system call failed: the system's reason follows the URI, so that an
// operator reads "Address already in use" where a port is taken.
void throwForCall(const char* what, const net::URI& uri)
{
    const std::string message = SocketException::describe(what + uri.ToMaskedString(), errno);
    throw InternalException(message.c_str(), true);
}

// The first entry of the family, else the first entry.
addrinfo* chooseListenAddress(addrinfo* list, int family)
{
    for (addrinfo* entry = list; entry; entry = entry->ai_next)
        if (entry->ai_family == family)
            return entry;
    return list;
}

net::URI unnamed(const char* scheme)
{
    net::URI uri;
    uri.setScheme(scheme);
    return uri;
}

} // namespace

socket_t SocketConnect(const net::URI& target, socket_options& options)
{
    net::URI::SocketAddress addresses;
    target.ToSockAddress(addresses, true);

    std::vector<addrinfo*> ipv4;
    std::vector<addrinfo*> ipv6;
    for (addrinfo* entry = addresses.list; entry; entry = entry->ai_next)
    {
        if (entry->ai_family == AF_INET)
            ipv4.push_back(entry);
        else if (entry->ai_family == AF_INET6)
            ipv6.push_back(entry);
    }
    std::vector<addrinfo*> candidates = options.ipv6Only ? ipv6 : ipv4;
    const std::vector<addrinfo*>& others = options.ipv6Only ? ipv4 : ipv6;
    candidates.insert(candidates.end(), others.begin(), others.end());

    for (addrinfo* entry : candidates)
    {
        SocketHandle socket(::socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC, entry->ai_protocol));
        if (socket.get() < 0)
            continue;
        options.applyConnect(socket.get());
        if (::connect(socket.get(), entry->ai_addr, entry->ai_addrlen) == 0)
            return socket.release();
        // The handshake completed and the peer reset the connection before this thread came back
        // from connect (a server that accepts and closes at once, while this thread waits for a
        // processor). The peer was reached: the caller learns of the end from the socket, as it
        // does when the reset comes a moment later, instead of from a refusal that never happened.
        if (errno == ECONNRESET)
            return socket.release();
    }
    throwFor("while connecting to ", target);
    return -1; // not reached
}

socket_t SocketListen(const net::URI& address, const socket_options& options)
{
    net::URI::SocketAddress addresses;
    address.ToSockAddress(addresses, true);

    const std::string host = address.getHost();
    const bool preferIPv6 = host.empty() || host == "*" || options.ipv6Only;
    addrinfo* entry = chooseListenAddress(addresses.list, preferIPv6 ? AF_INET6 : AF_INET);
    if (!entry)
        throwFor("while creating socket for ", address);

    SocketHandle socket(::socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC, entry->ai_protocol));
    if (socket.get() < 0)
        throwForCall("while creating socket for ", address);
    options.applyListen(socket.get());
    if (::bind(socket.get(), entry->ai_addr, entry->ai_addrlen) != 0)
        throwForCall("while binding to ", address);
    if (::listen(socket.get(), options.backlog) != 0)
        throwForCall("while listening on ", address);
    return socket.release();
}

socket_t SocketAccept(socket_t listener, net::URI& peer)
{
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    SocketHandle socket(
        ::accept4(listener, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (socket.get() < 0)
        return -1;
    peer = net::URI::FromSockAddr(reinterpret_cast<sockaddr*>(&address), length, true, "tcp");
    return socket.release();
}

net::URI FromSocketLocal(socket_t socket, bool numericHost, const char* scheme)
{
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return unnamed(scheme);
    return net::URI::FromSockAddr(reinterpret_cast<sockaddr*>(&address), length, numericHost, scheme);
}

net::URI FromSocketPeer(socket_t socket, const char* scheme)
{
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    if (getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return unnamed(scheme);
    return net::URI::FromSockAddr(reinterpret_cast<sockaddr*>(&address), length, true, scheme);
}

void SetNonBlocking(socket_t socket)
{
    int on = 1;
    ioctl(socket, FIONBIO, &on);
}

int PollTimeoutUntil(std::chrono::steady_clock::time_point deadline)
{
    // Rounded down, the part of a millisecond left would be a wait of 0: the caller would take its
    // deadline as come up to a millisecond early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(
        std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, std::numeric_limits<int>::max()));
}

} // namespace socketio
