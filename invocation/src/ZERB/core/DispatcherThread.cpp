#include "ZERB/core/DispatcherThread.h"

#include "Common/Logging.h"
#include "ZERB/core/DispatchQueue.h"

#include <log4cxx/logger.h>

#include <utility>

namespace ZERB {

COMMON_DEFINE_LOGGER(logger, "ZERB.Core.DispatcherThread")

DispatcherThread::DispatcherThread(DispatchQueue& dispatchQueue, int coInitModel, ICore* core, ObjectRegistry* registry)
    : m_dispatchQueue(dispatchQueue), m_dispatch(core, registry), m_coInitModel(coInitModel)
{
}

DispatcherThread::~DispatcherThread() = default;

void DispatcherThread::start()
{
    m_thread.start("ZERB.DispatcherThread", [this] { ThreadMain(); });
}

void DispatcherThread::join()
{
    m_thread.join();
}

void DispatcherThread::ThreadMain()
{
    LOG4CXX_TRACE(logger(), "enter ThreadMain");
    while (m_dispatchQueue.waitForTurn())
    {
        // dispatch does not throw; the packet ends with the call's invocation context.
        m_dispatchQueue.runTurn([this](PacketQueueElement& call) {
            m_dispatch.dispatch(std::move(call.packet), call.context.get(), call.header);
        });
    }
    if (m_coInitModel != -1)
        LOG4CXX_TRACE(logger(), "calling CoUninitialize");
    LOG4CXX_TRACE(logger(), "leave ThreadMain");
}

} // namespace ZERB
