// The gateway program's logging set-up.
#pragma once

#include <exception>
#include <string>

namespace velmosdk {

// Static only; call on the main thread before anything logs.
class TextLogger
{
public:
    // With logConfig: log4cxx's XML configuration from that file, nothing else (configureFrom).
    // Otherwise the root logger at ALL (verbose) or INFO, writing to a rolling logFile, or to the
    // console when logFile is empty. The log file must be a regular file reached without a symbolic link; it is
    // created with mode 0640 when missing, and so is each new one when it rolls (at 10 MB, into
    // "<logFile>.1"). Throws std::runtime_error when it is refused.
    static void setUp(bool verbose, const std::string& logFile, const std::string& logConfig);

    // Configures log4cxx from the XML file logConfig, without the library's own lines on standard
    // error. Throws std::runtime_error naming the file when it is missing, cannot be read or is no
    // regular file ("cannot read the logger configuration file '<file>': ..."), or configures no log:
    // not XML (with the line), not a log4cxx configuration, or no appender set up.
    static void configureFrom(const std::string& logConfig);

    // Creates the file when missing and checks what the path leads to, so that the appender,
    // which opens by name, appends to a regular file of ours and never through a link. Throws
    // std::runtime_error with the path and the reason.
    static void prepareLogFile(const std::string& path);

    // The text of a log that could not be written, failure being what the log library threw:
    // "cannot write log file '<logFile>': No space left on device" (the log configuration's file
    // or standard output where the log goes there).
    static std::string writeFailure(const std::string& logFile, const std::string& logConfig,
                                    const std::exception& failure);
};

} // namespace velmosdk
