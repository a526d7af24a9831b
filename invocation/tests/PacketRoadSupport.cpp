/*
 * Builds a server and a client in one process, joined by real loopback channels, so that calls
 * travel the whole packet road. A LoopbackPair starts its reactor, listens on a free port and
 * connects a first client; each Side brings the core, registry, dispatcher pool and protocol its
 * connections work with. EchoServant supplies the calls and records under a lock what they saw, as
 * tests read it from other threads. RawClient reaches the same server without the packet protocol,
 * and DeferredHandler lets a channel be opened before its connection exists.
 */
#include "PacketRoadSupport.h"

#include "BinaryEncoding/PacketProtocol.h"
#include "JsonEncoding/PacketProtocol.h"
#include "ZERB/IRemoteInvocationContext.h"
#include "ZERB/UserException.h"
#include "ZERB/core/RemoteObject.h"
#include "net/IChannelAcceptor.h"
#include "net/IChannelFactory.h"
#include "net/IChannelServer.h"
#include "net/IReactor.h"
#include "net/IReadDataStream.h"
#include "net/IWriteDataStream.h"
#include "net/SocketOptions.h"
#include "net/URI.h"

#include <cppunit/TestAssert.h>

#include <pthread.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace roadtest {

ProtocolMaker protocolOf(bool binary)
{
    // An empty maker stands for the binary encoding; Side's constructor is where it is turned into
    // a protocol.
    if (binary)
        return ProtocolMaker();
    return [](ZERB::ICore* core) { return JsonEncoding::createPacketProtocol(core, "UTF8"); };
}

zerbtest::EchoBatch batchOfThree()
{
    zerbtest::EchoBatch batch;
    batch.label = "three";
    for (int number : {5, 7, 11})
    {
        batch.pairs.emplace_back();
        batch.pairs.back().number = number;
    }
    return batch;
}

std::pair<int, std::wstring> userErrorOf(const std::function<void()>& call)
{
    try
    {
        call();
    }
    catch (const ZERB::UserException& e)
    {
        return {e.getErrorCode(), e.whatW()};
    }
    // CPPUNIT_FAIL throws, so the return below only satisfies the compiler. Exceptions other than
    // UserException pass through to the caller.
    CPPUNIT_FAIL("a user error was not raised");
    return {};
}

std::wstring EchoServant::echo(wchar_t const* text)
{
    // Null when echo is called directly and not through a dispatched call, which is why the
    // context is tested at each use below.
    ZERB::IRemoteInvocationContext* context = ZERB::IRemoteInvocationContext::current();
    std::lock_guard<std::mutex> guard(m_lock);
    m_lastText = text;
    m_seen.hadContext = context != nullptr;
    m_seen.connection = context ? context->getConnection() : nullptr;
    m_seen.hadAnswerPacket = context && context->getPacketOut() != nullptr;
    // Zeroed, so the name is an empty string if the lookup fails; Linux thread names need at most
    // 16 bytes with their terminator.
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    m_seen.threadName = name;
    return text;
}

void EchoServant::fail(int const& code, wchar_t const* text)
{
    if (code > 0)
        throw ZERB::UserException(code, text, false);
    if (code < 0)
        throw ZERB::UserException(0, text, false);
    // Each character is cut to one byte, so the text arrives whole only when it is plain ASCII.
    std::string narrow;
    for (const wchar_t* c = text; *c; ++c)
        narrow += static_cast<char>(*c);
    throw std::runtime_error(narrow);
}

int EchoServant::sleep(int const& ms)
{
    const int sleepers = ++m_sleepers;
    int most = m_mostSleepers;
    // Raises the maximum without a lock. A failed exchange loads the current value into most: with
    // 3 sleepers and most at 1, finding 2 means another try, while finding 4 ends the loop.
    while (sleepers > most && !m_mostSleepers.compare_exchange_weak(most, sleepers))
    {
    }
    {
        std::unique_lock<std::mutex> guard(m_lock);
        // Waiting gives up the lock, so other calls can run meanwhile. The predicate ignores
        // spurious wakeups and returns at once when release() came first; a timeout and a release
        // give the same answer.
        m_wake.wait_for(guard, std::chrono::milliseconds(ms), [this] { return m_released; });
    }
    // Leaves the running count before joining the finished one, so whoever sees this sleep in
    // sleepersDone() no longer finds it in sleepers().
    --m_sleepers;
    ++m_sleepersDone;
    return ms;
}

void EchoServant::notify(zerbtest::ITestEcho* callback, wchar_t const* text)
{
    // Called without holding m_lock, so a callback that ends in this servant's own echo does not
    // deadlock.
    if (callback)
        callback->echo(text);
}

zerbtest::ITestEcho* EchoServant::swap(zerbtest::EchoPair& pair, zerbtest::ITestEcho* other)
{
    pair.number += 1;
    pair.text += L"!";
    return other;
}

