/*
 * Sets up connection stores and raw loopback sockets for tests. A node ties a fake core's
 * configuration, a resolver, an idle dispatcher pool and its packet protocols into one store,
 * starts it, and then opens listen services whose URIs the URI helpers can check or rewrite. The
 * socket helpers work beside the store on plain descriptors, which belong to the caller once
 * returned. A client socket is first bound, then connected, and setup failures surface as
 * exceptions.
 */
#include "StoreTestSupport.h"

#include "BinaryEncoding/PacketProtocol.h"
#include "ZERB/connection/ConnectionAcceptor.h"
#include "ZERB/connection/ConnectionService.h"
#include "ZERB/connection/DefaultResourceResolver.h"
#include "ZERB/core/DispatcherPool.h"
#include "net/URI.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace storetest {

void FunctionResolver::onResolve(ZERB::ICore*, net::IChannel* channel, const char* resource,
                                 const std::vector<std::string>& encodings, ZERB::IResolveResult* result)
{
    {
        // The lock covers only the recording. The decision below runs without it, so it may itself
        // call resources(), which would deadlock on this non-recursive mutex otherwise.
        std::lock_guard<std::mutex> guard(m_lock);
        m_resources.push_back(resource ? resource : "");
    }
    m_decide(channel, resource ? resource : "", encodings, result);
}

std::vector<std::string> FunctionResolver::resources() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_resources;
}

// Like the three methods below, this throws rather than handing back a null or empty result that a
// caller might go on to use.
ZERB::IPacket* NamedProtocol::createOutPacket(ZERB::IConnection*)
{
    throw std::logic_error("NamedProtocol carries no packets");
}

ZERB::IPacketReceiver* NamedProtocol::createPacketReceiver(ZERB::IConnection*)
{
    throw std::logic_error("NamedProtocol carries no packets");
}

void NamedProtocol::storeRecord(ZERB::IRecord const*, std::vector<unsigned char>&)
{
    throw std::logic_error("NamedProtocol carries no packets");
}

void NamedProtocol::loadRecord(ZERB::IRecord*, std::vector<unsigned char> const&)
{
    throw std::logic_error("NamedProtocol carries no packets");
}

Node::Node(ZERB::IResourceResolver* resolver, const std::vector<std::string>& onlyNames)
    : m_core(new zerbtest::FakeCore)
{
    m_core->config().setConnectTimeout(3000);
    const Common::SmartPtr<ZERB::IResourceResolver> chosen(resolver ? resolver : new ZERB::DefaultResourceResolver);
    // A pool that never starts: what the store's connections read is destroyed unhandled.
    const Common::SmartPtr<ZERB::DispatcherPool> idle(new ZERB::DispatcherPool);
    // The store gets a raw pointer into the core's configuration. m_core is declared before
    // m_store, so this node drops its reference to the store first.
    m_store = new ZERB::ConnectionStore(m_core.get(), &m_core->config(), idle.get(), chosen.get());
    if (onlyNames.empty())
        m_store->registerPacketProtocol(
            Common::SmartPtr<ZERB::IPacketProtocol>(BinaryEncoding::createPacketProtocol(m_core.get(), 16384, "UTF8")));
    // Names replace "binary" rather than join it: {"a", "b"} registers two protocols, in that
    // order, and both are in place before startup.
    for (const std::string& name : onlyNames)
        m_store->registerPacketProtocol(Common::SmartPtr<ZERB::IPacketProtocol>(new NamedProtocol(name)));
    m_store->startup();
}

Node::~Node()
{
    m_store->shutdown(false);
}

std::string Node::listen(const std::string& path)
{
    return m_store->getAcceptor()->startListenService(("tcp://127.0.0.1" + path).c_str(), nullptr)->getLocalURI();
}

bool endsWith(const std::string& text, const std::string& tail)
{
    // The size check comes first because the unsigned subtraction would wrap for a tail longer
    // than the text. An empty tail always matches.
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::string withPath(const std::string& uri, const std::string& path)
{
    net::URI parsed = net::URI::FromString(uri);
    parsed.setPath(path);
    return parsed.ToString();
}

int openSocketCount()
{
    int count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd"))
    {
        while (const dirent* entry = ::readdir(dir))
        {
            struct stat info;
            // Flag 0 follows each entry's symbolic link to the open object itself. The descriptor
            // that reads the folder is listed too, but is a directory and not counted.
            if (::fstatat(::dirfd(dir), entry->d_name, &info, 0) == 0 && S_ISSOCK(info.st_mode))
                ++count;
        }
        ::closedir(dir);
    }
    return count;
}

int listenOnLoopback(uint16_t& port)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port is still zero at bind, so the system picks one and getsockname reads it back into
    // address.
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 4) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    {
        if (listener >= 0)
            ::close(listener);
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port = ntohs(address.sin_port);
    return listener;
}

int bindOnLoopback(uint16_t& sourcePort)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    timeval limit{5, 0};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(sourcePort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // SO_REUSEADDR has to be set before bind. Pass 0 first, then the same variable again: the
    // second socket binds to the port the first was given. Sockets sharing a source must connect
    // to different peers, since TCP tells connections apart by both ends.
    if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    {
        if (fd >= 0)
            ::close(fd);
        throw std::runtime_error("cannot bind 127.0.0.1:" + std::to_string(sourcePort));
    }
    sourcePort = ntohs(address.sin_port);
    return fd;
}

void connectTo(int fd, const std::string& address, uint16_t port)
{
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    // inet_pton gives 1 only for a numeric address, so "localhost" throws before any connect. On
    // failure fd stays open for the caller to close.
    if (::inet_pton(AF_INET, address.c_str(), &peer.sin_addr) != 1 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0)
        throw std::runtime_error("cannot connect to " + address + ":" + std::to_string(port));
}

} // namespace storetest
