// A core with only what connections, dispatch and requests ask of one.
#pragma once

#include "Common/SmartPtr.h"
#include "ZERB/ICore.h"
#include "ZERB/core/Config.h"

#include <functional>
#include <mutex>

namespace zerbtest {

// getConfig answers a configuration of its own (change it through config()); createRemoteObject
// makes a real remote reference on a packet connection. Every other operation throws
// std::logic_error. Count 0 after construction.
class FakeCore : public ZERB::ICore
{
public:
    FakeCore();
    ZERB::Config& config() { return *m_config; }
    // Called by getConfig, on the thread that asks, before it answers; empty by default. Any thread.
    void setConfigHook(std::function<void()> hook);

    void shutdown(bool) override;
    ZERB::IRemoteObject* uri2object(char const*, char const*) override;
    void activate(ZERB::ISkeletonObject*, char const*, int) override;
    void deactivate(ZERB::ISkeletonObject*) override;
    ZERB::IConnectionService* startListenService(char const*, char const*) override;
    ZERB::IConnectionService* getListenService(const char*) const override;
    void stopListenServices() override;
    ZERB::IObjectRegister* getRemoteObjectRegister(char const*, char const*) override;
    ZERB::IObjectRegistrar* getObjectRegistrar() override;
    ZERB::IHeartbeatMonitor* addHeartbeatMonitor(ZERB::IObject*, ZERB::IRemoteObject*, ZERB::IHeartbeatMonitorCallback*,
                                                 void*) override;
    void storeRecord(ZERB::IRecord const*, std::vector<unsigned char>&, char const*) override;
    void loadRecord(ZERB::IRecord*, std::vector<unsigned char> const&, char const*) override;
    const ZERB::IConfig* getConfig() const override;
    void registerAtGateway() override;
    ZERB::IProcessManager* getProcessManager() const override;
    ZERB::IChildProcessFactory* getChildProcessFactory() const override;
    int run(ZERB::ISlaveProcess*) override;
    ZERB::IRemoteObject* createRemoteObject(ZERB::IConnection* connection, ZERB::LocalObjectId_t const& id) override;
    ZERB::ConnectionCounts getConnectionCounts() const override;
    void setConnectionObserver(ZERB::IConnectionObserver*) override;

private:
    Common::SmartPtr<ZERB::Config> m_config;
    mutable std::mutex m_hookLock;
    std::function<void()> m_configHook;
};

} // namespace zerbtest