int EchoServant::count(zerbtest::EchoBatch const& batch, long& sum)
{
    // Adds to what the caller passed in: with 100 in sum, the batch of 5, 7 and 11 leaves 123 and
    // the answer is 3.
    for (const auto& pair : batch.pairs)
        sum += pair.number;
    return static_cast<int>(batch.pairs.size());
}

std::vector<unsigned char> EchoServant::bounce(std::vector<unsigned char> const& block)
{
    return block;
}

void EchoServant::keep(std::vector<unsigned char> const& block)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // With several dispatcher threads the order is that in which the calls get the lock.
    m_kept.push_back(block);
}

std::vector<std::vector<unsigned char>> EchoServant::keptBlocks() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_kept;
}

void EchoServant::release()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Set under the lock, so a sleeper that has just found it false is already waiting when
        // the notification comes.
        m_released = true;
    }
    m_wake.notify_all();
}

std::wstring EchoServant::lastText() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_lastText;
}

EchoServant::Seen EchoServant::seen() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_seen;
}

void RawClient::onRead(net::IReadDataStream* stream)
{
    // A stop takes effect in the reactor's next cycle: a read it reports meanwhile, and the bytes
    // that keep coming while this loop drains them, are left in the socket too.
    char buffer[4096];
    // A full buffer means more may be waiting, and any other result ends the loop: 10000 bytes
    // already there are read as 4096, 4096 and 1808.
    while (m_reading && stream->recv(sizeof(buffer), buffer) == static_cast<int>(sizeof(buffer)))
    {
    }
}

void RawClient::stopReading()
{
    // Must change before the notification, since wantsToRead() answers from it.
    m_reading = false;
    // At once, not after the next bytes have been read.
    if (channel)
        channel->notifyInterestChanged();
}

void RawClient::send(const std::string& bytes)
{
    // Needs the channel that openRawClient sets; close() takes it away.
    channel->getWriteDataStream()->send(static_cast<int>(bytes.size()), bytes.data());
}

void RawClient::close()
{
    // A second close does nothing, so a test may close a client that the pair's destructor closes
    // again.
    if (channel)
        channel->close();
    // The channel keeps its handler: let go of the channel so the two do not keep each other.
    channel = nullptr;
}

void DeferredHandler::attach(net::IChannelHandler* target)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // Set before the flag, because hasDataToWrite() uses the target without a null check once it
    // sees m_attached.
    m_target = target;
    m_attached = true;
}

Common::SmartPtr<net::IChannelHandler> DeferredHandler::target() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    // Returns a counted copy, so the forwarded call runs outside the lock and the target lives
    // until it is over.
    return m_target;
}

bool DeferredHandler::hasDataToWrite()
{
    return m_attached && target()->hasDataToWrite();
}

void DeferredHandler::onRead(net::IReadDataStream* stream)
{
    // An event that comes before attach() is dropped, not kept for later.
    if (auto handler = target())
        handler->onRead(stream);
}

void DeferredHandler::onWrite(net::IWriteDataStream* stream)
{
    if (auto handler = target())
        handler->onWrite(stream);
}

void DeferredHandler::onClose()
{
    if (auto handler = target())
        handler->onClose();
}

void DeferredHandler::onError()
{
    if (auto handler = target())
        handler->onError();
}

bool DeferredHandler::wantsToRead()
{
    return m_attached;
}

Side::Side(const ProtocolMaker& makeProtocol, size_t dispatcherThreads)
    : core(new zerbtest::FakeCore()),
      registry(new ZERB::ObjectRegistry(core.get())),
      pool(new ZERB::DispatcherPool()),
      protocol(makeProtocol ? makeProtocol(core.get())
                            : BinaryEncoding::createPacketProtocol(core.get(), 16384, "UTF8"))
{
    // Started last, because the dispatcher threads work with the core and the registry. Members
    // are built in the order the header declares them, and core must stay first there.
    pool->StartProcessing(dispatcherThreads, core.get(), registry.get());
}

Side::~Side()
{
    // Runs before any member is released, so the pool is stopped while core and registry still
    // exist.
    pool->StopProcessing();
}

class LoopbackPair::Acceptor : public net::IChannelAcceptor
{
public:
    explicit Acceptor(Side& side) : m_side(side) {}

    net::IChannelHandler* accept(net::IChannel* channel) override
    {
        // A working connection from the first byte, as one a handshake hands over is.
        channel->markEstablished();
        Common::SmartPtr<ZERB::Connection> connection(new ZERB::Connection(
            m_side.core.get(), nullptr, true, channel, m_side.protocol.get(), m_side.pool.get(), nullptr));
        std::lock_guard<std::mutex> guard(m_lock);
        // This reference keeps the connection alive after the local one is gone and only the raw
        // pointer has been returned.
        m_accepted.push_back(connection);
        return connection.get();
    }

