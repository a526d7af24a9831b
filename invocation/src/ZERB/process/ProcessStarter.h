// Starting the program that a caller's start description names, for the process manager and the
// child process factory.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace ZERB {

class IProcessStartInfo;

class ProcessStarter
{
public:
    using Variables = std::vector<std::pair<std::string, std::string>>;

    // Starts the program: argument 0 is its exact path (no PATH search) and its argv[0]; its
    // environment is built from the description (merge flag and modes) and then overrides, set in
    // order over whatever the description gave, so the library's own variables always hold. The
    // program inherits descriptors 0, 1 and 2 only. SIGCHLD is set to ignored for the whole process
    // first: started programs are reaped by the system and never waited for.
    // Throws InvalidUseException for a description without arguments and InternalException
    // "posix_spawn: ..." with the system's text when the program cannot be started (also logged at
    // ERROR on logger). Any thread.
    static void start(IProcessStartInfo* info, const Variables& overrides, const char* loggerName);
};

} // namespace ZERB
