#include "velmosdk/GuardedAppender.h"

#include "Common/Redaction.h"

#include <log4cxx/fileappender.h>
#include <log4cxx/logger.h>
#include <log4cxx/logmanager.h>
#include <log4cxx/spi/appenderattachable.h>
#include <log4cxx/spi/location/locationinfo.h>
#include <log4cxx/spi/loggingevent.h>

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace velmosdk {

namespace {

// The system's reason in log4cxx's "IO Exception : status code = 28(No space left on device)", or
// the whole text when it has another form.
std::string reasonOf(const std::string& text)
{
    const std::string::size_type code = text.find("status code = ");
    const std::string::size_type reason = code == std::string::npos ? code : text.find('(', code);
    if (reason == std::string::npos || text.empty() || text.back() != ')')
        return text;
    return text.substr(reason + 1, text.size() - reason - 2);
}

// Replaces, in holder's list, each appender by its guard, keeping the order.
void guardIn(log4cxx::spi::AppenderAttachable& holder,
             const std::function<log4cxx::AppenderPtr(const log4cxx::AppenderPtr&)>& guardOf)
{
    const log4cxx::AppenderList appenders = holder.getAllAppenders();
    if (std::all_of(appenders.begin(), appenders.end(), [](const log4cxx::AppenderPtr& appender) {
            return log4cxx::cast<GuardedAppender>(appender) != nullptr;
        }))
        return;
    std::vector<log4cxx::AppenderPtr> guards;
    for (const log4cxx::AppenderPtr& appender : appenders)
        guards.push_back(guardOf(appender));
    // Removing never closes: the guards hold the appenders on.
    for (const log4cxx::AppenderPtr& appender : appenders)
        holder.removeAppender(appender);
    for (const log4cxx::AppenderPtr& guard : guards)
        holder.addAppender(guard);
}

// What standard error says when an appender starts failing, naming its file (or the appender).
std::string failureLine(const log4cxx::AppenderPtr& appender, const std::string& why)
{
    const auto file = log4cxx::cast<log4cxx::FileAppender>(appender);
    const std::string where = file ? "the log file '" + file->getFile() + "'"
                                   : "the log appender '" + Common::Redaction::escapeForLog(appender->getName()) + "'";
    return "warning: cannot write " + where + ": " + why +
           ": the gateway goes on without the lines, and says how many were lost once it can write again\n";
}

} // namespace

GuardedAppender::GuardedAppender(const log4cxx::AppenderPtr& guarded) : m_guarded(guarded)
{
    setName(guarded->getName());
}

void GuardedAppender::append(const log4cxx::spi::LoggingEventPtr& event, log4cxx::helpers::Pool& pool)
{
    try
    {
        if (m_lost > 0)
        {
            const auto lost = std::make_shared<log4cxx::spi::LoggingEvent>(
                LOG4CXX_STR("velmosdk.main"), log4cxx::Level::getWarn(),
                std::to_string(m_lost) + (m_lost == 1 ? " log line was" : " log lines were") +
                    " lost: the log could not be written (" + m_reason + ")",
                log4cxx::spi::LocationInfo::getLocationUnavailable());
            m_guarded->doAppend(lost, pool);
            m_lost = 0;
            m_said = false;
        }
        m_guarded->doAppend(event, pool);
    }
    catch (const std::exception& failure)
    {
        lose(failure.what());
    }
    catch (...)
    {
        lose("unknown exception caught");
    }
}

void GuardedAppender::lose(const std::string& why)
{
    ++m_lost;
    if (m_said)
        return;
    m_said = true;
    m_reason = reasonOf(why);
    // Straight to the descriptor: nothing to lock or to buffer, once for a run of failures.
    const std::string line = failureLine(m_guarded, m_reason);
    const ssize_t unused = ::write(STDERR_FILENO, line.data(), line.size());
    (void)unused;
}

void GuardedAppender::close()
{
    try
    {
        m_guarded->close();
    }
    catch (...)
    {
        // The last lines of a log that cannot be written are lost with it; the stop goes on.
    }
}

void GuardedAppender::guardAll()
{
    std::map<log4cxx::AppenderPtr, log4cxx::AppenderPtr> guards;
    std::function<log4cxx::AppenderPtr(const log4cxx::AppenderPtr&)> guardOf =
        [&](const log4cxx::AppenderPtr& appender) -> log4cxx::AppenderPtr {
        if (log4cxx::cast<GuardedAppender>(appender))
            return appender;
        const auto known = guards.find(appender);
        if (known != guards.end())
            return known->second;
        if (const auto holder = log4cxx::cast<log4cxx::spi::AppenderAttachable>(appender))
            guardIn(*holder, guardOf);
        const log4cxx::AppenderPtr guard = std::make_shared<GuardedAppender>(appender);
        guards.emplace(appender, guard);
        return guard;
    };
    guardIn(*log4cxx::Logger::getRootLogger(), guardOf);
    for (const log4cxx::LoggerPtr& logger : log4cxx::LogManager::getCurrentLoggers())
        guardIn(*logger, guardOf);
}

// Last: the macro opens a namespace log4cxx of its own here.
IMPLEMENT_LOG4CXX_OBJECT(GuardedAppender)

} // namespace velmosdk
