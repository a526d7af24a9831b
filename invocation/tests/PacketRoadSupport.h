// Two sides of the packet road over a loopback TCP pair, and the servant of the test interface.
#pragma once

#include "FakeCore.h"

#include "Common/SmartPtr.h"
#include "Common/Time.h"
#include "ZERB/IPacketProtocol.h"
#include "ZERB/connection/Connection.h"
#include "ZERB/core/DispatcherPool.h"
#include "ZERB/core/ObjectRegistry.h"
#include "net/IChannel.h"
#include "net/IChannelFactory.h"
#include "net/IChannelHandler.h"
#include "selftest/RunningReactor.h"
#include "selftest/WaitUntil.h"
#include "zerbtest/TestEchoSkel.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace net {
class IChannelFactory;
class IChannelServer;
class IReactor;
} // namespace net

namespace roadtest {

using selftest::waitUntil;

inline int64_t millisecondsSince(const Common::Time& start)
{
    return (Common::Time::Now() - start).InMilliseconds();
}

// A batch labelled "three" of pairs numbered 5, 7 and 11: count answers 3 and adds 23 to the sum.
zerbtest::EchoBatch batchOfThree();

// The code and the text of the ZERB::UserException that call raises; fails the test when it
// raises none.
std::pair<int, std::wstring> userErrorOf(const std::function<void()>& call);

// The servant of zerbtest::ITestEcho. echo answers its text and notes what the call saw; fail
// raises UserException(code) for a code above 0, std::runtime_error for 0 and UserException(0)
// below 0; sleep waits until released or ms passed; notify calls echo back on the callback; swap
// adds one to the pair's number and "!" to its text and answers other; count sums the numbers.
class EchoServant : public zerbtest::TestEchoSkeleton
{
public:
    struct Seen
    {
        bool hadContext = false;
        ZERB::IConnection* connection = nullptr;
        bool hadAnswerPacket = false;
        // The name of the thread that ran the call.
        std::string threadName;
    };

    std::wstring echo(wchar_t const* text) override;
    void fail(int const& code, wchar_t const* text) override;
    int sleep(int const& ms) override;
    void notify(zerbtest::ITestEcho* callback, wchar_t const* text) override;
    zerbtest::ITestEcho* swap(zerbtest::EchoPair& pair, zerbtest::ITestEcho* other) override;
    int count(zerbtest::EchoBatch const& batch, long& sum) override;
    std::vector<unsigned char> bounce(std::vector<unsigned char> const& block) override;
    void keep(std::vector<unsigned char> const& block) override;

    // Ends every sleep now and later.
    void release();
    int sleepers() const { return m_sleepers; }
    int sleepersDone() const { return m_sleepersDone; }
    // The most sleeps that ran at once.
    int mostSleepers() const { return m_mostSleepers; }
    std::wstring lastText() const;
    Seen seen() const;
    // The blocks keep took, in their order.
    std::vector<std::vector<unsigned char>> keptBlocks() const;

private:
    mutable std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_released = false;
    std::atomic<int> m_sleepers{0};
    std::atomic<int> m_sleepersDone{0};
    std::atomic<int> m_mostSleepers{0};
    std::wstring m_lastText;
    Seen m_seen;
    std::vector<std::vector<unsigned char>> m_kept;
};

// A channel handler that reads and drops what arrives and notes the end of the stream.
class RawClient : public net::IChannelHandler
{
public:
    bool hasDataToWrite() override { return false; }
    void onRead(net::IReadDataStream* stream) override;
    void onWrite(net::IWriteDataStream*) override {}
    void onClose() override { m_closed = true; }
    void send(const std::string& bytes);
    void close();
    bool closed() const { return m_closed; }
    bool wantsToRead() override { return m_reading; }
    // Leaves what arrives in the socket from now on, so the sender's writes stall.
    void stopReading();

