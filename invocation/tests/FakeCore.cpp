/*
 * Gives tests a core whose unsupported operations fail through one helper, so a stray call shows
 * up by name in the error. Its state is a configuration made once in the constructor and a hook
 * that setConfigHook replaces under a lock. getConfig copies the hook under that lock, runs the
 * copy unlocked and then answers. createRemoteObject uses neither.
 */
#include "FakeCore.h"

#include "ZERB/connection/Connection.h"
#include "ZERB/core/RemoteObject.h"

#include <stdexcept>
#include <utility>

namespace zerbtest {

namespace {

// Being noreturn lets the operations with a return type end in a call to it, without a return
// statement. For run the text is "FakeCore has no run".
[[noreturn]] void absent(const char* operation)
{
    throw std::logic_error(std::string("FakeCore has no ") + operation);
}

} // namespace

FakeCore::FakeCore() : m_config(new ZERB::Config()) {}

void FakeCore::shutdown(bool)
{
    absent("shutdown");
}
ZERB::IRemoteObject* FakeCore::uri2object(char const*, char const*)
{
    absent("uri2object");
}
void FakeCore::activate(ZERB::ISkeletonObject*, char const*, int)
{
    absent("activate");
}
void FakeCore::deactivate(ZERB::ISkeletonObject*)
{
    absent("deactivate");
}
ZERB::IConnectionService* FakeCore::startListenService(char const*, char const*)
{
    absent("startListenService");
}
ZERB::IConnectionService* FakeCore::getListenService(const char*) const
{
    absent("getListenService");
}
void FakeCore::stopListenServices()
{
    absent("stopListenServices");
}
ZERB::IObjectRegister* FakeCore::getRemoteObjectRegister(char const*, char const*)
{
    absent("getRemoteObjectRegister");
}
ZERB::IObjectRegistrar* FakeCore::getObjectRegistrar()
{
    absent("getObjectRegistrar");
}
ZERB::IHeartbeatMonitor* FakeCore::addHeartbeatMonitor(ZERB::IObject*, ZERB::IRemoteObject*,
                                                       ZERB::IHeartbeatMonitorCallback*, void*)
{
    absent("addHeartbeatMonitor");
}
void FakeCore::storeRecord(ZERB::IRecord const*, std::vector<unsigned char>&, char const*)
{
    absent("storeRecord");
}
void FakeCore::loadRecord(ZERB::IRecord*, std::vector<unsigned char> const&, char const*)
{
    absent("loadRecord");
}
void FakeCore::setConfigHook(std::function<void()> hook)
{
    std::lock_guard<std::mutex> guard(m_hookLock);
    m_configHook = std::move(hook);
}
const ZERB::IConfig* FakeCore::getConfig() const
{
    // The copy lets the hook run with the lock released: it may call setConfigHook itself, which
    // would otherwise lock the same non-recursive mutex twice, and a hook replaced meanwhile stays
    // alive until its call ends.
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> guard(m_hookLock);
        hook = m_configHook;
    }
    if (hook)
        hook();
    return m_config.get();
}
void FakeCore::registerAtGateway()
{
    absent("registerAtGateway");
}
ZERB::IProcessManager* FakeCore::getProcessManager() const
{
    absent("getProcessManager");
}
ZERB::IChildProcessFactory* FakeCore::getChildProcessFactory() const
{
    absent("getChildProcessFactory");
}
int FakeCore::run(ZERB::ISlaveProcess*)
{
    absent("run");
}
ZERB::ConnectionCounts FakeCore::getConnectionCounts() const
{
    absent("getConnectionCounts");
}
void FakeCore::setConnectionObserver(ZERB::IConnectionObserver*)
{
    absent("setConnectionObserver");
}

ZERB::IRemoteObject* FakeCore::createRemoteObject(ZERB::IConnection* connection, ZERB::LocalObjectId_t const& id)
{
    if (id == 0)
        return nullptr;
    // The cast gives null for a null connection or one that is not a ZERB::Connection; the object
    // is made all the same, then without a connection.
    return new ZERB::RemoteObject(id, dynamic_cast<ZERB::Connection*>(connection));
}

} // namespace zerbtest
