// Keeps what the gateway service reports at ERROR, so that a gateway that could not start can say
// why on standard error as well as in its log.
#pragma once

#include "Common/Lock.h"
#include "Common/ThreadSafety.h"

#include <log4cxx/appenderskeleton.h>

#include <string>

namespace velmosdk {

// log4cxx's class-declaration macros name `helpers::` unqualified.
namespace helpers = ::log4cxx::helpers;

// Attached by the program to the gateway service's loggers; log4cxx calls append on any thread,
// text() is for the main thread once the service's start returned. Holds the first and the last
// error text.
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

    // "" when nothing was recorded; else the first text, and the last after "; " when they differ.
    std::string text() const;

private:
    mutable Common::LockImpl m_lock;
    std::string m_first GUARDED_BY(m_lock);
    std::string m_last GUARDED_BY(m_lock);
};

} // namespace velmosdk
