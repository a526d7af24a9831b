// The core's starter of programs that register back with a cookie.
#pragma once

#include "Common/Lock.h"
#include "Common/SmartPtr.h"
#include "ZERB/IProcessManager.h"

#include <map>
#include <string>

namespace ZERB {

class ICore;
class IConnectionService;
class SpawnedProcess;

// Counted; one per core, made while the core starts. spawnProcess on any thread (in practice the
// handshake thread, from a resolver); the lock serialises spawns and shutdown and is held while
// the callback service starts (lock order: manager, then the core's and the store's locks), never
// while a program starts.
//
// The map holds the processes whose cookie may still be presented: an entry goes when its program
// could not be started, and at the next spawn once twice the core's "ConnectTimeout" has passed
// (a parked request waits for its provider no longer than one), so it does not grow with the
// manager's life.
class ProcessManager : public IProcessManager
{
public:
    // Takes a reference to core, held until shutdown. REQUIRES: core not null.
    explicit ProcessManager(ICore* core);
    ~ProcessManager() override;

    Common::SmartPtr<ISpawnedProcess> spawnProcess(IProcessStartInfo* processStartInfo) override;
    // After shutdown spawnProcess raises InvalidUseException. A second call does nothing.
    void shutdown() override;

    // The environment through which a started program learns where and with which cookie to
    // register back (set by the spawn, read by the core's registerAtGateway).
    static constexpr const char* kRegisterServerEnvVar = "_ZERB_REGISTER_SERVER";
    static constexpr const char* kRegisterCookieEnvVar = "_ZERB_REGISTER_COOKIE";

private:
    // The callback service's local URI, starting the service on first use. REQUIRES: m_lock held,
    // core set.
    std::string getCallbackServerURI() REQUIRES(m_lock);
    // Forgets the processes whose cookies have expired. REQUIRES: m_lock held, core set.
    void forgetExpired() REQUIRES(m_lock);
    // A cookie not in the map. REQUIRES: m_lock held.
    std::string newCallbackId() REQUIRES(m_lock);

    Common::LockImpl m_lock;
    Common::SmartPtr<ICore> m_core GUARDED_BY(m_lock); // null after shutdown
    std::map<std::string, Common::SmartPtr<SpawnedProcess>> m_processes GUARDED_BY(m_lock);
    Common::SmartPtr<IConnectionService> m_callbackService GUARDED_BY(m_lock);
};

} // namespace ZERB
