// The gateway program's logging set-up.
#pragma once

#include <exception>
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

    // With logConfig: log4cxx's XML configuration from that file, nothing else (configureFrom).
    // Otherwise the root logger at ALL (verbose) or INFO, writing to a rolling logFile, or to the
    // console when logFile is empty. Each log file is checked (check, then prepareLogFile) before the
    // log library opens it: one refused is left as it was, and no folder is made. It rolls at 10 MB,
    // into "<logFile>.1", its new file made as prepareLogFile makes one. Throws std::runtime_error
    // naming the file and why when one is refused.
    static void setUp(bool verbose, const std::string& logFile, const std::string& logConfig, const FileCheck& check);

    // Configures log4cxx from the XML file logConfig, without the library's own lines on standard
    // error. Throws std::runtime_error naming the file when
    // it is missing, cannot be read or is no regular file ("cannot read the logger configuration file
    // '<file>': ..."), or configures no log: not XML (with the line), not a log4cxx configuration, or
    // no appender set up. Each file a file appender that a logger uses names ("File") is checked and
    // prepared as setUp does, before the library opens any; one refused, or that cannot be opened,
    // ends it with its path, the configuration's and why. A file the library opens that the
    // configuration names otherwise (a rolling pattern alone) is checked once opened, before anything
    // is written.
    static void configureFrom(const std::string& logConfig, const FileCheck& check);

    // Whether every appender set up writes to the console (none to a file, the system log or the
    // network): a daemon's console is the null device once it has started.
    static bool writesOnlyToConsole();

    // Creates the file (mode 0640) when missing and checks what the path leads to, so that the
    // appender, which opens by name, appends to a regular file of ours and never through a link. A
    // missing folder is named, never made. Throws std::runtime_error "cannot open log file '<path>': "
    // and why.
    static void prepareLogFile(const std::string& path);

    // The text of a log that could not be written, failure being what the log library threw:
    // "cannot write log file '<logFile>': No space left on device" (the log configuration's file
    // or standard output where the log goes there).
    static std::string writeFailure(const std::string& logFile, const std::string& logConfig,
                                    const std::exception& failure);
};

} // namespace velmosdk
