// What a helper program was started with, written where a test can read it back.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace helpers {

// The report is a sequence of records "<kind>:<text>", each ended by a NUL byte, so any text
// survives:
//   a:<argument>   in argv order
//   e:<NAME=value> in environ order
//   f:<number>     each descriptor open when the report was made
//   p:<pid>        the process's own id
//   s:<sid>        its session's id
//   g:<pgid>       its process group's id
//   i:<signal>     each signal it ignores (its disposition is SIG_IGN)
//   b:<signal>     each signal it blocks
// It is written to <path>.part and then renamed, so a reader never sees half of it.
// Returns false when it could not be written.
// REQUIRES: called before the program opens anything of its own.
bool writeProcessReport(const std::string& path, int argc, char** argv);

// A report read back.
struct ProcessReport
{
    std::vector<std::string> arguments;
    std::vector<std::pair<std::string, std::string>> environment; // in environ order
    std::vector<int> descriptors;
    int pid = 0;
    int session = 0;
    int group = 0;
    std::vector<int> ignoredSignals;
    std::vector<int> blockedSignals;
};

// False when the file cannot be read or holds a record of another form.
bool readProcessReport(const std::string& path, ProcessReport& report);

} // namespace helpers