    Common::SmartPtr<net::IChannel> channel;
    // The factory that opened the channel, when it is not the pair's.
    Common::SmartPtr<net::IChannelFactory> factory;

private:
    std::atomic<bool> m_closed{false};
    std::atomic<bool> m_reading{true};
};

// Forwards channel events to a connection made after the channel was opened; reads nothing
// until then.
class DeferredHandler : public net::IChannelHandler
{
public:
    void attach(net::IChannelHandler* target);
    bool hasDataToWrite() override;
    void onRead(net::IReadDataStream* stream) override;
    void onWrite(net::IWriteDataStream* stream) override;
    void onClose() override;
    void onError() override;
    bool wantsToRead() override;

private:
    Common::SmartPtr<net::IChannelHandler> target() const;

    mutable std::mutex m_lock;
    Common::SmartPtr<net::IChannelHandler> m_target;
    std::atomic<bool> m_attached{false};
};

// Makes the packet protocol of one side for its core.
using ProtocolMaker = std::function<ZERB::IPacketProtocol*(ZERB::ICore*)>;

// The binary encoding (the default maker) or the JSON encoding in UTF-8.
ProtocolMaker protocolOf(bool binary);

// One side: a fake core with its registry, pool (dispatcherThreads dispatcher threads) and a
// protocol, "binary" unless a maker is given.
struct Side
{
    explicit Side(const ProtocolMaker& makeProtocol = ProtocolMaker(), size_t dispatcherThreads = 3);
    ~Side();
    Common::SmartPtr<zerbtest::FakeCore> core;
    Common::SmartPtr<ZERB::ObjectRegistry> registry;
    Common::SmartPtr<ZERB::DispatcherPool> pool;
    Common::SmartPtr<ZERB::IPacketProtocol> protocol;
};

// A server side listening on 127.0.0.1 (port 0) and a client side connected to it. The destructor
// closes every connection and stops both sides.
class LoopbackPair
{
public:
    // Both sides speak the protocol that makeProtocol makes ("binary" when empty); the server runs
    // serverDispatcherThreads dispatcher threads, the client 3. The channels are of scheme ("tcp"
    // or "ws").
    explicit LoopbackPair(const ProtocolMaker& makeProtocol = ProtocolMaker(), size_t serverDispatcherThreads = 3,
                          const std::string& scheme = "tcp");
    ~LoopbackPair();

    // A new reference (count 0) to the object with this id at the server, over the client's
    // connection.
    ZERB::IRemoteObject* remoteTo(ZERB::LocalObjectId_t id);
    // The same over another connection of the client side (openClientConnection).
    ZERB::IRemoteObject* remoteTo(ZERB::LocalObjectId_t id, ZERB::Connection* connection);
    // Another packet connection of the client side to the server, on the pair's reactor or on
    // reactor when given (which must run until the connection is closed); the destructor closes it.
    Common::SmartPtr<ZERB::Connection> openClientConnection(net::IReactor* reactor = nullptr);
    Common::SmartPtr<ZERB::Connection> clientConnection() const { return m_client; }
    // The server's side of the client's connection.
    Common::SmartPtr<ZERB::Connection> serverConnection() const { return acceptedConnection(0); }
    Common::SmartPtr<ZERB::Connection> acceptedConnection(size_t index) const;
    size_t acceptedCount() const;
    // The server's address, "<scheme>://127.0.0.1:<port>".
    const std::string& uri() const { return m_uri; }
    // Another channel to the server that is not a packet connection. receiveBufferSize: its
    // socket's receive buffer in bytes, 0 for the system's sizing, which may grow it to megabytes;
    // a small one keeps a client that stops reading from taking much into the kernel.
    RawClient* openRawClient(int32_t receiveBufferSize = 0);

    Side server;
    Side client;

private:
    class Acceptor;

    // A new packet connection of the client side over reactor, accepted by the server.
    Common::SmartPtr<ZERB::Connection> connectClient(net::IReactor* reactor);

    selftest::RunningReactor m_reactor;
    Common::SmartPtr<net::IChannelFactory> m_factory;
    Common::SmartPtr<Acceptor> m_acceptor;
    Common::SmartPtr<net::IChannelServer> m_server;
    std::string m_uri;
    Common::SmartPtr<ZERB::Connection> m_client;
    std::vector<Common::SmartPtr<ZERB::Connection>> m_moreClients;
    std::vector<Common::SmartPtr<RawClient>> m_raw;
};

} // namespace roadtest