    Common::SmartPtr<ZERB::Connection> at(size_t index) const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // An index not accepted yet gives a null pointer, so wait for the count before using the
        // result.
        return index < m_accepted.size() ? m_accepted[index] : Common::SmartPtr<ZERB::Connection>();
    }

    size_t count() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_accepted.size();
    }

private:
    Side& m_side;
    mutable std::mutex m_lock;
    std::vector<Common::SmartPtr<ZERB::Connection>> m_accepted;
};

LoopbackPair::LoopbackPair(const ProtocolMaker& makeProtocol, size_t serverDispatcherThreads, const std::string& scheme)
    : server(makeProtocol, serverDispatcherThreads),
      client(makeProtocol),
      m_factory(net::IChannelFactory::create(net::SocketOptions()))
{
    // The reactor must run before connectClient, which blocks until the server has accepted.
    m_reactor.start();
    m_acceptor = new Acceptor(server);
    m_server =
        m_factory->startChannelServer(m_reactor.get(), (scheme + "://127.0.0.1:0").c_str(), m_acceptor.get(), nullptr);
    // Port 0 lets the system choose, so the real port is read back from the listening server.
    m_uri = scheme + "://127.0.0.1:" + std::to_string(net::URI::FromString(m_server->getLocalURI()).getPort());
    // The first connection made, which is why serverConnection() can take index 0 as its other
    // end.
    m_client = connectClient(m_reactor.get());
}

Common::SmartPtr<ZERB::Connection> LoopbackPair::openClientConnection(net::IReactor* reactor)
{
    const Common::SmartPtr<ZERB::Connection> connection = connectClient(reactor ? reactor : m_reactor.get());
    m_moreClients.push_back(connection);
    return connection;
}

Common::SmartPtr<ZERB::Connection> LoopbackPair::connectClient(net::IReactor* reactor)
{
    // Taken before the channel opens, or a quick accept would already be in it. The wait is for
    // exactly one more, so nothing else may be connecting at the same time.
    const size_t accepted = m_acceptor->count();
    // A channel wants its handler when it is opened and a Connection wants its channel when it is
    // made; this handler breaks the circle.
    Common::SmartPtr<DeferredHandler> deferred(new DeferredHandler());
    Common::SmartPtr<net::IChannel> channel(m_factory->openChannel(reactor, m_uri.c_str(), deferred.get(), nullptr));
    Common::SmartPtr<ZERB::Connection> connection(new ZERB::Connection(
        client.core.get(), nullptr, false, channel.get(), client.protocol.get(), client.pool.get(), nullptr));
    // Has to precede the notification, which makes the channel ask wantsToRead() again and find it
    // true.
    deferred->attach(connection.get());
    channel->notifyInterestChanged(); // reading starts now
    if (!waitUntil([&] { return m_acceptor->count() == accepted + 1; }))
        throw std::runtime_error("the server did not accept the client");
    return connection;
}

LoopbackPair::~LoopbackPair()
{
    // Connections close while the reactor still runs, then the listening server, and the reactor
    // stops last. The two sides stop their pools after this body, when they are destroyed as
    // members.
    m_client->close(false);
    for (auto& connection : m_moreClients)
        connection->close(false);
    // The count is read again each round, so a connection accepted during the loop is closed too.
    for (size_t i = 0; i < m_acceptor->count(); ++i)
        m_acceptor->at(i)->close(false);
    for (auto& raw : m_raw)
        raw->close();
    m_server->close();
    m_reactor.stop();
}

ZERB::IRemoteObject* LoopbackPair::remoteTo(ZERB::LocalObjectId_t id)
{
    return remoteTo(id, m_client.get());
}

ZERB::IRemoteObject* LoopbackPair::remoteTo(ZERB::LocalObjectId_t id, ZERB::Connection* connection)
{
    return new ZERB::RemoteObject(id, connection);
}

Common::SmartPtr<ZERB::Connection> LoopbackPair::acceptedConnection(size_t index) const
{
    return m_acceptor->at(index);
}

size_t LoopbackPair::acceptedCount() const
{
    return m_acceptor->count();
}

RawClient* LoopbackPair::openRawClient(int32_t receiveBufferSize)
{
    Common::SmartPtr<RawClient> raw(new RawClient());
    net::IChannelFactory* factory = m_factory.get();
    if (receiveBufferSize > 0)
    {
        net::SocketOptions options;
        options.receiveBufferSize = receiveBufferSize;
        // Socket options belong to a factory, so a special buffer size needs one of its own; raw
        // holds it for as long as the client exists.
        raw->factory = net::IChannelFactory::create(options);
        factory = raw->factory.get();
    }
    // The server accepts this channel like any other, so it adds to acceptedCount(). Nothing waits
    // for that here; a test that needs the server's end must wait itself.
    raw->channel = factory->openChannel(m_reactor.get(), m_uri.c_str(), raw.get(), nullptr);
    m_raw.push_back(raw);
    // m_raw holds the reference, so the pointer is good until the pair is destroyed.
    return raw.get();
}

} // namespace roadtest
