#include "velmosdk/StartFailureRecorder.h"

#include <log4cxx/spi/loggingevent.h>

#include <algorithm>

namespace velmosdk {

IMPLEMENT_LOG4CXX_OBJECT(StartFailureRecorder)

namespace {

// A text of several lines (OpenSSL's error queue has one per error) as one line.
std::string oneLine(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    for (std::string::size_type at = text.find('\n'); at != std::string::npos; at = text.find('\n', at))
        text.replace(at, 1, " / ");
    return text;
}

} // namespace

StartFailureRecorder::StartFailureRecorder()
{
    setThreshold(::log4cxx::Level::getWarn());
}

void StartFailureRecorder::append(const ::log4cxx::spi::LoggingEventPtr& event, ::log4cxx::helpers::Pool&)
{
    std::string text = oneLine(event->getRenderedMessage());
    Common::AutoLock hold(m_lock);
    if (!event->getLevel()->isGreaterOrEqual(::log4cxx::Level::getError()))
    {
        // Listeners that share their options (a certificate) would say the same thing twice.
        if (std::find(m_warnings.begin(), m_warnings.end(), text) == m_warnings.end())
            m_warnings.push_back(std::move(text));
    }
    else if (m_first.empty())
        m_first = std::move(text);
    else
        m_last = std::move(text);
}

std::string StartFailureRecorder::text() const
{
    Common::AutoLock hold(m_lock);
    if (m_last.empty() || m_last == m_first)
        return m_first;
    return m_first + "; " + m_last;
}

std::vector<std::string> StartFailureRecorder::warnings() const
{
    Common::AutoLock hold(m_lock);
    return m_warnings;
}

} // namespace velmosdk
