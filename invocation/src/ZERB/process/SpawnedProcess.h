// One program started by the process manager, known by the cookie it will present.
#pragma once

#include "Common/SmartPtr.h"
#include "Common/Time.h"
#include "ZERB/IProcessStartInfo.h"
#include "ZERB/ISpawnedProcess.h"

#include <string>

namespace ZERB {

// Counted; made and kept by the ProcessManager. getCallbackId on any thread; start once, on the
// spawning thread; shutdown once, under the manager's lock.
class SpawnedProcess : public ISpawnedProcess
{
public:
    // Takes a reference to info and copies both texts. REQUIRES: info not null, with at least one
    // argument.
    SpawnedProcess(IProcessStartInfo* info, char const* callbackServerURI, char const* callbackId);
    ~SpawnedProcess() override;

    char const* getCallbackId() override;

    // Starts the described program with the callback URI and the cookie in its environment.
    // Throws InternalException "posix_spawn: ..." when it cannot be started (ProcessStarter).
    void start();
    // Drops the start description; the program keeps running.
    void shutdown();
    // When the process was made: a cookie is of no use once the request it was made for has
    // stopped waiting.
    const Common::Time& getCreated() const { return m_created; }

private:
    Common::SmartPtr<IProcessStartInfo> m_startInfo;
    const std::string m_callbackServerURI;
    const std::string m_callbackId;
    const std::string m_program; // argument 0, for the log after shutdown
    const Common::Time m_created;
};

} // namespace ZERB
