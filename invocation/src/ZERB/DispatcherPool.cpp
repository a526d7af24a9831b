#include "ZERB/DispatcherPool.h"

#include "ZERB/DispatcherThread.h"
#include "ZERB/PacketHandler.h"

#include <log4cxx/logger.h>

namespace ZERB {

namespace {

const log4cxx::LoggerPtr& logger()
{
    static const log4cxx::LoggerPtr instance = log4cxx::Logger::getLogger("ZERB.Core.DispatcherPool");
    return instance;
}

} // namespace

DispatcherPool::DispatcherPool() = default;

DispatcherPool::~DispatcherPool()
{
    StopProcessing();
}

void DispatcherPool::dispatch(IPacket* packet, IDispatchContext* context)
{
    LOG4CXX_TRACE(logger(), "dispatch");
    PacketQueueElement element;
    element.packet.reset(packet);
    element.context = context;
    // Refused once stopped: the element, and with it the packet, goes here.
    m_incoming.push(std::move(element));
}

void DispatcherPool::StartProcessing(size_t const& count, int const& coInitModel, ICore* core,
                                     ObjectRegistry* registry)
{
    LOG4CXX_TRACE(logger(), "StartProcessing( " << count << " )");
    m_packetHandler.reset(new PacketHandler(m_incoming, m_dispatchQueue, core, registry));
    m_packetHandler->start();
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
    m_incoming.stop();
    m_dispatchQueue.stop();
    for (auto& thread : m_threads)
        thread->join();
    m_threads.clear();
    if (m_packetHandler)
        m_packetHandler->join();
    m_packetHandler.reset();
    // Whatever is left was never handled; its packets go with the elements.
    m_incoming.takeAll();
    m_dispatchQueue.takeAll();
}

} // namespace ZERB
