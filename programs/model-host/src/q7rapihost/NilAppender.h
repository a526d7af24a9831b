// An appender that keeps nothing: the host's log when no logger configuration is given.
#pragma once

#include <log4cxx/appenderskeleton.h>

namespace q7rapihost {

// log4cxx's class-declaration macros name `helpers::` unqualified.
namespace helpers = ::log4cxx::helpers;

// Any thread; no state.
class NilAppender : public log4cxx::AppenderSkeleton
{
public:
    DECLARE_LOG4CXX_OBJECT(NilAppender)
    BEGIN_LOG4CXX_CAST_MAP()
    LOG4CXX_CAST_ENTRY(NilAppender)
    LOG4CXX_CAST_ENTRY_CHAIN(log4cxx::AppenderSkeleton)
    END_LOG4CXX_CAST_MAP()

    void append(const log4cxx::spi::LoggingEventPtr&, log4cxx::helpers::Pool&) override {}
    void close() override {}
    bool requiresLayout() const override { return false; }
};

} // namespace q7rapihost
