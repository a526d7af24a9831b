/*
 * The answering methods funnel into record, which appends to one list under the object's mutex,
 * and the readers return copies taken under the same mutex. A test can therefore look at the
 * answers while other threads still add to them. MockAction follows the same pattern: it looks up
 * its names, stores what it found and then answers with a reject.
 */
#include "RecordingResolveResult.h"

#include "zerbsvc/IVariableMap.h"

#include <cppunit/extensions/HelperMacros.h>

namespace zerbsvc {

void RecordingResolveResult::accept(net::IChannel* channel, const std::vector<std::string>&)
{
    record({"accept", 0, std::string(), channel});
}

void RecordingResolveResult::acceptSpawned(net::IChannel* channel, const std::vector<std::string>&,
                                           ZERB::ISpawnedProcess*)
{
    record({"acceptSpawned", 0, std::string(), channel});
}

void RecordingResolveResult::acceptRedirect(net::IChannel* channel, const std::vector<std::string>&, const char* uri,
                                            const char*)
{
    record({"acceptRedirect", 0, uri, channel});
}

void RecordingResolveResult::reject(net::IChannel* channel, const int& code, const char* text)
{
    record({"reject", code, text, channel});
}

void RecordingResolveResult::rejectLate(net::IChannel* channel, const int& code, const char* text)
{
    record({"rejectLate", code, text, channel});
}

void RecordingResolveResult::rejectRedirect(net::IChannel* channel, const char* uri)
{
    record({"rejectRedirect", 0, uri, channel});
}

bool RecordingResolveResult::pause(int milliseconds)
{
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_pauses.push_back(milliseconds);
    }
    // The inner scope has released m_lock by now; waiting with it held would block answers() and
    // record() for the whole pause.
    return IResolveResult::pause(milliseconds);
}

std::vector<int> RecordingResolveResult::pauses() const
{
    std::lock_guard<std::mutex> hold(m_lock);
    return m_pauses;
}

bool RecordingResolveResult::isAccepted() const
{
    // answers() takes m_lock itself and the mutex is not recursive, so it must not be held here.
    // The last answer decides: an accept followed by a rejectLate gives false.
    const std::vector<Answer> all = answers();
    return !all.empty() &&
           (all.back().operation == "accept" || (all.back().operation == "acceptRedirect" && m_redirectsReach));
}

std::vector<RecordingResolveResult::Answer> RecordingResolveResult::answers() const
{
    std::lock_guard<std::mutex> hold(m_lock);
    return m_answers;
}

RecordingResolveResult::Answer RecordingResolveResult::only() const
{
    const std::vector<Answer> all = answers();
    CPPUNIT_ASSERT_EQUAL(std::size_t(1), all.size());
    return all.front();
}

void RecordingResolveResult::record(const Answer& answer)
{
    std::lock_guard<std::mutex> hold(m_lock);
    m_answers.push_back(answer);
}

MockAction::MockAction(int code, std::vector<std::string> names) : m_code(code), m_names(std::move(names)) {}

void MockAction::execute(ZERB::ICore*, net::IChannel* channel, const std::vector<std::string>&,
                         ZERB::IResolveResult* result, IVariableMap* variables)
{
    std::map<std::string, std::string> found;
    for (const std::string& name : m_names)
    {
        std::string value;
        if (variables->lookup(name.c_str(), value))
            found[name] = value;
    }
    {
        // The map is filled before the lock is taken and stored whole, so a reader sees the
        // variables of one execution, not a mixture.
        std::lock_guard<std::mutex> hold(m_lock);
        m_lastVariables = found;
    }
    // Counted before the answer goes out, so whoever reacts to the reject already finds this
    // execution in executions().
    ++m_executions;
    result->reject(channel, m_code, "mock");
}

std::map<std::string, std::string> MockAction::lastVariables() const
{
    std::lock_guard<std::mutex> hold(m_lock);
    return m_lastVariables;
}

} // namespace zerbsvc
