#include "velmosdk/StartFailureRecorder.h"

#include <log4cxx/spi/loggingevent.h>

namespace velmosdk {

IMPLEMENT_LOG4CXX_OBJECT(StartFailureRecorder)

StartFailureRecorder::StartFailureRecorder()
{
    setThreshold(::log4cxx::Level::getError());
}

void StartFailureRecorder::append(const ::log4cxx::spi::LoggingEventPtr& event, ::log4cxx::helpers::Pool&)
{
    Common::AutoLock hold(m_lock);
    if (m_first.empty())
        m_first = event->getRenderedMessage();
    else
        m_last = event->getRenderedMessage();
}

std::string StartFailureRecorder::text() const
{
    Common::AutoLock hold(m_lock);
    if (m_last.empty() || m_last == m_first)
        return m_first;
    return m_first + "; " + m_last;
}

} // namespace velmosdk
