// The rolling of the gateway's log file.
#pragma once

#include <log4cxx/rolling/fixedwindowrollingpolicy.h>

#include <string>
#include <vector>

namespace velmosdk {

// log4cxx's class-declaration macros name `helpers::` unqualified.
namespace helpers = ::log4cxx::helpers;

// Rolls as log4cxx's fixed window does (the full file becomes "<file>.1", and so on), and then
// creates the new file itself, as TextLogger::prepareLogFile does at start (mode 0640, no
// symbolic link), before the appender opens it: log4cxx would create it with the process's
// umask, which the programs the gateway starts inherit and so is left alone. A compressed file
// (a pattern ending in ".gz" or ".zip") is made 0640 as well: made ahead for gzip, which writes
// into it, and set so once compressed, as zip makes a file of its own. A --logconfig file
// names it "velmosdk.LogRollingPolicy" (the log library finds a class by the last part of its
// name). Called by the appender under its own lock, on whichever thread logs the line that rolls
// the file.
class LogRollingPolicy : public log4cxx::rolling::FixedWindowRollingPolicy
{
public:
    DECLARE_LOG4CXX_OBJECT(LogRollingPolicy)
    BEGIN_LOG4CXX_CAST_MAP()
    LOG4CXX_CAST_ENTRY(LogRollingPolicy)
    LOG4CXX_CAST_ENTRY_CHAIN(log4cxx::rolling::FixedWindowRollingPolicy)
    END_LOG4CXX_CAST_MAP()

    log4cxx::rolling::RolloverDescriptionPtr initialize(const log4cxx::LogString& currentActiveFile, bool append,
                                                        log4cxx::helpers::Pool& pool) override;
    log4cxx::rolling::RolloverDescriptionPtr rollover(const log4cxx::LogString& currentActiveFile, bool append,
                                                      log4cxx::helpers::Pool& pool) override;

    // Every name a fixed window's rolling reaches: its pattern with each index from its minimum to
    // its maximum, as the log library bounds them once it activates window, and a compressing
    // pattern's name without ".gz" or ".zip" too, which the file has before it is compressed. Empty
    // when the pattern has no index, which the library cannot roll by. window is read only.
    static std::vector<std::string> namesReached(const log4cxx::rolling::FixedWindowRollingPolicy& window);

    // One that rolls as window does, set up for an appender already opened on its file:
    // activeFile is the appender's file when its configuration gave one, else "" (its pattern
    // named it), as the library initializes window.
    static log4cxx::rolling::RollingPolicyPtr replacing(const log4cxx::rolling::FixedWindowRollingPolicy& window,
                                                        const log4cxx::LogString& activeFile, bool append,
                                                        log4cxx::helpers::Pool& pool);

private:
    // Whether the appender's file was given, not named by the pattern (initialize): the file is
    // then renamed to the pattern's first name, else to its second.
    bool m_fileGiven = false;
};

} // namespace velmosdk
