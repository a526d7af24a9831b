#include "net/LogThrottle.h"

#include "Common/ConditionVariable.h"
#include "Common/OwnedThread.h"
#include "Common/Time.h"

#include <atomic>
#include <set>
#include <stdexcept>
#include <vector>

namespace net {

Common::LockImpl LogThrottle::s_lock;

namespace {

// Set once the flusher has gone (the library is being unloaded or the process exits): a kind
// destroyed after it writes its count itself instead of asking the flusher.
std::atomic<bool> g_flusherGone{false};

// What a line that comes after lines held back says of them, on its own line.
std::string counted(uint64_t count)
{
    return " (" + std::to_string(count) + " since the last line)";
}

} // namespace

// The process's one thread that writes the counts of bursts that stopped. Made by the first kind,
// so that it outlives every kind (statics end in the reverse order of their making).
class LogThrottleFlusher
{
public:
    static LogThrottleFlusher& instance()
    {
        static LogThrottleFlusher flusher;
        return flusher;
    }

    ~LogThrottleFlusher()
    {
        {
            Common::AutoLock guard(LogThrottle::s_lock);
            m_stopping = true;
        }
        m_wake.Signal();
        m_thread.join();
        // Kinds that outlive the flusher write their counts themselves.
        writeAllHeld(true);
    }

    // Writes every held line now, with its count, after the lines the flusher has taken and is
    // writing; gone: the flusher is going, and kinds made or held after this write their counts
    // themselves.
    void writeAllHeld(bool gone) EXCLUDES(LogThrottle::s_lock)
    {
        std::vector<LogThrottle::HeldLine> lines;
        {
            Common::AutoLock guard(LogThrottle::s_lock);
            while (m_writing)
                m_written.Wait();
            const uint64_t now = LogThrottle::now();
            while (!m_due.empty())
                lines.push_back(m_due.begin()->second->takeHeld(now));
            if (gone)
                g_flusherGone = true;
        }
        // Written without their kinds, which may be destroyed meanwhile.
        for (const LogThrottle::HeldLine& line : lines)
            LogThrottle::write(line);
    }

    // Keeps kind's held line to be written at due; the caller has set kind->m_due to due.
    void schedule(LogThrottle* kind, uint64_t due) REQUIRES(LogThrottle::s_lock)
    {
        const bool earliest = m_due.empty() || due < m_due.begin()->first;
        m_due.emplace(due, kind);
        if (!m_thread.joinable() && !m_stopping)
        {
            try
            {
                m_thread.start("log throttle", [this] { run(); });
            }
            catch (const std::exception&)
            {
                // Without a thread a held count is written with the kind's next line.
            }
        }
        else if (earliest)
            m_wake.Signal();
    }

    void withdraw(LogThrottle* kind, uint64_t due) REQUIRES(LogThrottle::s_lock) { m_due.erase({due, kind}); }

private:
    LogThrottleFlusher() : m_wake(&LogThrottle::s_lock), m_written(&LogThrottle::s_lock) {}

    void run()
    {
        Common::AutoLock guard(LogThrottle::s_lock);
        while (!m_stopping)
        {
            if (m_due.empty())
            {
                m_wake.Wait();
                continue;
            }
            const Common::Time deadline(static_cast<int64_t>(m_due.begin()->first) * 1000);
            if (Common::Time::Now() < deadline)
            {
                m_wake.WaitForTimeout(deadline);
                continue;
            }
            const uint64_t now = LogThrottle::now();
            std::vector<LogThrottle::HeldLine> lines;
            while (!m_due.empty() && m_due.begin()->first <= now)
                lines.push_back(m_due.begin()->second->takeHeld(now));
            // A kind destroyed meanwhile withdraws nothing more: its line was taken already, with
            // the logger it is written to.
            m_writing = true;
            {
                Common::AutoUnlock unlock(LogThrottle::s_lock);
                for (const LogThrottle::HeldLine& line : lines)
                    LogThrottle::write(line);
            }
            m_writing = false;
            m_written.Broadcast();
        }
    }

