#include "ZERB/DispatcherPool.h"

#include "Common/Logging.h"
#include "ZERB/DispatcherThread.h"
#include "ZERB/IPacket.h"
#include "ZERB/PacketHandler.h"
#include "net/IReactor.h"

#include <log4cxx/logger.h>

#include <functional>
#include <memory>
#include <utility>

namespace ZERB {

COMMON_DEFINE_LOGGER(logger, "ZERB.Core.DispatcherPool")

DispatcherPool::DispatcherPool() = default;

DispatcherPool::~DispatcherPool()
{
    StopProcessing();
}

void DispatcherPool::dispatch(PacketPtr packet, IDispatchContext* context)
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
    const auto taken = std::make_shared<PacketQueueElement>(std::move(call));
    const Common::SmartPtr<DispatcherPool> self(this);
    std::function<void()> work = [self, handler, taken] { self->runTaken(*handler, *taken); };
    if (net::IReactor::offerBlockingWork(work))
        return;
    // Not on a reactor's loop, or it has no thread to hand its loop to: a dispatcher thread runs it.
    // Refused once stopped: the element, and with it the packet, goes here.
    m_dispatchQueue.push(std::move(*taken));
}

void DispatcherPool::runTaken(PacketHandler& handler, PacketQueueElement& call)
{
    // A call read before the stop and run after it is dropped, as a queued one is.
    if (!m_dispatchQueue.isEnded())
        handler.run(call);
}

void DispatcherPool::StartProcessing(size_t const& count, int const& coInitModel, ICore* core,
                                     ObjectRegistry* registry)
{
    LOG4CXX_TRACE(logger(), "StartProcessing( " << count << " )");
    {
        const std::shared_ptr<PacketHandler> handler(new PacketHandler(core, registry));
        Common::AutoLock guard(m_handlerLock);
        m_packetHandler = handler;
    }
    m_threads.reserve(count);
    for (size_t i = 0; i < count; ++i)
    {
        m_threads.emplace_back(new DispatcherThread(m_dispatchQueue, coInitModel, core, registry));
        m_threads.back()->start();
    }
}

void DispatcherPool::StopProcessing()
{
    LOG4CXX_TRACE(logger(), "StopProcessing");
    m_dispatchQueue.stop();
    std::shared_ptr<PacketHandler> handler;
    {
        Common::AutoLock guard(m_handlerLock);
        handler.swap(m_packetHandler);
    }
    // A reading thread still in handle keeps its own reference; the handler goes with the last.
    handler.reset();
    for (auto& thread : m_threads)
        thread->join();
    m_threads.clear();
    // Whatever is left was never handled; its packets go with the elements.
    m_dispatchQueue.takeAll();
}

} // namespace ZERB
