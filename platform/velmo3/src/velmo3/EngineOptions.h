// The engine options of a project command line.
#pragma once

#include <string>

namespace velmo3 {

// A command line is the quoted project path, "--as-server" for a server and the client's options,
// separated by blanks; a double-quoted part may hold blanks. The engine reads the options it
// knows and ignores the rest:
//   --test-error-code=<n>  every failure while the project is open reports engine code n (its
//                          text stays), so callers' handling of a code can be tested end to end.
struct EngineOptions
{
    EngineOptions() : testErrorCode(0) {}

    // Throws EngineFailure (BadOption) for a known option with a malformed value.
    static EngineOptions parse(const std::string& commandLine);

    // The code every failure reports, 0 when failures report their own.
    int testErrorCode;
};

} // namespace velmo3
