// The gateway program's logging set-up.
#pragma once

#include <functional>
#include <string>

namespace velmosdk {

// Static only; call on the main thread before anything logs.
class TextLogger
{
public:
    // Why the gateway must not write a log file at path, as the words after the file's name, or ""
    // (GatewayFiles::refusal).
    using FileCheck = std::function<std::string(const std::string& path)>;

    // With logConfig: log4cxx's XML configuration from that file, nothing else, without the
    // library's own lines on standard error. Otherwise the root logger at ALL (verbose) or INFO,
    // writing to a rolling logFile, or to the console when logFile is empty; it rolls at 10 MB,
    // into "<logFile>.1", its new file made as prepareLogFile makes one.
    // Every name a file appender may write is checked before any file is made: the file it opens
    // (its "File", or the first name of its rolling pattern) and each name its rolling reaches
    // (each index of a fixed window's pattern); then the files it opens are made (prepareLogFile),
    // and what the log library opened is checked to be them. Each rolling appender of logConfig
    // that rolls by the library's fixed window rolls by LogRollingPolicy instead. Every appender
    // is then guarded (GuardedAppender). Throws std::runtime_error naming the file and why when one
    // is refused or cannot be opened, and the logger configuration file when it is missing,
    // cannot be read or is no regular file ("cannot read the logger configuration file '<file>':
    // ..."), configures no log (not XML, with the line; not a log4cxx configuration; no appender
    // set up), gives a file appender no file, or rolls by a pattern without an index, which the
    // gateway cannot follow; the files this start made are removed again then.
    static void setUp(bool verbose, const std::string& logFile, const std::string& logConfig, const FileCheck& check);

    // Whether every appender set up writes to the console (none to a file, the system log or the
    // network): a daemon's console is the null device once it has started.
    static bool writesOnlyToConsole();

    // Creates the file (mode 0640) when missing and checks what the path leads to, so that the
    // appender, which opens by name, appends to a regular file of ours and never through a link. A
    // missing folder is named, never made. Throws std::runtime_error "cannot open log file '<path>': "
    // and why.
    static void prepareLogFile(const std::string& path);
};

} // namespace velmosdk
