#include "ZERB/core/DispatcherPool.h"

#include "Common/Logging.h"
#include "ZERB/IPacket.h"
#include "ZERB/core/DispatcherThread.h"
#include "ZERB/core/PacketFactory.h"
#include "ZERB/core/PacketHandler.h"
#include "net/IReactor.h"

#include <log4cxx/logger.h>

#include <functional>
#include <memory>
#include <utility>

namespace ZERB {

COMMON_DEFINE_LOGGER(logger, "ZERB.Core.DispatcherPool")

namespace {

// A turn of the dispatch queue that a reading thread took, offered to its reactor with the work
// that uses it. Given back unused when the work goes without running (refused, or dropped by a
// reactor that stops), so a turn is never lost.
class OfferedTurn
{
public:
    explicit OfferedTurn(DispatchQueue& queue) : m_queue(queue) {}
    ~OfferedTurn()
    {
        if (m_held)
            m_queue.giveBack();
    }
    OfferedTurn(const OfferedTurn&) = delete;
    OfferedTurn& operator=(const OfferedTurn&) = delete;

    // The queue gave the reading thread a turn, which this now holds.
    void hold() { m_held = true; }
    // Runs the queue's calls with the turn, which goes back when none is left.
    void run(PacketHandler& handler)
    {
        m_held = false;
        handler.runCalls(m_queue);
    }

private:
    DispatchQueue& m_queue;
    bool m_held = false;
};

} // namespace

DispatcherPool::DispatcherPool() = default;

DispatcherPool::~DispatcherPool()
{
    StopProcessing();
}

void DispatcherPool::dispatch(PacketPtr packet, IDispatchContext* context, HeldCall held)
{
    LOG4CXX_TRACE(logger(), "dispatch");
    std::shared_ptr<PacketHandler> handler;
    {
        Common::AutoLock guard(m_handlerLock);
        handler = m_packetHandler;
    }
    // Without a handler (not started, or stopped) the packet goes here.
    PacketQueueElement call;
    if (!handler || !handler->handle(std::move(packet), context, call))
        return;
    call.held = std::move(held);
    try
    {
        // Made before the call is queued, so that nothing fails once the queue has given a turn.
        const auto turn = std::make_shared<OfferedTurn>(m_dispatchQueue);
        const Common::SmartPtr<DispatcherPool> self(this);
        std::function<void()> work = [self, handler, turn] { turn->run(*handler); };
        // A call that finds every turn held is left to the turns' holders; once the queue has
        // stopped it goes here.
        if (!m_dispatchQueue.push(call))
            return;
        turn->hold();
        // Refused, the work and with it the turn go back here, and a dispatcher thread takes it.
        net::IReactor::offerBlockingWork(work);
    }
    catch (...)
    {
        // No memory for the offer or the queue's entry: the call goes unanswered, as when its
        // connection had closed.
        Common::logCaughtException(logger(), "queueing a call");
    }
}

Common::SmartPtr<IPacketFactory> DispatcherPool::createPacketFactory(ICore* core, IPacketConnection* connection,
                                                                     IPacketProtocol* protocol)
{
    return Common::SmartPtr<IPacketFactory>(new PacketFactory(core, connection, protocol));
}

void DispatcherPool::dispatch(PacketPtr packet, IPacketFactory* factory, HeldCall held)
{
    // Every factory this pool is handed was made by createPacketFactory above.
    IDispatchContext* const context = static_cast<PacketFactory*>(factory);
    dispatch(std::move(packet), context, std::move(held));
}

void DispatcherPool::StartProcessing(size_t const& count, ICore* core, ObjectRegistry* registry)
{
    LOG4CXX_TRACE(logger(), "StartProcessing( " << count << " )");
    m_dispatchQueue.setTurns(count);
    const std::shared_ptr<PacketHandler> handler(new PacketHandler(core, registry));
    {
        Common::AutoLock guard(m_handlerLock);
        m_packetHandler = handler;
    }
    m_threads.reserve(count);
    for (size_t i = 0; i < count; ++i)
    {
        m_threads.emplace_back(new DispatcherThread(m_dispatchQueue, handler));
        m_threads.back()->start();
    }
}

void DispatcherPool::StopProcessing()
{
    LOG4CXX_TRACE(logger(), "StopProcessing");
    // Whatever is left was never handled; its packets go with the elements.
    m_dispatchQueue.stop();
    std::shared_ptr<PacketHandler> handler;
    {
        Common::AutoLock guard(m_handlerLock);
        handler.swap(m_packetHandler);
    }
    // Reading threads still in handle, and the dispatcher threads, keep their own references; the
    // handler goes with the last.
    handler.reset();
    for (auto& thread : m_threads)
        thread->join();
    m_threads.clear();
}

size_t DispatcherPool::waitingCalls() const
{
    return m_dispatchQueue.waiting();
}

} // namespace ZERB
