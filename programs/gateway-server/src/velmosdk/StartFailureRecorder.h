// Keeps what the gateway service and the TLS set-up report at WARN and ERROR while the gateway
// starts, so that standard error, not only the log, says why a gateway could not start, or what
// it started without.
#pragma once

#include "Common/Lock.h"
#include "Common/ThreadSafety.h"

#include <log4cxx/appenderskeleton.h>

#include <string>
#include <vector>

namespace velmosdk {

// log4cxx's class-declaration macros name `helpers::` unqualified.
namespace helpers = ::log4cxx::helpers;

// Attached by the program to the loggers of the start and detached once the start returned;
// log4cxx calls append on any thread, text() and warnings() are for the main thread after the
// start. Holds the first and the last error text and every warning, each on one line.
class StartFailureRecorder : public log4cxx::AppenderSkeleton
{
public:
    DECLARE_LOG4CXX_OBJECT(StartFailureRecorder)
    BEGIN_LOG4CXX_CAST_MAP()
    LOG4CXX_CAST_ENTRY(StartFailureRecorder)
    LOG4CXX_CAST_ENTRY_CHAIN(log4cxx::AppenderSkeleton)
    END_LOG4CXX_CAST_MAP()

    StartFailureRecorder();

    void append(const log4cxx::spi::LoggingEventPtr& event, log4cxx::helpers::Pool& pool) override;
    void close() override {}
    bool requiresLayout() const override { return false; }

    // "" when no error was recorded; else the first text, and the last after "; " when they
    // differ.
    std::string text() const;
    // The warnings, in the order they came, each text once.
    std::vector<std::string> warnings() const;

private:
    mutable Common::LockImpl m_lock;
    std::string m_first GUARDED_BY(m_lock);
    std::string m_last GUARDED_BY(m_lock);
    std::vector<std::string> m_warnings GUARDED_BY(m_lock);
};

} // namespace velmosdk
