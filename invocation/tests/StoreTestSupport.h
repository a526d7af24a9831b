// Connection stores on loopback for the tests: a store with its fake core and a resolver made of
// a function.
#pragma once

#include "Common/SmartPtr.h"
#include "FakeCore.h"
#include "ZERB/IPacketProtocol.h"
#include "ZERB/IResolveResult.h"
#include "ZERB/IResourceResolver.h"
#include "ZERB/connection/ConnectionStore.h"

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace storetest {

// Records the resources it was asked for and decides by decide (on the handshake thread).
class FunctionResolver : public ZERB::IResourceResolver
{
public:
    using Decide =
        std::function<void(net::IChannel*, const std::string&, const std::vector<std::string>&, ZERB::IResolveResult*)>;
    explicit FunctionResolver(Decide decide) : m_decide(std::move(decide)) {}
    void onResolve(ZERB::ICore*, net::IChannel* channel, const char* resource,
                   const std::vector<std::string>& encodings, ZERB::IResolveResult* result) override;
    std::vector<std::string> resources() const;

private:
    const Decide m_decide;
    mutable std::mutex m_lock;
    std::vector<std::string> m_resources;
};

// A protocol that has only a name: enough to be offered and chosen, never to carry packets.
class NamedProtocol : public ZERB::IPacketProtocol
{
public:
    explicit NamedProtocol(std::string name) : m_name(std::move(name)) {}
    char const* getName() const override { return m_name.c_str(); }
    ZERB::IPacket* createOutPacket(ZERB::IConnection*) override;
    ZERB::IPacketReceiver* createPacketReceiver(ZERB::IConnection*) override;
    void storeRecord(ZERB::IRecord const*, std::vector<unsigned char>&) override;
    void loadRecord(ZERB::IRecord*, std::vector<unsigned char> const&) override;

private:
    const std::string m_name;
};

// One running store of a fake core with the "binary" protocol (or only the given names), the
// default resolver unless one is given, a short "ConnectTimeout", and no dispatcher pool (incoming
// packets are dropped). The destructor shuts it down.
class Node
{
public:
    explicit Node(ZERB::IResourceResolver* resolver = nullptr, const std::vector<std::string>& onlyNames = {});
    ~Node();
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    ZERB::ConnectionStore& store() { return *m_store; }
    // The core's configuration, which the store reads at each attempt.
    ZERB::Config& config() { return m_core->config(); }
    const Common::SmartPtr<ZERB::ConnectionStore>& storePtr() const { return m_store; }
    // Starts a listen service on a loopback URI without a port and returns its local URI.
    std::string listen(const std::string& path = "/");

private:
    Common::SmartPtr<zerbtest::FakeCore> m_core;
    Common::SmartPtr<ZERB::ConnectionStore> m_store;
};

bool endsWith(const std::string& text, const std::string& tail);
// The URI text with its path replaced.
std::string withPath(const std::string& uri, const std::string& path);

// Open sockets of this process (entries of /proc/self/fd that are sockets).
int openSocketCount();
// A plain socket listening on 127.0.0.1 at a port of the system's choice (set in port), which
// accepts nothing by itself: the caller accepts and closes it. Throws std::runtime_error.
int listenOnLoopback(uint16_t& port);
// A blocking client socket (receive time-out five seconds) bound with SO_REUSEADDR to
// 127.0.0.1:sourcePort, so that several such sockets share one source address and port; with
// sourcePort 0 the system chooses it and sourcePort is set. Not connected yet: see connectTo.
// Throws std::runtime_error.
int bindOnLoopback(uint16_t& sourcePort);
// Connects fd to a numeric IPv4 address and port. Throws std::runtime_error.
void connectTo(int fd, const std::string& address, uint16_t port);

} // namespace storetest