    std::set<std::pair<uint64_t, LogThrottle*>> m_due GUARDED_BY(LogThrottle::s_lock);
    bool m_stopping GUARDED_BY(LogThrottle::s_lock) = false;
    bool m_writing GUARDED_BY(LogThrottle::s_lock) = false; // lines taken, not yet all written
    Common::ConditionVariable m_wake;
    Common::ConditionVariable m_written; // m_writing went false
    Common::OwnedThread m_thread;        // last: joined before the schedule goes
};

LogThrottle::LogThrottle(const log4cxx::LoggerPtr& logger) : m_logger(logger)
{
    if (!g_flusherGone)
        LogThrottleFlusher::instance();
}

void LogThrottle::writeHeldLines()
{
    if (!g_flusherGone)
        LogThrottleFlusher::instance().writeAllHeld(false);
}

LogThrottle::~LogThrottle()
{
    HeldLine held;
    {
        Common::AutoLock guard(s_lock);
        if (m_due == 0)
            return;
        held = takeHeld(now());
    }
    write(held);
}

void LogThrottle::report(const log4cxx::LevelPtr& level, uint64_t now, const std::string& line, const char* suffix)
{
    if (!m_logger->isEnabledFor(level))
        return;
    uint64_t count = 0;
    {
        Common::AutoLock guard(s_lock);
        ++m_unreported;
        // Compared so, a time stamp a little older than the last line's (another thread's) holds back too.
        if (m_lastLine != 0 && now < m_lastLine + kIntervalMilliseconds)
        {
            m_heldLevel = level;
            m_heldLine = line;
            m_heldSuffix = suffix;
            if (m_due == 0)
            {
                m_due = m_lastLine + kIntervalMilliseconds;
                if (!g_flusherGone)
                    LogThrottleFlusher::instance().schedule(this, m_due);
            }
            return;
        }
        count = m_unreported;
        m_lastLine = now;
        m_unreported = 0;
        if (m_due != 0)
        {
            if (!g_flusherGone)
                LogThrottleFlusher::instance().withdraw(this, m_due);
            m_due = 0;
            m_heldLine.clear();
        }
    }
    // A line that follows none held back says nothing more: its count is 1.
    if (count > 1)
        LOG4CXX_LOG(m_logger, level, line << counted(count) << suffix);
    else
        LOG4CXX_LOG(m_logger, level, line << suffix);
}

void LogThrottle::report(const log4cxx::LevelPtr& level, const std::string& line, const char* suffix)
{
    report(level, now(), line, suffix);
}

uint64_t LogThrottle::now()
{
    const uint64_t stamp = static_cast<uint64_t>(Common::Time::Now().ToMicroseconds() / 1000);
    return stamp == 0 ? 1 : stamp;
}

LogThrottle::HeldLine LogThrottle::takeHeld(uint64_t now)
{
    HeldLine held{m_logger, m_heldLevel, m_heldLine + counted(m_unreported) + m_heldSuffix};
    if (!g_flusherGone)
        LogThrottleFlusher::instance().withdraw(this, m_due);
    // The count written counts as a line: the next one of the kind waits its interval from here.
    m_lastLine = now;
    m_unreported = 0;
    m_due = 0;
    m_heldLine.clear();
    m_heldSuffix.clear();
    return held;
}

void LogThrottle::write(const HeldLine& line)
{
    if (line.level && line.to->isEnabledFor(line.level))
        LOG4CXX_LOG(line.to, line.level, line.text);
}

LogThrottle& LogThrottleKinds::of(const log4cxx::LoggerPtr& logger, const std::string& kind)
{
    Common::AutoLock guard(m_lock);
    const auto found = m_kinds.find(Key(logger.get(), kind));
    if (found != m_kinds.end())
        return *found->second;
    if (m_kinds.size() < kMaxKinds)
        return *m_kinds.emplace(Key(logger.get(), kind), std::make_unique<LogThrottle>(logger)).first->second;
    if (!m_rest)
        m_rest = std::make_unique<LogThrottle>(logger);
    return *m_rest;
}

} // namespace net
