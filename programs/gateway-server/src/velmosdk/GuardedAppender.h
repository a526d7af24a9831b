// The log's failures kept the log's own: a line that cannot be written (a full disk, an I/O error)
// costs that line, never the work that logged it.
#pragma once

#include <log4cxx/appenderskeleton.h>

#include <cstdint>
#include <string>

namespace velmosdk {

// log4cxx's class-declaration macros name `helpers::` unqualified.
namespace helpers = ::log4cxx::helpers;

// Stands in front of one appender of the log library, which throws out of the logging call when
// its writer fails (log4cxx's file appenders throw an IOException). A failed line is counted, not
// thrown: the first failure of a run of them is said once on standard error, and the next line the
// appender takes again is preceded by one WARN line ({velmosdk.main}) naming how many were lost. log4cxx calls append
// on any thread, under the skeleton's lock, which guards the count.
class GuardedAppender : public log4cxx::AppenderSkeleton
{
public:
    DECLARE_LOG4CXX_OBJECT(GuardedAppender)
    BEGIN_LOG4CXX_CAST_MAP()
    LOG4CXX_CAST_ENTRY(GuardedAppender)
    LOG4CXX_CAST_ENTRY_CHAIN(log4cxx::AppenderSkeleton)
    END_LOG4CXX_CAST_MAP()

    GuardedAppender() = default;
    explicit GuardedAppender(const log4cxx::AppenderPtr& guarded);

    void append(const log4cxx::spi::LoggingEventPtr& event, log4cxx::helpers::Pool& pool) override;
    void close() override;
    bool requiresLayout() const override { return false; }

    const log4cxx::AppenderPtr& guarded() const { return m_guarded; }

    // Puts a guard in front of every appender that a logger holds, and of every appender that such
    // an appender passes lines on to (an AsyncAppender's, whose thread would otherwise end the
    // process), each appender once, keeping each list's order. Main thread, before anything logs
    // from another thread; a second call guards nothing twice.
    static void guardAll();

private:
    // Counts a line the guarded appender failed to write, why being the failure's text.
    void lose(const std::string& why);

    log4cxx::AppenderPtr m_guarded;
    uint64_t m_lost = 0;  // lines lost since the last that was written
    bool m_said = false;  // whether standard error has said so for this run of failures
    std::string m_reason; // the system's reason for the first of them
};

} // namespace velmosdk
